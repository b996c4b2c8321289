// Record months, timelines, playback playlists and merged downloads. "LOCAL" recordings are
// the device's own, asked through the device core; "CLOUD" ones are the stream servers',
// asked through the recording library's record manager pointed at a stream server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/events.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/token.h"
#include "lib/recording/cloud/fmp4.h"
#include "lib/recording/cloud/s3.h"
#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/plan.h"
#include "pkg/brisal/api.h"

namespace api {
namespace {

constexpr std::string_view kLocal = "LOCAL";
constexpr std::string_view kCloud = "CLOUD";
// Downloads longer than this are refused (72 h).
constexpr std::int64_t kMaxDownloadMs = 259'200'000;
constexpr auto kLinkLifetime = std::chrono::hours(24);
// The merge starts a little after the reply, once the browser could follow its events.
constexpr auto kMergeDelay = std::chrono::milliseconds(200);
// A playback stream id: what the device core makes a stream name and a play token of.
constexpr std::size_t kMaxSSRCLen = 64;

struct recordQuery {
  std::int64_t Start = 0, End = 0;
  std::string Source, ChannelID, SSRC;
};
struct monthQuery {
  std::string ChannelID, Source, Dates;
};
struct cloudTimelineItem {
  std::int64_t Start = 0, Duration = 0;
};
struct localTimelineOutput {
  jsonx::Array<media::FindTimelineOutput> Items;
};
struct cloudTimelineOutput {
  jsonx::Array<cloudTimelineItem> Items;
};
struct playbackOutput {
  std::string URL, DownloadURL;
};
struct localPlaybackOutput {
  std::string URL;
};
struct cloudDownloadOutput {
  std::string ChannelID, EventURL;
};
struct progressEvent {
  std::int64_t Total = 0, Current = 0;
  std::string Err, Link;
};
struct recordsOutput {
  jsonx::Array<brisal::FindRecordsItems> Items;
};
struct statusOutput {
  std::string Status;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::recordQuery, OMB_FIELD(api::recordQuery, Start, "Start", R"(form:"start")"),
            OMB_FIELD(api::recordQuery, End, "End", R"(form:"end")"),
            OMB_FIELD(api::recordQuery, Source, "Source", R"(form:"source")"),
            OMB_FIELD(api::recordQuery, ChannelID, "ChannelID", R"(form:"channel_id")"),
            OMB_FIELD(api::recordQuery, SSRC, "SSRC", R"(form:"ssrc")"));
OMB_REFLECT(api::monthQuery, OMB_FIELD(api::monthQuery, ChannelID, "ChannelID", R"(form:"channel_id")"),
            OMB_FIELD(api::monthQuery, Source, "Source", R"(form:"source")"),
            OMB_FIELD(api::monthQuery, Dates, "Dates", R"(form:"dates")"));
OMB_REFLECT(api::cloudTimelineItem, OMB_FIELD(api::cloudTimelineItem, Start, "Start", R"(json:"start")"),
            OMB_FIELD(api::cloudTimelineItem, Duration, "Duration", R"(json:"duration")"));
OMB_REFLECT(api::localTimelineOutput, OMB_FIELD(api::localTimelineOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::cloudTimelineOutput, OMB_FIELD(api::cloudTimelineOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::playbackOutput, OMB_FIELD(api::playbackOutput, URL, "URL", R"(json:"url")"),
            OMB_FIELD(api::playbackOutput, DownloadURL, "DownloadURL", R"(json:"download_url")"));
OMB_REFLECT(api::localPlaybackOutput, OMB_FIELD(api::localPlaybackOutput, URL, "URL", R"(json:"url")"));
OMB_REFLECT(api::cloudDownloadOutput,
            OMB_FIELD(api::cloudDownloadOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::cloudDownloadOutput, EventURL, "EventURL", R"(json:"event_url")"));
OMB_REFLECT(api::progressEvent, OMB_FIELD(api::progressEvent, Total, "Total", R"(json:"total")"),
            OMB_FIELD(api::progressEvent, Current, "Current", R"(json:"current")"),
            OMB_FIELD(api::progressEvent, Err, "Err", R"(json:"err")"),
            OMB_FIELD(api::progressEvent, Link, "Link", R"(json:"link")"));
OMB_REFLECT(api::recordsOutput, OMB_FIELD(api::recordsOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::statusOutput, OMB_FIELD(api::statusOutput, Status, "Status", R"(json:"status")"));

namespace api {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<web::Error> BindQuery(http::Context& c, T& in) {
  if (auto e = web::form::Bind(c.Queries(), in))
    return web::ErrBadRequest.With(web::HanddleJSONErr(web::BindError{std::nullopt, *e}).value_or(*e));
  return std::nullopt;
}

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Upper-cases the source; only "LOCAL" and "CLOUD" pass.
std::optional<web::Error> SourceCheck(std::string& source) {
  source = Upper(std::move(source));
  if (source == kLocal || source == kCloud) return std::nullopt;
  return web::ErrBadRequest.Msg("请求 source 错误").Withf("source 只能是 {} 或 {}", kLocal, kCloud);
}

web::Error BadID() { return web::ErrBadRequest.Msg("ID格式有误"); }

// "YYYYMMDDhhmmss" of an epoch-ms instant, local time.
std::string Digits14(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  if (ms < 0 && ms % 1000 != 0) --t;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// What a merged download of a channel's span is saved as: "<channel>_<start>_<end>.mp4".
std::string SavedName(const std::string& channelID, std::int64_t start, std::int64_t end) {
  return fmt::format("{}_{}_{}.mp4", channelID, Digits14(start), Digits14(end));
}

// The attachment name of a merged file: its own name when that is a plain MP4 name (the merge
// names it), else "output.mp4". Plain names need nothing escaped inside the quotes.
std::string AttachmentName(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  auto plain = [](unsigned char ch) { return std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.'; };
  if (base.size() > 4 && base.size() <= 255 && base.front() != '.' && base.ends_with(".mp4") &&
      std::all_of(base.begin(), base.end(), plain))
    return std::string(base);
  return "output.mp4";
}

std::string WorkDir() {
  std::error_code ec;
  auto wd = fs::current_path(ec);
  return ec ? std::string(".") : wd.string();
}

std::string PlaylistName(const std::string& channelID, std::int64_t start, std::int64_t end,
                         const std::string& source) {
  return fmt::format("{}_{}_{}_{}_m3u8", channelID, start, end, source);
}

// A playlist name built from request values must be one plain file name of the store.
bool PlainName(std::string_view s) { return s.empty() || ValidID(s); }

// Playlist signatures have a key of their own: no session token can be made from one.
std::string PlaylistSecret(const std::string& jwtSecret) { return "records-playlist:" + jwtSecret; }

// Pages of other origins read the merged downloads too.
void DownloadCors(http::Context& c) {
  c.Header("Access-Control-Allow-Origin", "*");
  c.Header("Access-Control-Expose-Headers", "Content-Length, Content-Range, Content-Disposition, Accept-Ranges");
  c.Header("Cross-Origin-Resource-Policy", "cross-origin");
}

// The record manager of the platform's recordings: the channel and a manager that asks the
// chosen stream server's record service.
struct PlatformRecords {
  media::Channel ch;
  conf::VAZ vaz;
  cloud::S3Mannager m;
};

Reply<PlatformRecords> PlatformRecordManager(media::Core& core, const Usecase& uc, const std::string& channelID) {
  auto got = core.GetChannel(channelID);
  if (!got) return std::unexpected(got.error());
  if (!got->second) return std::unexpected(web::ErrNotFound.Msg("通道不存在"));
  if (!uc.Lookupd) return std::unexpected(web::ErrServer.Msg("没有可用的流媒体服务"));
  auto vaz = uc.Lookupd.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  PlatformRecords out{std::move(got->first), *vaz, {}};
  // No object-storage settings: every lookup goes to the record service.
  out.m.FenwoAddr = "http://" + out.vaz.GetLocalVAZAddr();
  return out;
}

// "https" or "http" by the request, "://" and the stream server's pull address.
std::string StreamServerLinkBase(const http::Context& c, const conf::VAZ& vaz) {
  return std::string(c.IsTLS() ? "https" : "http") + "://" + vaz.GetPullAddr(c.IsTLS());
}

// The request's base link, without a trailing "/".
std::string GenerateLink(const http::Context& c) {
  std::string s = web::GetBaseURL(c);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The span's playlist from the record service.
Reply<std::string> CloudPlaylist(const PlatformRecords& p, const http::Context& c, std::int64_t start,
                                 std::int64_t end) {
  cloud::DeviceParamsInput in{p.ch.DeviceID, p.ch.GetID(), fmt::format("{}/{}", WorkDir(), "r"),
                              StreamServerLinkBase(c, p.vaz)};
  auto text = p.m.GetM3u8(in, start, end, std::chrono::duration_cast<std::chrono::seconds>(kLinkLifetime));
  if (!text)
    return std::unexpected(web::ErrBadRequest.Msg("查询出错").Withf("out, err[{}] := m.FindTimeline", text.error()));
  return std::move(*text);
}

void LogPlaylistStoreFailure(const std::string& err, const std::string& channelID, std::int64_t start,
                             std::int64_t end, const std::string& source) {
  slog::Error("缓存M3u8发生错误", slog::String("err", err), slog::String("channel_id", channelID),
              slog::Int("start", start), slog::Int("end", end), slog::String("source", source));
}

// A playback stream id from the request, its dashes removed: letters and digits only, so
// that it can never name a channel's live stream (those always hold a "_").
std::optional<std::string> PlaybackStreamID(std::string ssrc) {
  std::erase(ssrc, '-');
  if (ssrc.empty() || ssrc.size() > kMaxSSRCLen) return std::nullopt;
  for (unsigned char ch : ssrc)
    if (!std::isalnum(ch)) return std::nullopt;
  return ssrc;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of size bytes: nullopt for the
// whole file (no header, several ranges, another unit); {0, 0} when it cannot be satisfied.
struct ByteRange {
  std::int64_t start = 0, length = 0;
};
std::optional<std::int64_t> Num(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}
std::optional<ByteRange> ParseRange(std::string_view h, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (h.empty() || !h.starts_with(kUnit)) return std::nullopt;
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return ByteRange{};
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.find_first_not_of(' ') == std::string_view::npos) {
    auto n = Num(b);
    if (!n || *n == 0 || size == 0) return ByteRange{};
    std::int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto start = Num(a);
  if (!start || *start >= size) return ByteRange{};
  std::int64_t last = size - 1;
  if (b.find_first_not_of(' ') != std::string_view::npos) {
    auto e = Num(b);
    if (!e || *e < *start) return ByteRange{};
    last = std::min(*e, size - 1);
  }
  return ByteRange{*start, last - *start + 1};
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Serves the file with byte ranges (206, 416 for a range outside it). A merged file may be
// gigabytes: plain HTTP/1.x hands it to the connection, which sends it from the file (sendfile)
// with its length, nothing of it in memory; other connections still take it into the answer.
void ServeContent(http::Context& c, finder::File f, std::int64_t size) {
  auto& w = c.Writer();
  auto& h = w.Headers();
  h.Set("Accept-Ranges", "bytes");
  h.Set("Last-Modified", HTTPDate(std::time(nullptr)));
  ByteRange r{0, size};
  int status = 200;
  if (auto pr = ParseRange(c.GetHeader("Range"), size)) {
    if (pr->length == 0) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "invalid range: failed to overlap");
      return;
    }
    r = *pr;
    status = 206;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
  }
  h.Set("Content-Length", std::to_string(r.length));
  w.WriteHeader(status);
  if (c.Method() == "HEAD" || r.length == 0) {
    w.WriteHeaderNow();
    return;
  }
  if (!c.IsTLS() && c.Req().proto.starts_with("HTTP/1")) {
    int fd = f.fd();
    auto keep = std::make_shared<finder::File>(std::move(f));  // open until the connection has sent it
    (void)w.WriteFile(fd, static_cast<std::uint64_t>(r.start), static_cast<std::uint64_t>(r.length), std::move(keep));
    return;
  }
  std::string buf(256 * 1024, '\0');
  std::int64_t off = r.start, left = r.length;
  while (left > 0 && !c.Done()) {
    ssize_t n = ::pread(f.fd(), buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())), off);
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    off += n;
    left -= n;
  }
}

}  // namespace

// ---- the playlist store ----

std::expected<void, std::string> DeviceAPI::WriteM3u8ToRedis(const std::string& channelID, std::string_view m3u8,
                                                            std::int64_t start, std::int64_t end,
                                                            const std::string& source) const {
  if (!uc_->RecordPlaylists) return std::unexpected(std::string("no playlist store"));
  return uc_->RecordPlaylists->WriteFile(PlaylistName(channelID, start, end, source), m3u8);
}

std::expected<std::optional<std::string>, std::string> DeviceAPI::ReadM3u8ByRedis(const std::string& channelID,
                                                                                  std::int64_t start,
                                                                                  std::int64_t end,
                                                                                  const std::string& source) const {
  // A name no playlist can have (request values that are not plain names) is simply absent.
  if (!uc_->RecordPlaylists || !ValidID(channelID) || !PlainName(source)) return std::nullopt;
  std::string name = PlaylistName(channelID, start, end, source);
  auto path = uc_->RecordPlaylists->Resolve(name);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  auto text = uc_->RecordPlaylists->ReadFile(name);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// ---- the device's own recordings ----

void DeviceAPI::localRecordByMonth(http::Context& c, const std::string& channelID,
                                   const std::vector<std::string>& months) const {
  auto out = core_->FindRecordByMonth(conc::Context(), channelID, months);
  if (!out) return web::Fail(c, out.error());
  web::Success(c, *out);
}

void DeviceAPI::localTimeline(http::Context& c, const std::string& channelID, std::int64_t start, std::int64_t end,
                              const std::string& ssrc) const {
  media::FindRecordTimelineInput q{start, end, std::string(kLocal), channelID, ssrc};
  auto items = core_->FindTimeline(conc::Context(), q);
  if (!items) return web::Fail(c, items.error());
  web::Success(c, localTimelineOutput{std::move(*items)});
}

void DeviceAPI::localPlayback(http::Context& c, const std::string& channelID, std::int64_t start, std::int64_t end,
                              const std::string& stream) const {
  auto out = core_->GetM3u8ForRecord(conc::Context(), channelID, start, end, stream, c.IsTLS());
  if (!out) return web::Fail(c, out.error());
  web::Success(c, localPlaybackOutput{out->address});
}

// ---- months and timelines ----

void DeviceAPI::findRecordByMonth(http::Context& c) const {
  monthQuery in;
  if (auto e = BindQuery(c, in)) return web::Fail(c, *e);
  if (auto e = SourceCheck(in.Source)) return web::Fail(c, *e);
  if (!ValidID(in.ChannelID)) return web::Fail(c, BadID());
  std::string_view dates = in.Dates;
  while (!dates.empty() && dates.front() == ',') dates.remove_prefix(1);
  while (!dates.empty() && dates.back() == ',') dates.remove_suffix(1);
  std::vector<std::string> months;
  for (std::size_t i = 0; i <= dates.size();) {
    std::size_t j = std::min(dates.find(',', i), dates.size());
    months.emplace_back(dates.substr(i, j - i));
    i = j + 1;
  }
  if (in.Source == kLocal) return localRecordByMonth(c, in.ChannelID, months);
  auto p = PlatformRecordManager(*core_, *uc_, in.ChannelID);
  if (!p) return web::Fail(c, p.error());
  cloud::DeviceParamsInput params{p->ch.DeviceID, p->ch.GetID(), fmt::format("{}/{}", WorkDir(), "r"), ""};
  std::map<std::string, std::string> out;
  for (const auto& m : months) {
    auto days = p->m.GetRecordByMonth(params, m);
    if (!days) return web::Fail(c, web::ErrBadRequest.Msg(days.error()));
    out[m] = std::move(*days);
  }
  web::Success(c, out);
}

void DeviceAPI::findRecordTimeline(http::Context& c) const {
  recordQuery in;
  if (auto e = BindQuery(c, in)) return web::Fail(c, *e);
  if (auto e = SourceCheck(in.Source)) return web::Fail(c, *e);
  if (!ValidID(in.ChannelID)) return web::Fail(c, BadID());
  if (in.Start > in.End) std::swap(in.Start, in.End);
  if (in.Source == kLocal) return localTimeline(c, in.ChannelID, in.Start, in.End, in.SSRC);
  auto p = PlatformRecordManager(*core_, *uc_, in.ChannelID);
  if (!p) return web::Fail(c, p.error());
  cloud::DeviceParamsInput params{p->ch.DeviceID, p->ch.GetID(), fmt::format("{}/{}", "r", 0), ""};
  auto items = p->m.FindTimeline(params, in.Start, in.End);
  if (!items)
    return web::Fail(c, web::ErrBadRequest.Msg("查询出错").Withf("out, err[{}] := m.FindTimeline", items.error()));
  cloudTimelineOutput out;
  out.Items.reserve(items->size());
  for (const auto& it : *items) out.Items.push_back({it.start, it.duration});
  web::Success(c, out);
}

// ---- playback ----

void DeviceAPI::getM3u8ForRecord(http::Context& c) const {
  recordQuery in;
  if (auto e = BindQuery(c, in)) return web::Fail(c, *e);
  if (auto e = SourceCheck(in.Source)) return web::Fail(c, *e);
  if (!ValidID(in.ChannelID)) return web::Fail(c, BadID());
  if (in.Start > in.End) std::swap(in.Start, in.End);
  if (in.Source == kLocal) {
    auto stream = PlaybackStreamID(in.SSRC);
    if (!stream) return web::Fail(c, web::ErrBadRequest.Msg("ssrc 格式有误"));
    return localPlayback(c, in.ChannelID, in.Start, in.End, *stream);
  }
  auto p = PlatformRecordManager(*core_, *uc_, in.ChannelID);
  if (!p) return web::Fail(c, p.error());
  auto playlist = CloudPlaylist(*p, c, in.Start, in.End);
  if (!playlist) return web::Fail(c, playlist.error());
  if (auto st = WriteM3u8ToRedis(in.ChannelID, *playlist, in.Start, in.End, in.Source); !st) {
    LogPlaylistStoreFailure(st.error(), in.ChannelID, in.Start, in.End, in.Source);
    return web::Fail(c, st.error());
  }
  std::string secret = uc_->Conf ? uc_->Conf->Server.HTTP.JwtSecret : std::string();
  auto token = web::NewToken(web::GetUID(c), 0, 0, web::GetUsername(c), secret, "", 0, kLinkLifetime);
  if (!token) return web::Fail(c, web::ErrServer.Msg(token.error()));
  // The playlist route is open to players: its address carries a signature of this playlist.
  auto sign = web::NewToken(0, 0, 0, PlaylistName(in.ChannelID, in.Start, in.End, in.Source), PlaylistSecret(secret), "",
                            0, kLinkLifetime);
  if (!sign) return web::Fail(c, web::ErrServer.Msg(sign.error()));
  std::string base = GenerateLink(c);
  std::string query = fmt::format("channel_id={}&start={}&end={}&source={}", in.ChannelID, in.Start, in.End, in.Source);
  web::Success(c, playbackOutput{fmt::format("{}/records/hls/index.m3u8?{}&sign={}", base, query, *sign),
                                 fmt::format("{}/records/cloud/download/record.mp4?{}&token={}", base, query,
                                             QueryEscape("Bearer " + *token))});
}

void DeviceAPI::getM3u8ForRecordHls(http::Context& c) const {
  recordQuery in;
  if (auto e = BindQuery(c, in)) return web::Fail(c, *e);
  // Its segment addresses open the recordings: only for the holder of this playlist's address.
  std::string secret = uc_->Conf ? uc_->Conf->Server.HTTP.JwtSecret : std::string();
  auto claims = web::ParseToken(c.Query("sign"), PlaylistSecret(secret));
  if (secret.empty() || !claims || claims->Username != PlaylistName(in.ChannelID, in.Start, in.End, in.Source))
    return web::Fail(c, web::ErrPermissionDenied.With("playlist address not signed or expired"));
  auto text = ReadM3u8ByRedis(in.ChannelID, in.Start, in.End, in.Source);
  if (!text) return web::Fail(c, web::ErrBadRequest.Msg(text.error()));
  if (!*text) return web::Fail(c, web::ErrBadRequest.Msg("未找到 m3u8"));
  c.Data(200, "application/vnd.apple.mpegurl", **text);
}

http::HandlerFunc DeviceAPI::playlistRoute(const std::shared_ptr<const DeviceAPI>& api) {
  return [api](http::Context& c) {
    c.Header("Access-Control-Allow-Origin", "*");
    c.Header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
    c.Header("Access-Control-Allow-Headers", "Content-Type,Access-Token");
    c.Header("Access-Control-Allow-Credentials", "true");
    c.Header("Cross-Origin-Resource-Policy", "cross-origin");
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    api->getM3u8ForRecordHls(c);
  };
}

// ---- merged downloads ----

Reply<jsonx::Raw> DeviceAPI::cloudDownload(http::Context& c, Empty*) const {
  recordQuery in;
  if (auto e = BindQuery(c, in)) return std::unexpected(*e);
  if (!ValidID(in.ChannelID)) return std::unexpected(BadID());
  if (!PlainName(in.Source)) return std::unexpected(web::ErrBadRequest.Msg("请求 source 错误"));
  // A reversed span would pass the length test and then be merged as its swapped form.
  if (in.End < in.Start)
    return std::unexpected(web::ErrBadRequest.Withf("start[{}] > end[{}]", in.Start, in.End));
  if (in.End - in.Start > kMaxDownloadMs) return std::unexpected(web::ErrBadRequest.Msg("下载时长超过 72 小时，禁止下载"));
  if (!uc_->Sse) return std::unexpected(web::ErrServer.Msg("no event server"));

  std::string playlist;
  auto stored = ReadM3u8ByRedis(in.ChannelID, in.Start, in.End, in.Source);
  if (stored && *stored) {
    playlist = std::move(**stored);
  } else {
    auto p = PlatformRecordManager(*core_, *uc_, in.ChannelID);
    if (!p) return std::unexpected(p.error());
    auto text = CloudPlaylist(*p, c, in.Start, in.End);
    if (!text) return std::unexpected(text.error());
    playlist = std::move(*text);
    if (auto st = WriteM3u8ToRedis(p->ch.ID, playlist, in.Start, in.End, in.Source); !st)
      LogPlaylistStoreFailure(st.error(), p->ch.ID, in.Start, in.End, in.Source);
  }

  std::string name = fmt::format("cloud_{}_{}_{}.mp4", in.ChannelID, Digits14(in.Start), Digits14(in.End));
  std::string base = GenerateLink(c);
  uc_->Sse->CreateStream(name);

  // The merge holds only what it copied here, never the request.
  auto sse = uc_->Sse;
  auto progress = [sse, name, base](std::int64_t total, std::int64_t current, const std::string& code,
                                    const std::string& errText, const std::string& file) {
    progressEvent ev{total, current, errText, file};
    if (total > 0 && current == total) ev.Link = fmt::format("{}/records/cloud/download/{}", base, file);
    sse->Publish(name, sse::Event{code, jsonx::Marshal(ev), {}});
  };
  // The merged file carries the name the browser saves it under (the download route says it).
  auto merge = [playlist = std::move(playlist), start = in.Start, end = in.End, progress,
                file = SavedName(in.ChannelID, in.Start, in.End)] {
    if (auto r = cloud::DownloadFiles2(playlist, start, end, progress, file); !r)
      slog::Error("DownloadFiles2", slog::String("err", r.error()));
  };
  conc::AfterFunc(kMergeDelay, [merge = std::move(merge)] { conc::Go(merge, "cloudDownload"); });
  return jsonx::Raw{jsonx::Marshal(cloudDownloadOutput{in.ChannelID, EventURL(c, uc_->Conf, base, name)})};
}

void DeviceAPI::downloadM3u8ForRecord(http::Context& c) const {
  // Each write of the answer has its own deadline, so a long download is not cut off.
  std::string_view name = c.Param("path");
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return web::Fail(c, web::ErrBadRequest);
  DownloadCors(c);
  // No "..", no absolute path, no link: nothing outside the store's root.
  auto opened = cloud::DownloadStore().OpenRegular(name);
  if (!opened) return web::Fail(c, web::ErrBadRequest.Msg(opened.error()));
  c.Header("Content-Type", "video/mp4");
  c.Header("Content-Disposition", "attachment;filename=\"" + AttachmentName(name) + "\"");
  ServeContent(c, std::move(opened->first), opened->second);
}

void DeviceAPI::tavrikProxy(http::Context&) const { throw std::runtime_error("待实现"); }

// ---- the stream servers' recorded streams ----

Reply<jsonx::Raw> DeviceAPI::findRecords(http::Context& c, Empty*) const {
  if (!uc_->Lookupd) return std::unexpected(web::ErrServer.Msg("没有可用的流媒体服务"));
  auto vaz = uc_->Lookupd.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  auto list = brisal::FindRecords(vaz->GetLocalVAZAddr());
  if (!list) {
    slog::Error("findRecords", slog::String("err", list.error()));
    return std::unexpected(web::ErrServer.Msg(list.error()));
  }
  recordsOutput out;
  for (const auto& item : *list) {
    if (!item) continue;
    auto ch = core_->GetChannelByBID(item->DeviceID, item->Bid);
    // The folder of a pulled or pushed channel is its id, not a device-side id.
    if (ch && !ch->second) ch = core_->GetChannel(item->Bid);
    if (!ch || !ch->second || ch->first.DeviceID != item->DeviceID || ch->first.GetID() != item->Bid) continue;
    // An ordinary user lists the recordings of its own channels only.
    if (!holdsChannel(c, ch->first.ID)) continue;
    brisal::FindRecordsItems kept = *item;
    kept.ChannelID = ch->first.ID;
    kept.Name = ch->first.Name;
    kept.IsRecording = uc_->Record && uc_->Record->Plan && uc_->Record->Plan->IsRecording(ch->first.ID);
    out.Items.push_back(std::move(kept));
  }
  return jsonx::Raw{jsonx::Marshal(out)};
}

Reply<jsonx::Raw> DeviceAPI::delRecord(http::Context& c, Empty*) const {
  std::string id(c.Param("id"));
  if (!ValidID(id)) return std::unexpected(BadID());
  auto ch = core_->GetChannel(id);
  if (!ch) return std::unexpected(ch.error());
  if (!ch->second) return std::unexpected(web::ErrNotFound);
  if (!uc_->Lookupd) return std::unexpected(web::ErrServer.Msg("没有可用的流媒体服务"));
  auto vaz = uc_->Lookupd.BestVAZ();
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  if (auto st = brisal::DelRecord(vaz->GetLocalVAZAddr(), ch->first.GetStreamName()); !st) {
    slog::Error("findRecords", slog::String("err", st.error()));
    return std::unexpected(web::ErrServer.Msg(st.error()));
  }
  return jsonx::Raw{jsonx::Marshal(statusOutput{"OK"})};
}

}  // namespace api
