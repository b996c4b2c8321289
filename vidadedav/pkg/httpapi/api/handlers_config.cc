// Storage settings, the cms_url setting, the key-frame snapshot and the RTP relay and dump
// switches.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lib/pkg/system/system.h"
#include "lib/pkg/web/response.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/httpapi/api/handlers.h"
#include "vidadedav/pkg/httpapi/api/response.h"
#include "vidadedav/pkg/httpapi/api/serve_file.h"
#include "vidadedav/pkg/httpapi/api/storage_folder.h"

namespace api::handlers {

struct MsgReply {
  std::string Msg;
};
struct SnapshotReply {
  std::string Data;  // Base64 of the frame
  std::string ReqTimestamp;
  std::string CurTimestamp;
};
struct DelRelayReply {
  std::string CallID;
  std::string StreamName;
};

}  // namespace api::handlers

#define API_F(T, m, key) OMB_FIELD(T, m, #m, "json:\"" key "\"")
OMB_REFLECT(api::handlers::MsgReply, API_F(api::handlers::MsgReply, Msg, "msg"));
OMB_REFLECT(api::handlers::SnapshotReply, API_F(api::handlers::SnapshotReply, Data, "data"),
            API_F(api::handlers::SnapshotReply, ReqTimestamp, "req_timestamp"),
            API_F(api::handlers::SnapshotReply, CurTimestamp, "cur_timestamp"));
OMB_REFLECT(api::handlers::DelRelayReply, API_F(api::handlers::DelRelayReply, CallID, "call_id"),
            API_F(api::handlers::DelRelayReply, StreamName, "stream_name"));
#undef API_F

