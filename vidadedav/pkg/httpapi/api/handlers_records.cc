// Recording routes: segment lists, day availability, recorded channels, deletion, the record
// plan switch and the recording files themselves.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/pkg/system/system.h"
#include "lib/recording/cloud/index.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/httpapi/api/handlers.h"
#include "vidadedav/pkg/httpapi/api/record_files.h"
#include "vidadedav/pkg/httpapi/api/record_links.h"
#include "vidadedav/pkg/httpapi/api/response.h"
#include "vidadedav/pkg/httpapi/api/serve_file.h"
#include "vidadedav/pkg/httpapi/api/storage_folder.h"

namespace api::handlers {

namespace {

struct findRecordsInput {
  std::string StreamName;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  int64_t Expire = 0;  // accepted, not used
  std::string Network;  // accepted, not used
  std::string Url;
};

struct findRecordsMonthInput {
  std::string StreamName;
  std::string Yyyymm;
};

struct recordsNotifyInput {
  std::string StreamName;
  bool RecordPlanEnabled = false;
};

struct RecordItem {
  std::string DeviceId;
  std::string Bid;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct NoInput {};

}  // namespace

struct RecordItemsReply {
  jsonx::Array<RecordItem> Items;
};
struct DataReply {
  std::string Data;
};
struct StatusReply {
  std::string Status;
};

}  // namespace api::handlers

#define API_Q(T, m, key) OMB_FIELD(T, m, #m, "json:\"" key "\" form:\"" key "\"")
#define API_F(T, m, key) OMB_FIELD(T, m, #m, "json:\"" key "\"")
OMB_REFLECT(api::handlers::findRecordsInput, API_Q(api::handlers::findRecordsInput, StreamName, "stream_name"),
            API_Q(api::handlers::findRecordsInput, StartMs, "start_ms"),
            API_Q(api::handlers::findRecordsInput, EndMs, "end_ms"),
            API_Q(api::handlers::findRecordsInput, Expire, "expire"),
            API_Q(api::handlers::findRecordsInput, Network, "network"),
            API_Q(api::handlers::findRecordsInput, Url, "url"));
OMB_REFLECT(api::handlers::findRecordsMonthInput,
            API_Q(api::handlers::findRecordsMonthInput, StreamName, "stream_name"),
            API_Q(api::handlers::findRecordsMonthInput, Yyyymm, "yyyymm"));
OMB_REFLECT(api::handlers::recordsNotifyInput, API_F(api::handlers::recordsNotifyInput, StreamName, "stream_name"),
            API_F(api::handlers::recordsNotifyInput, RecordPlanEnabled, "record_plan_enabled"));
OMB_REFLECT(api::handlers::RecordItem, API_F(api::handlers::RecordItem, DeviceId, "device_id"),
            API_F(api::handlers::RecordItem, Bid, "bid"), API_F(api::handlers::RecordItem, CreatedAt, "created_at"),
            API_F(api::handlers::RecordItem, UpdatedAt, "updated_at"));
OMB_REFLECT(api::handlers::RecordItemsReply, API_F(api::handlers::RecordItemsReply, Items, "items"));
OMB_REFLECT(api::handlers::DataReply, API_F(api::handlers::DataReply, Data, "data"));
OMB_REFLECT(api::handlers::StatusReply, API_F(api::handlers::StatusReply, Status, "status"));
#undef API_Q
#undef API_F

namespace api::handlers {

namespace fs = std::filesystem;

namespace {

web::Error BadRequest(std::string text) { return web::ErrBadRequest.Msg(std::move(text)); }

// "device_channel" split at the first "_" into two non-empty parts.
std::optional<std::pair<std::string, std::string>> SplitStream(const std::string& name) {
  auto p = name.find('_');
  if (p == std::string::npos || p == 0 || p + 1 == name.size()) return std::nullopt;
  return std::pair{name.substr(0, p), name.substr(p + 1)};
}

constexpr std::string_view kStreamNameErr = "stream name is error";

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A record path must stay below the storage folder whatever its parts say: each part is one
// plain folder name, and the device folder, when it exists, is no link to somewhere else.
bool ConfinedParts(const std::string& storage, const std::string& device, const std::string& channel) {
  if (!cloud::ValidPathElement(device) || !cloud::ValidPathElement(channel)) return false;
  fs::path p = fs::path(storage) / device / channel;
  if (!IsInside(storage, p.string(), false)) return false;
  std::error_code ec;
  return !fs::is_symlink(fs::path(storage) / device, ec);
}

struct StreamFolder {
  std::string storage, device, channel;
};

// The storage folder and the stream's device and channel parts, kept below that folder.
std::expected<StreamFolder, web::Error> ResolveStream(const Env& e, const std::string& name) {
  auto parts = SplitStream(name);
  if (!parts) return std::unexpected(BadRequest(std::string(kStreamNameErr)));
  auto storage = StoragePath(e);
  if (!storage) return std::unexpected(BadRequest(storage.error()));
  if (!ConfinedParts(*storage, parts->first, parts->second))
    return std::unexpected(BadRequest(std::string(kStreamNameErr)));
  return StreamFolder{*storage, parts->first, parts->second};
}

}  // namespace

std::expected<std::string, std::string> StoragePath(const Env& e) {
  base::SetConfigInput in;
  e.obs.GetConfig(in);
  return sys::Abs(in.Storage.Path);
}

namespace {

// {"items": [...]} written as the index hands over each segment: the address prefix escaped
// once, no list in between (a day holds 21,600 segments).
// Each address is signed for its file with the default life, so the browser of whoever was
// given the list (the application hands it on as a playlist) can fetch it from any address.
std::expected<jsonx::Raw, std::string> ItemsJSON(const StreamFolder& f, int64_t start, int64_t end,
                                                 std::string_view prefix) {
  std::string head;
  jsonx::AppendEscaped(head, prefix);
  std::string out;
  out.reserve(cloud::kListingReplyRoom);
  out += "{\"items\":[";
  bool first = true;
  const auto expires = std::chrono::system_clock::now() + kDefaultRecordLinkLife;
  auto r = cloud::File{f.device, f.channel, f.storage, ""}.ForEachTsByDay(start, end, [&](std::string_view p) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += head;
    jsonx::AppendEscaped(out, p);
    out += '?';
    out += SignRecordQuery(p, expires);
    out += '"';
  });
  if (!r) return std::unexpected(r.error());
  out += "]}";
  return jsonx::Raw{std::move(out)};
}

}  // namespace

http::HandlerFunc findRecords(const Env& e) {
  return web::WarpH([e](http::Context&, findRecordsInput* in) -> std::expected<jsonx::Raw, web::Error> {
    auto f = ResolveStream(e, in->StreamName);
    if (!f) return std::unexpected(f.error());
    auto items = ItemsJSON(*f, in->StartMs, in->EndMs, in->Url + "/api/records/hls/");
    if (!items) return std::unexpected(BadRequest(items.error()));
    return std::move(*items);
  });
}

http::HandlerFunc findRecordsMonth(const Env& e) {
  return web::WarpH([e](http::Context&, findRecordsMonthInput* in) -> std::expected<DataReply, web::Error> {
    auto f = ResolveStream(e, in->StreamName);
    if (!f) return std::unexpected(f.error());
    auto days = GetRecordByMonth(f->device, f->channel, f->storage, "", in->Yyyymm);
    if (!days) return std::unexpected(BadRequest(days.error()));
    return DataReply{*days};
  });
}

http::HandlerFunc getRecords(const Env& e) {
  return web::WarpH([e](http::Context&, NoInput*) -> std::expected<RecordItemsReply, web::Error> {
    auto storage = StoragePath(e);
    if (!storage) return std::unexpected(BadRequest(storage.error()));
    RecordItemsReply r;
    std::string self = fs::path(*storage).lexically_normal().filename().string();
    std::error_code ec;
    std::vector<fs::path> devices;
    for (fs::directory_iterator it(*storage, ec), end; !ec && it != end; it.increment(ec)) devices.push_back(it->path());
    std::sort(devices.begin(), devices.end());
    for (const auto& dev : devices) {
      std::error_code dec;
      if (!fs::is_directory(dev, dec) || dev.filename() == self) continue;
      std::vector<fs::path> chans;
      for (fs::directory_iterator it(dev, dec), end; !dec && it != end; it.increment(dec)) chans.push_back(it->path());
      std::sort(chans.begin(), chans.end());
      for (const auto& ch : chans) {
        std::error_code cec;
        if (!fs::is_directory(ch, cec) || fs::is_empty(ch, cec) || cec) continue;
        struct stat st {};
        std::string updated = ::stat(ch.c_str(), &st) == 0 ? LocalTimeText(st.st_mtime) : std::string();
        r.Items.push_back({dev.filename().string(), ch.filename().string(), "", updated});
      }
    }
    return r;
  });
}

http::HandlerFunc delRecords(const Env& e) {
  return web::WarpH([e](http::Context& c, NoInput*) -> std::expected<StatusReply, web::Error> {
    auto f = ResolveStream(e, std::string(c.Param("streamName")));
    if (!f) return std::unexpected(f.error());
    std::error_code ec;
    fs::remove_all((fs::path(f->storage) / f->device / f->channel).lexically_normal(), ec);
    if (ec) Log().Warnf("remove records failed. stream={}_{}, err={}", f->device, f->channel, ec.message());
    return StatusReply{"OK"};
  });
}

http::HandlerFunc recordsNotify(const Env& e) {
  return web::WarpH([e](http::Context&, recordsNotifyInput* in) -> std::expected<StatusReply, web::Error> {
    e.obs.RecordsNotify(in->StreamName, in->RecordPlanEnabled);
    return StatusReply{"OK"};
  });
}

void recordCors(http::Context& c) {
  c.Header("Access-Control-Allow-Origin", "*");
  c.Header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  c.Header("Access-Control-Allow-Headers", "*");
  c.Header("Access-Control-Expose-Headers",
           "Content-Length, content-type, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type, "
           "Dnt, Referer, User-Agent");
  c.Header("Access-Control-Max-Age", "172800");
  c.Header("Access-Control-Allow-Credentials", "true");
  c.Next();
}

namespace {

// A recording file as the system resolves it, and the stream whose folders hold it.
struct RecordFilePath {
  std::string file;
  std::string streamName;  // device "_" channel; empty when the file lies above a channel folder
};

// Nothing when the path leads out of the storage folder (by ".." or by a link) or the storage
// folder is a system one.
std::optional<RecordFilePath> ResolveRecordFile(const Env& e, std::string_view filepath) {
  auto storage = StoragePath(e);
  if (!storage) return std::nullopt;
  std::string root = RealPath(*storage);
  if (IsSystemFolder(root, false)) return std::nullopt;
  std::string lex = (fs::path(*storage) / fs::path(std::string(filepath)).relative_path()).lexically_normal().string();
  if (!IsInside(*storage, lex, false)) return std::nullopt;
  RecordFilePath out{RealPath(lex), {}};
  if (!IsInside(root, out.file, false)) return std::nullopt;
  fs::path rel = fs::path(out.file).lexically_relative(root);
  std::vector<std::string> parts(rel.begin(), rel.end());
  if (parts.size() >= 3 && parts[0].find('_') == std::string::npos) out.streamName = parts[0] + "_" + parts[1];
  return out;
}

}  // namespace

bool RecordTokenValid(const Env& e, http::Context& c) {
  if (c.Req().raw_query.empty()) return false;
  // A signed address names the file as the list gave it, before any resolution.
  std::string rel = fs::path(std::string(c.Param("filepath"))).relative_path().lexically_normal().generic_string();
  if (RecordQueryValid(rel, c.Req().raw_query, std::chrono::system_clock::now())) return true;
  if (!e.opt.stream_token) return false;
  auto p = ResolveRecordFile(e, c.Param("filepath"));
  return p && !p->streamName.empty() && e.opt.stream_token(p->streamName, c.Req().raw_query);
}

void recordFile(const Env& e, http::Context& c) {
  constexpr std::string_view kMissing = "文件不存在";
  auto p = ResolveRecordFile(e, c.Param("filepath"));
  if (!p) {
    PlainFail(c, kMissing);
    return;
  }
  c.Header("Content-Type", "application/octet-stream");
  c.Header("Server", base::ServerName);
  if (!ServeContent(c, p->file)) {
    c.Header("Content-Type", "");
    PlainFail(c, kMissing);
  }
}

}  // namespace api::handlers
