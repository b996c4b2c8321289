// Live streams of ONVIF channels: relay pulls on a stream server, the report intake and the
// keep-alive loop that stops unwatched or silent relays and restarts unstable ones.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/onvifsdk/core/core.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"

namespace onvifsdk {

namespace asio = boost::asio;

namespace {

// RFC 3339 in local time with the zone offset; fraction without trailing zeros; the zero time
// is year 1.
std::string TimeText(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[16];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + z;
}

// Userinfo and query values: everything but the unreserved characters is percent-encoded, so
// a password holding ":", "@" or "/" cannot change what the address says.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string Hidden(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (const auto& s : {secret, Escape(secret)})
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "******");
  return text;
}

}  // namespace

std::string StreamInfoJSON(const StreamInfo& s) {
  nlohmann::ordered_json j;
  j["key"] = s.Key;
  j["vaz_stream_name"] = s.VAZStreamName;
  j["device_id"] = s.DeviceID;
  j["channel_id"] = s.ChannelID;
  j["status"] = s.Status;
  j["keep_alive_url"] = s.KeepAliveURL;
  j["created_at"] = TimeText(s.CreatedAt);
  j["idle_start_at"] = TimeText(s.IdleStartAt);
  j["last_keepalive_at"] = TimeText(s.LastKeepaliveAt);
  j["active_time"] = TimeText(s.ActiveTime);
  j["t"] = s.T;
  j["pull_url"] = s.PullURL;
  return j.dump();
}

asio::awaitable<std::expected<std::string, std::string>> Core::request(std::string url, std::string body) {
  auto http = opt_.http ? opt_.http : &onvif::SharedHttpClient();
  base::HttpHeaders h;
  if (!body.empty()) h["Content-Type"] = {"application/json"};
  auto r = co_await onvif::HttpDo(*http, base::HttpMethodPost, std::move(url), std::move(h), std::move(body));
  if (r.err) co_return std::unexpected(r.err.Text());
  co_return std::string(r.body.begin(), r.body.end());
}

asio::awaitable<std::expected<onvif::MediaUri, std::string>> Core::GetMediaUrl(std::string deviceID, std::string token,
                                                                              std::string transport) {
  std::string user, pass;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return std::unexpected(std::string(kErrNoDevice));
    user = it->second.UserName;
    pass = it->second.Password;
  }
  auto dev = co_await getDev(deviceID);
  if (!dev) {
    slog::Error("onvif.NewDevice", slog::Err(dev.error().text));
    co_return std::unexpected(std::string(kErrBadArgs));
  }
  auto uri = co_await onvif::sdkmedia::Call_GetStreamUri(*dev, "RTP-Unicast", transport, nullptr, token);
  if (!uri) {
    slog::Error("sdkmedia.Call_GetStreamUri", slog::Err(uri.error().text));
    co_return std::unexpected(uri.error().text);
  }
  auto out = *uri;
  if (auto at = out.Uri.find("rtsp://"); at != std::string::npos)
    out.Uri.replace(at, 7, "rtsp://" + Escape(user) + ":" + Escape(pass) + "@");
  co_return out;
}

asio::awaitable<std::expected<bool, std::string>> Core::Play(PlayInput in) {
  slog::Info("ONVIF Live", slog::Json("LiveInput", nlohmann::json{{"DeviceID", in.DeviceID},
                                                                   {"ChannelID", in.ChannelID},
                                                                   {"KeepAliveURL", in.KeepAliveURL},
                                                                   {"ActiveSeconds", in.ActiveSeconds}}
                                                          .dump()));
  std::string protocol, pass;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(in.DeviceID);
    if (it == devices_.end()) co_return std::unexpected(std::string(kErrNoDevice));
    auto ch = it->second.Channel.find(in.ChannelID);
    if (ch == it->second.Channel.end()) co_return std::unexpected(std::string(kErrNoChannel));
    if (ch->second.PlayStatus) co_return false;
    ch->second.KeepaliveURL = in.KeepAliveURL;
    protocol = it->second.Protocol;
    pass = it->second.Password;
  }
  auto uri = co_await GetMediaUrl(in.DeviceID, in.ChannelID, protocol);
  if (!uri) co_return std::unexpected(std::string(kErrNoStreamURL));
  std::string name = in.DeviceID + "_" + in.ChannelID;
  nlohmann::ordered_json body = {
      {"url", uri->Uri},
      {"stream_name", name},
      {"pull_timeout_ms", 5000},
      {"pull_retry_num", -1},
      {"auto_stop_pull_after_no_out_ms", -1},
      {"rtsp_mode", protocol == "UDP" ? 1 : 0},
      {"debug_dump_packet", ""},
      {"cms_url", opt_.cmsURL},
  };
  auto resp = co_await request("http://" + in.KeepAliveURL + "/api/ctrl/start_relay_pull", body.dump());
  if (!resp) co_return std::unexpected(resp.error());
  // The address handed back without credentials: the camera's own one.
  std::string pull = uri->Uri;
  if (auto at = pull.find('@'); pull.rfind("rtsp://", 0) == 0 && at != std::string::npos) pull.erase(7, at - 6);
  auto now = Clock::now();
  {
    std::lock_guard l(mu_);
    if (auto it = devices_.find(in.DeviceID); it != devices_.end())
      if (auto ch = it->second.Channel.find(in.ChannelID); ch != it->second.Channel.end()) ch->second.PlayStatus = true;
    StreamInfo s;
    s.VAZStreamName = name;
    s.DeviceID = in.DeviceID;
    s.ChannelID = in.ChannelID;
    s.KeepAliveURL = in.KeepAliveURL;
    s.Status = true;
    s.CreatedAt = s.LastKeepaliveAt = now;
    s.ActiveTime = now + std::chrono::seconds(in.ActiveSeconds);
    s.PullURL = pull;
    streams_[name] = s;
  }
  slog::Debug("接收到play的响应", slog::String("resp", Hidden(*resp, pass)));
  co_return true;
}