namespace api::handlers {

namespace fs = std::filesystem;

namespace {

web::Error BadRequest(std::string text) { return web::ErrBadRequest.Msg(std::move(text)); }

std::string LocalTimeText(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Cwd() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The first failing check of a storage record, or empty.
std::string CheckStorage(const ::storage::Storage& s) {
  if (s.Path.empty()) return "存储路径不能为空";
  if (s.Days <= 0) return "存储天数不能为空";
  if (s.DiskUsageRatio <= 0) return "存储使用率不能为空";
  if (s.Format != "mp4" && s.Format != "ts" && !s.Format.empty()) return "存储格式必须是 mp4 或 ts";
  if (s.FragmentDurationS < 10 || s.FragmentDurationS > 300) return "分片时长必须在 10 到 300 之间";
  return {};
}

bool QueryBool(std::string_view s) { return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True"; }

std::optional<int64_t> QueryInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    std::size_t n = 0;
    long long v = std::stoll(s, &n, 10);
    if (n != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Header-safe file name: no quotes, back-slashes or control characters.
std::string SafeFileName(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != '"' && ch != '\\' && ch != 0x7f) out += ch;
  return out;
}

// A stream name that names one file inside the dump folder.
bool DumpNameOK(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos || name.find("..") != std::string::npos) return false;
  return true;
}

}  // namespace

http::HandlerFunc getConfig(const Env& e) {
  struct NoInput {};
  return web::WarpH([e](http::Context&, NoInput*) -> std::expected<base::SetConfigInput, web::Error> {
    base::SetConfigInput in;
    e.obs.GetConfig(in);
    if (in.Storage.Format.empty()) in.Storage.Format = "ts";
    in.Storage.Secret.clear();
    return in;
  });
}

http::HandlerFunc setConfig(const Env& e) {
  return web::WarpH([e](http::Context&, base::SetConfigInput* in) -> std::expected<MsgReply, web::Error> {
    auto& s = in->Storage;
    if (auto err = CheckStorage(s); !err.empty()) return std::unexpected(BadRequest(err));
    auto abs = sys::Abs(Trim(s.Path));
    if (!abs) return std::unexpected(BadRequest(abs.error()));
    s.Path = *abs;
    if (auto why = StorageFolderRefusal(s.Path, e.opt.storage_roots); !why.empty()) {
      Log().Warnf("refused storage path {}: {}", s.Path, why);
      return std::unexpected(BadRequest("存储路径不合法"));
    }
    if (auto err = MakeFolders(s.Path); !err.empty()) return std::unexpected(BadRequest(err));
    std::error_code ec;
    fs::directory_iterator it(s.Path, ec);
    if (ec) return std::unexpected(BadRequest(ec.message()));
    if (s.Secret.empty()) {
      base::SetConfigInput stored;
      e.obs.GetConfig(stored);
      s.Secret = stored.Storage.Secret;
    }
    if (auto err = e.obs.ReloadConfig(*in)) return std::unexpected(BadRequest(err.Text()));
    return MsgReply{"OK"};
  });
}

http::HandlerFunc settings(const Env& e) {
  return web::WarpH([e](http::Context&, base::SettingsInput* in) -> std::expected<MsgReply, web::Error> {
    e.obs.Settings(*in);
    return MsgReply{"ok"};
  });
}

void snapshot(const Env& e, http::Context& c) {
  std::string name(c.Param("streamName"));
  bool download = QueryBool(c.Query("download"));
  int64_t ts = QueryInt(c.Query("timestamp")).value_or(0);
  base::SnapCache& cache = e.opt.snap_cache ? *e.opt.snap_cache : base::DefaultSnapCache();
  base::SharedBytes frame;
  int64_t stored = 0;
  bool found = false;
  for (int i = 0; i < std::max(1, e.opt.snapshot_tries); ++i) {
    std::tie(frame, stored, found) = cache.GetAt(name, ts);
    if ((found && frame.size() > 1) || c.Done()) break;
    if (i + 1 < e.opt.snapshot_tries) std::this_thread::sleep_for(e.opt.snapshot_interval);
  }
  if (!found) {
    PlainFail(c, "没有找到关键帧");
    return;
  }
  std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (download) {
    c.Header("Content-Disposition", "attachment;filename=\"" + SafeFileName(name) + "_keyframe.raw\"");
    c.Data(200, "image/jpeg", bytes);
    return;
  }
  SnapshotReply r{jsonx::Base64Encode(bytes, false, true), LocalTimeText(ts), LocalTimeText(stored)};
  c.JSONText(200, jsonx::Marshal(r));
}

void relayRTP(const Env& e, http::Context& c) {
  base::RelayRTPInput in;
  if (auto err = BindJSON(c, in); !err.empty()) {
    PlainFail(c, err);
    return;
  }
  if (auto err = e.obs.RelayRTP(in)) {
    PlainFail(c, err.Text());
    return;
  }
  c.JSONText(200, jsonx::Marshal(in));
}

void delRelayRTP(const Env& e, http::Context& c) {
  std::string stream = c.Query("stream_name"), call = c.Query("call_id");
  if (call.empty()) {
    PlainFail(c, "call_id 不能为空");
    return;
  }
  if (auto err = e.obs.DelRelayRTP(stream, call, c.Query("network"), c.Query("addr"))) {
    PlainFail(c, err.Text());
    return;
  }
  c.JSONText(200, jsonx::Marshal(DelRelayReply{call, stream}));
}

void rtpDump(const Env& e, http::Context& c) {
  constexpr std::string_view kBadParam = "请求参数不正确";
  auto wait = QueryInt(c.Query("wait"));
  std::string name = c.Query("stream_name");
  if (!wait || *wait <= 0 || !DumpNameOK(name)) {
    PlainFail(c, kBadParam);
    return;
  }
  if (auto err = e.obs.SetRTPDump(name, true)) {
    PlainFail(c, err.Text());
    return;
  }
  auto hold = std::min<std::chrono::milliseconds>(std::chrono::seconds(*wait), e.opt.max_dump_wait);
  auto until = std::chrono::steady_clock::now() + hold;
  while (!c.Done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100),
                                                                   until - std::chrono::steady_clock::now()));
  e.obs.SetRTPDump(name, false);
  std::string dir = e.opt.dump_dir.empty() ? Cwd() : e.opt.dump_dir;
  std::string path = (fs::path(dir) / ("dump_" + name + ".rtp")).string();
  if (!IsInside(dir, path, false) || !ServeContent(c, path)) c.String(404, "404 page not found");
}

}  // namespace api::handlers
