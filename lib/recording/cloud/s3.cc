#include "lib/recording/cloud/s3.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/recording/cloud/index.h"
#include "vidadedav/pkg/storage/cloud/sigv4.h"

namespace cloud {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr int kPageKeys = 1000;
constexpr size_t kMaxServiceReply = 64u << 20;  // a week of segment addresses fits easily
constexpr std::string_view kErrKey = "对象路径有误";

Deadline NextDeadline() { return std::chrono::steady_clock::now() + kRequestLimit; }

bool ParseInt(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string_view LastElement(std::string_view addr) {
  addr = addr.substr(0, addr.find('?'));
  size_t slash = addr.rfind('/');
  return slash == std::string_view::npos ? addr : addr.substr(slash + 1);
}

// GET of a record-service address: the body as text (the status is not judged).
std::expected<std::string, std::string> ServiceGet(const std::string& url) {
  std::string body;
  body.reserve(kListingReplyRoom);
  auto r = HttpGet(NextDeadline(), url, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxServiceReply) return false;
    body.append(chunk);
    return true;
  });
  if (!r) return std::unexpected(r.error().Text());
  return body;
}

// The "items" of the record service's reply {"items": [...]} when it is that object and its
// strings are plain (jsonx::Plain): one scan instead of a document. Any other
// reply is left to the JSON library.
std::optional<std::vector<std::string_view>> PlainItems(std::string_view b) {
  size_t i = 0;
  auto ws = [&] {
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  };
  auto take = [&](std::string_view t) {
    ws();
    if (b.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  };
  if (!take("{") || !take("\"items\"") || !take(":") || !take("[")) return std::nullopt;
  std::vector<std::string_view> out;
  if (!take("]")) {
    do {
      if (!take("\"")) return std::nullopt;
      size_t end = b.find('"', i);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view item = b.substr(i, end - i);
      if (!jsonx::Plain(item)) return std::nullopt;
      out.push_back(item);
      i = end + 1;
    } while (take(","));
    if (!take("]")) return std::nullopt;
  }
  if (!take("}")) return std::nullopt;
  ws();
  if (i != b.size()) return std::nullopt;
  return out;
}

std::string StreamName(const DeviceParamsInput& in) { return in.DeviceID + "_" + in.ChannelID; }

// The record service's answer for the range (start <= end, checked).
std::expected<std::string, std::string> ServiceRecords(const std::string& addr, const DeviceParamsInput& in,
                                                       int64_t start, int64_t end) {
  return ServiceGet(fmt::format("{}/api/records?end_ms={}&expire=6000&network=WAN&start_ms={}&stream_name={}&url={}",
                                addr, end, start, UriEncode(StreamName(in), false), UriEncode(in.SMSURL, false)));
}

// True (and logged) for an empty path, which no playlist address is made of.
bool EmptyPath(std::string_view p) {
  if (p.empty()) slog::Error("SetAuthToken paths contains empty path");
  return p.empty();
}

// The "items" of any other record-service reply, by the JSON library.
std::expected<std::vector<std::string>, std::string> DecodeItems(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::vector<std::string> items;
  if (j.is_discarded() || !j.is_object()) return std::unexpected(fmt::format("decode records reply: {:.200}", body));
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) items.push_back(v.get<std::string>());
  }
  return items;
}

// <PrefixDir>/<DeviceID>/<ChannelID>: device and channel are one plain key element each.
std::expected<std::string, std::string> ChannelPrefix(const DeviceParamsInput& in) {
  if (!ValidPathElement(in.DeviceID) || !ValidPathElement(in.ChannelID))
    return std::unexpected(std::string(kErrBadName));
  return Join({in.PrefixDir, in.DeviceID, in.ChannelID});
}

// The segment's start from a key, or nullopt (logged).
std::optional<int64_t> KeyStart(std::string_view key) {
  std::string_view name = LastElement(key);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", key)));
    return std::nullopt;
  }
  auto s = parseStart(name.substr(0, dash));
  if (!s) {
    slog::Error("解析时间出错", slog::Err(s.error()));
    return std::nullopt;
  }
  return *s;
}