asio::awaitable<std::expected<int, std::string>> Core::StopPlay(std::string deviceID, std::string token) {
  std::string ctrl;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return std::unexpected(std::string(kErrNoDevice));
    auto ch = it->second.Channel.find(token);
    if (ch == it->second.Channel.end()) co_return std::unexpected(std::string(kErrNoDevice));
    ctrl = ch->second.KeepaliveURL;
  }
  std::string name = deviceID + "_" + token;
  auto resp = co_await request("http://" + ctrl + "/api/ctrl/stop_relay_pull?stream_name=" + Escape(name), "");
  if (!resp) co_return std::unexpected(resp.error());
  {
    std::lock_guard l(mu_);
    if (auto it = devices_.find(deviceID); it != devices_.end())
      if (auto ch = it->second.Channel.find(token); ch != it->second.Channel.end()) ch->second.PlayStatus = false;
    streams_.erase(name);
  }
  co_return 0;
}

bool Core::Living(const std::string& deviceID, const std::string& token) const {
  std::lock_guard l(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return false;
  auto ch = it->second.Channel.find(token);
  return ch != it->second.Channel.end() && ch->second.PlayStatus;
}

std::map<std::string, std::string> Core::GetLiveingStreams() const {
  std::lock_guard l(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, s] : streams_) out[name] = StreamInfoJSON(s);
  return out;
}

void Core::UpdateStreamKeepalive(const UpdateStreamKeepaliveInput& in) {
  std::lock_guard l(mu_);
  for (auto& [name, s] : streams_) {
    if (s.ChannelID != in.StreamName && s.VAZStreamName != in.StreamName) continue;
    auto now = Clock::now();
    s.IdleStartAt = in.IdleStartAt < 1 ? Clock::time_point{} : Clock::time_point{std::chrono::seconds(in.IdleStartAt)};
    s.LastKeepaliveAt = now;
    if (in.PubProtocol.empty()) {
      ++s.Unstable;
    } else {
      bool stale = in.LastUpdatedAt > 0 && now - Clock::time_point{std::chrono::seconds(in.LastUpdatedAt)} > std::chrono::seconds(7);
      s.Unstable = stale ? s.Unstable + 1 : 0;
    }
    return;
  }
  slog::Warn("StreamKeepAlive not exist", slog::String("stream", in.StreamName));
}

asio::awaitable<void> Core::keepAliveVisit(std::string name) {
  auto now = Clock::now();
  auto limit = std::chrono::milliseconds(opt_.maxOfflineMs->load());
  StreamInfo s;
  bool restart = false;
  {
    std::lock_guard l(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) co_return;
    if (it->second.Unstable > 2) {
      auto d = devices_.find(it->second.DeviceID);
      if (d == devices_.end() || !d->second.Status) co_return;
      it->second.Unstable = 0;
      it->second.CreatedAt = it->second.LastKeepaliveAt = now;
      restart = true;
    }
    s = it->second;
  }
  if (restart) {
    StreamNotify n{std::string(kReasonRestartStream), now, s.DeviceID, s.ChannelID, s.T};
    emit([n](OnvifCMSer& e) { e.OnStreamNotify(n); });
    slog::Info("StreamKeepAlive 关闭不稳定的流", slog::String("key", name), slog::String("ChannelID", s.ChannelID),
               slog::String("DeviceID", s.DeviceID), slog::Time("lastUpdateAt", s.LastKeepaliveAt));
    (void)co_await StopPlay(s.DeviceID, s.ChannelID);
    slog::Info("StreamKeepAlive 保活打开不稳定的流", slog::String("key", name), slog::String("channel_id", s.ChannelID),
               slog::String("device_id", s.DeviceID));
    PlayInput again{s.DeviceID, s.ChannelID, s.KeepAliveURL, 0};  // named: see PresetControl
    auto r = co_await Play(again);
    if (!r) slog::Error("StreamKeepAlive Live", slog::Err(r.error()));
    co_return;
  }
  bool idle = s.IdleStartAt != Clock::time_point{} && now - s.IdleStartAt > limit && now > s.ActiveTime;
  bool silent = now - s.LastKeepaliveAt > limit;
  if (!idle && !silent) co_return;
  (void)co_await StopPlay(s.DeviceID, s.ChannelID);
  StreamNotify n{std::string(silent ? kReasonSilent : kReasonIdle), Clock::now(), s.DeviceID, s.ChannelID, s.T};
  emit([n](OnvifCMSer& e) { e.OnStreamNotify(n); });
  slog::Info("StreamKeepAlive 保活关闭流", slog::String("key", name), slog::String("ChannelID", s.ChannelID),
             slog::String("DeviceID", s.DeviceID), slog::Time("IdleStartAt", s.IdleStartAt));
}

asio::awaitable<void> Core::KeepAliveOnce() {
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    for (const auto& [name, s] : streams_) names.push_back(name);
  }
  co_await ForEachBounded(
      std::move(names), opt_.keepAliveParallel, [this](std::string n) { return keepAliveVisit(std::move(n)); },
      "StreamKeepAlive");
}

void Core::MustStreamKeepAlive() { spawn(keepAliveLoop(), "MustStreamKeepAlive"); }

}  // namespace onvifsdk