bool Taken(int64_t segStart, int64_t start, int64_t end) {
  int64_t before = start - segStart;
  return (before > 0 && before < kLeadMs) || (segStart >= start && segStart <= end);
}

int64_t FloorSecs(int64_t ms) { return ms / 1000 - ((ms % 1000 != 0) && ms < 0); }

int64_t LocalMidnight(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::atomic<int64_t> gMoveSettleMs{10'000};

}  // namespace

std::shared_ptr<S3Client> NewSession(const std::string& accessKeyID, const std::string& secretAccessKey,
                                     const std::string& region, const std::string& endpoint,
                                     const std::string& bucket, const std::string& fenwoAddr) {
  return NewSession(SessionConfig{accessKeyID, secretAccessKey, region, endpoint, bucket, fenwoAddr});
}

std::expected<std::vector<std::string>, std::string> S3Mannager::FindPrefixFiles(const std::string& prefix) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  std::vector<std::string> out;
  std::string marker;
  for (;;) {
    auto page = s3->ListObjects(NextDeadline(), bucket, prefix, marker, kPageKeys);
    if (!page) return std::unexpected(page.error().Text());
    for (auto& o : page->Contents) out.push_back(std::move(o.Key));
    if (!page->IsTruncated) break;
    // Without a NextMarker the listing goes on after the page's last key.
    std::string next = !page->NextMarker.empty() ? page->NextMarker : (out.empty() ? std::string() : out.back());
    if (next.empty() || next == marker) break;
    marker = std::move(next);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> S3Mannager::FindPrefixFile(const std::string& prefix) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  auto page = s3->ListObjects(NextDeadline(), bucket, prefix, "", kPageKeys);
  if (!page) return std::unexpected(page.error().Text());
  std::vector<std::string> out;
  for (auto& o : page->Contents) out.push_back(std::move(o.Key));
  return out;
}

std::expected<std::vector<std::string>, std::string> S3Mannager::GetBuckPrefixFileByNum2(
    const std::string& prefix) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  auto page = s3->ListObjects(NextDeadline(), bucket, prefix, "", 2);
  if (!page) return std::unexpected(page.error().Text());
  std::vector<std::string> out;
  for (auto& o : page->Contents) out.push_back(std::move(o.Key));
  return out;
}

std::expected<std::vector<ObjectInfo>, std::string> S3Mannager::QueryFileList(
    const std::string& b, const std::vector<std::string>& parts) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  std::string prefix;
  for (const auto& p : parts) prefix += p + "/";
  auto page = s3->ListObjects(NextDeadline(), b.empty() ? bucket : b, prefix, "", kPageKeys);
  if (!page) return std::unexpected(page.error().Text());
  return std::move(page->Contents);
}

std::expected<std::vector<ObjectInfo>, std::string> S3Mannager::BucketFiles(const std::string& b) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  auto page = s3->ListObjects(NextDeadline(), b.empty() ? bucket : b, "", "", 10);
  if (!page) return std::unexpected(page.error().Text());
  return std::move(page->Contents);
}

std::expected<std::vector<std::string>, std::string> S3Mannager::GetBuckets() const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  auto r = s3->ListBuckets(NextDeadline());
  if (!r) return std::unexpected(r.error().Text());
  return std::move(*r);
}

std::expected<void, std::string> S3Mannager::CreateNewFoldWithExpericeTime(const std::string&) const { return {}; }

std::expected<std::vector<std::string>, std::string> S3Mannager::getTsListByDay(const DeviceParamsInput& in,
                                                                                int64_t start, int64_t end) const {
  if (end < start) std::swap(start, end);
  if (auto ok = CheckSpan(start, end); !ok) return std::unexpected(ok.error());
  if (!FenwoAddr.empty()) {
    auto body = ServiceRecords(FenwoAddr, in, start, end);
    if (!body) return std::unexpected(body.error());
    if (auto plain = PlainItems(*body)) return std::vector<std::string>(plain->begin(), plain->end());
    return DecodeItems(*body);
  }
  auto chan = ChannelPrefix(in);
  if (!chan) return std::unexpected(chan.error());
  auto days = DateRange(std::chrono::system_clock::time_point(std::chrono::milliseconds(start)),
                        std::chrono::system_clock::time_point(std::chrono::milliseconds(end)));
  std::vector<std::string> out;
  bool first = true;
  for (const auto& day : days) {
    std::string prefix = *chan + "/" + day + "/";
    auto keys = FindPrefixFiles(prefix);
    if (!keys) return std::unexpected(keys.error());
    for (auto& key : *keys) {
      if (key.size() < prefix.size() + 13) continue;
      auto s = KeyStart(key);
      if (!s) continue;
      if (first) {
        first = false;
        std::string lead = DayOf(start - kLeadMs);
        if (lead != days.front() && start < *s) {
          // The recording that began in the last 30 s before midnight and runs past it.
          int64_t midnight = LocalMidnight(FloorSecs(start));
          std::string earlier = *chan + "/" + lead + "/";
          for (int k = 1; k <= 3; ++k) {
            std::string digits = std::to_string(midnight - 10 * k);
            if (digits.size() < 9) break;
            std::string window = earlier + digits.substr(0, 9);
            auto found = FindPrefixFile(window);
            if (!found) return std::unexpected(found.error());
            if (found->empty()) continue;
            const std::string& last = found->back();
            if (last.size() < earlier.size() + 13) continue;
            std::string_view name = LastElement(last);
            size_t dash = name.find('-');
            std::string_view rest = dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1);
            size_t dot = rest.find('.');
            auto ys = dash == std::string_view::npos ? std::nullopt : KeyStart(last);
            int64_t dur = 0;
            if (!ys || dot == std::string_view::npos || !ParseInt(rest.substr(0, dot), dur)) {
              slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", last)));
              continue;
            }
            if (DayOf(*ys + dur) == days.front()) out.push_back(last);
            break;
          }
        }
      }
      if (Taken(*s, start, end)) out.push_back(std::move(key));
    }
  }
  return out;
}

std::expected<std::vector<FindTimelineOutput>, std::string> S3Mannager::FindTimeline(const DeviceParamsInput& in,
                                                                                    int64_t start,
                                                                                    int64_t end) const {
  auto list = getTsListByDay(in, start, end);
  if (!list) return std::unexpected(list.error());
  std::vector<FindTimelineOutput> out;
  out.reserve(list->size());
  for (const auto& entry : *list) {
    // A record service's address may carry a query (its signature): the name ends before it.
    std::string_view name = LastElement(std::string_view(entry).substr(0, entry.find('?')));
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (ext != ".ts" && ext != ".m3u8" && ext != ".mp4" && ext != ".m4s") continue;
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
      slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", entry)));
      continue;
    }
    auto s = parseStart(name.substr(0, dash));
    if (!s) {
      slog::Error("解析文件起始时间出错", slog::Err(s.error()));
      continue;
    }
    std::string_view rest = name.substr(dash + 1);
    size_t p = rest.find('.');
    if (p == std::string_view::npos || rest.find('.', p + 1) != std::string_view::npos) {
      slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", entry)));
      continue;
    }
    int64_t dur = 0;
    if (!ParseInt(rest.substr(0, p), dur)) dur = 0;
    out.push_back({*s, dur});
  }
  return out;
}

std::expected<std::string, std::string> S3Mannager::GetRecordByMonth(const DeviceParamsInput& in,
                                                                     const std::string& month) const {
  if (month.size() != 6) return std::unexpected(std::string(kErrMonth));
  if (!FenwoAddr.empty()) {
    auto body = ServiceGet(fmt::format("{}/api/records/months?stream_name={}&yyyymm={}", FenwoAddr,
                                       UriEncode(StreamName(in), false), UriEncode(month, false)));
    if (!body) return std::unexpected(body.error());
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object())
      if (auto it = j.find("data"); it != j.end() && it->is_string()) return it->get<std::string>();
    return std::string();
  }
  int64_t year = 0, mon = 0;
  if (!ParseInt(std::string_view(month).substr(0, 4), year))
    return std::unexpected(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", month.substr(0, 4)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = 0;
  if (ParseInt(std::string_view(month).substr(4), mon) && mon >= 1 && mon <= 12 && month[4] >= '0')
    days = kDays[mon - 1] + (mon == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0));
  if (days == 0) return std::string();
  auto chan = ChannelPrefix(in);
  if (!chan) return std::unexpected(chan.error());
  std::string out;
  for (int d = 1; d <= days; ++d) {
    std::string folder = fmt::format("{}/{}{:02}/", *chan, month, d);
    auto keys = GetBuckPrefixFileByNum2(folder);
    if (!keys) return std::unexpected(keys.error());
    // A key naming the day folder itself (a folder marker) is no recording.
    bool any = std::any_of(keys->begin(), keys->end(), [&](const std::string& k) { return k.size() > folder.size(); });
    out += any ? '1' : '0';
  }
  return out;
}

std::vector<std::string> S3Mannager::SetAuthToken(std::vector<std::string> paths, const std::string& b,
                                                  std::chrono::seconds lifetime) const {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (auto& p : paths) {
    if (EmptyPath(p)) continue;
    if (!FenwoAddr.empty()) {
      out.push_back(std::move(p));
      continue;
    }
    auto url = s3 ? s3->PresignGet(b.empty() ? bucket : b, p, lifetime)
                  : std::expected<std::string, vornikerrors::Error>(
                        std::unexpected(vornikerrors::Error::New("no object-storage client")));
    if (!url) {
      slog::Error("SetAuthToken", slog::Err(url.error().Text()));
      out.emplace_back();
      continue;
    }
    out.push_back(std::move(*url));
  }
  return out;
}

std::expected<std::string, std::string> S3Mannager::GetM3u8(const DeviceParamsInput& in, int64_t start, int64_t end,
                                                            std::chrono::seconds lifetime) const {
  if (!FenwoAddr.empty()) {
    // The service's addresses go into the playlist as they are, read in place from its reply.
    if (end < start) std::swap(start, end);
    if (auto ok = CheckSpan(start, end); !ok) return std::unexpected(ok.error());
    auto body = ServiceRecords(FenwoAddr, in, start, end);
    if (!body) return std::unexpected(body.error());
    if (auto views = PlainItems(*body)) {
      std::erase_if(*views, EmptyPath);
      return GeneranM3u8Views(*views);
    }
    auto items = DecodeItems(*body);
    if (!items) return std::unexpected(items.error());
    return GeneranM3u8(SetAuthToken(std::move(*items), bucket, lifetime));
  }
  auto list = getTsListByDay(in, start, end);
  if (!list) return std::unexpected(list.error());
  return GeneranM3u8(SetAuthToken(std::move(*list), bucket, lifetime));
}

std::expected<std::string, std::string> S3Mannager::CutM3u8(std::string_view playlist, int64_t start,
                                                            int64_t end) const {
  if (end < start) std::swap(start, end);
  // The links without their line ends: a kept line feed would end up inside the address.
  return GeneranM3u8(GetTsListByInterval(GetLinksByM3u8(playlist), start, end));
}

std::expected<void, std::string> S3Mannager::DownloadFiles(const DeviceParamsInput& in, int64_t start, int64_t end,
                                                           const Writer& w) const {
  auto list = getTsListByDay(in, start, end);
  if (!list) return std::unexpected(list.error());
  for (const auto& key : *list) {
    bool writeFailed = false;
    BodySink sink = [&](std::string_view chunk) {
      if (!w(chunk)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    if (!FenwoAddr.empty()) {
      auto r = HttpGet(NextDeadline(), key, sink);
      if (writeFailed) return std::unexpected(std::string("写入流失败"));
      if (!r) slog::Error("GetObject", slog::Err(r.error().Text()));
      continue;
    }
    if (!s3) return std::unexpected(std::string("no object-storage client"));
    auto err = s3->GetObject(NextDeadline(), bucket, key, sink);
    if (writeFailed) return std::unexpected(std::string("写入流失败"));
    if (err) slog::Error("GetObject", slog::Err(err.Text()));  // skipped
  }
  return {};
}

void SetMoveSettleForTest(std::chrono::milliseconds d) { gMoveSettleMs = d.count(); }

std::expected<void, std::string> S3Mannager::MoveFiles(const DeviceParamsInput& in,
                                                       const std::string& newPrefix) const {
  if (!s3) return std::unexpected(std::string("no object-storage client"));
  auto chan = ChannelPrefix(in);
  if (!chan) return std::unexpected(chan.error());
  std::string target = CleanPath(newPrefix);
  if (target == ".." || target.starts_with("../") || target.starts_with("/"))
    return std::unexpected(std::string(kErrKey));
  // The channel's own folder only: "d/c/" never takes "d/c2/".
  std::string prefix = *chan + "/";
  auto movePage = [&](const std::vector<ObjectInfo>& page) {
    for (const auto& o : page) {
      std::string_view name = LastElement(o.Key);
      size_t dot = name.rfind('.');
      std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext != ".ts" && ext != ".m3u8" && ext != ".mp4" && ext != ".m4s") continue;
      std::string_view rest = o.Key;
      if (!in.PrefixDir.empty() && rest.starts_with(in.PrefixDir)) rest.remove_prefix(in.PrefixDir.size());
      std::string key = CleanPath(target + "/" + std::string(rest));
      if (!key.starts_with(target + "/")) continue;
      slog::Debug("移动s3文件", slog::String("source", o.Key), slog::String("target", key),
                  slog::String("prefix", in.PrefixDir), slog::String("new_prefix", newPrefix));
      if (auto err = s3->CopyObject(NextDeadline(), bucket, bucket + "/" + o.Key, key)) {
        slog::Error("CopyObject", slog::Err(err.Text()));
        continue;
      }
      if (auto err = s3->DeleteObject(NextDeadline(), bucket, o.Key)) slog::Error("DeleteObject", slog::Err(err.Text()));
    }
  };
  std::string marker, pageStart;
  for (;;) {
    auto page = s3->ListObjects(NextDeadline(), bucket, prefix, marker, kPageKeys);
    if (!page) return std::unexpected(page.error().Text());
    pageStart = marker;
    movePage(page->Contents);
    if (!page->IsTruncated || page->Contents.empty()) break;
    std::string next = !page->NextMarker.empty() ? page->NextMarker : page->Contents.back().Key;
    if (next == marker) break;
    marker = std::move(next);
  }
  // Segments uploaded while the move ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(gMoveSettleMs.load()));
  auto page = s3->ListObjects(NextDeadline(), bucket, prefix, pageStart, kPageKeys);
  if (page) movePage(page->Contents);
  return {};
}

std::expected<std::string, std::string> S3Mannager::PutObject(Deadline deadline, const DeviceParamsInput& in,
                                                              std::string_view name,
                                                              std::span<const uint8_t> data) const {
  auto [addr, err] = PutObject(deadline, name, data, in.DeviceID, in.ChannelID, in.PrefixDir);
  if (err) return std::unexpected(err.Text());
  return addr;
}

std::pair<std::string, vornikerrors::Error> S3Mannager::PutObject(Deadline deadline, std::string_view objectName,
                                                                  std::span<const uint8_t> data,
                                                                  std::string_view deviceId,
                                                                  std::string_view channelId, std::string_view prefix,
                                                                  std::string_view) const {
  if (!s3) return {"", vornikerrors::Error::New("no object-storage client")};
  if (!ValidPathElement(deviceId) || !ValidPathElement(channelId))
    return {"", vornikerrors::Error::New(std::string(kErrBadName))};
  std::string key = ObjectKey(prefix, deviceId, channelId, objectName);
  // The name may not climb out of the channel's folder.
  std::string chan = CleanPath(fmt::format("{}/{}/{}", prefix, deviceId, channelId));
  if (!key.starts_with(chan + "/")) return {"", vornikerrors::Error::New(std::string(kErrKey))};
  if (auto err = s3->PutObject(deadline, bucket, key, data)) return {"", err};
  return {s3->EndpointURL() + "/" + bucket + "/" + key, {}};
}

}  // namespace cloud
