// The pull bridge's device table, status checks, play and stop on the stream server, the
// stream server's reports and the keep-alive that stops streams nobody watches.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "lib/onvifsdk/pkg/onvif/client/device.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "pkg/pullcms/pullcms.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace pullcms {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kErrNotFound = "device not found";
const std::string kErrNotOnline = "device not online";
const std::string kErrAssert = "设备类型断言失败，检查编程逻辑";
const std::string kReasonAuthOK = "鉴权通过";
const std::string kReasonAuthFailed = "鉴权未通过(用户名/密码错误)";
const std::string kReasonEmptyKeepAlive = "检测到空的保活地址";
const std::string kReasonStopFailed = "流重启，发生意外";
const std::string kReasonIdle = "流断开，超过最大无人观看时间";

// The bridge's one client of the stream server's control API: 5 s per exchange.
base::HttpClient& BridgeClient() {
  static base::HttpClient* c = [] {
    base::HttpClientSettings s;
    s.connectTimeout = std::chrono::seconds(30);
    s.requestTimeout = std::chrono::seconds(5);
    s.keepAlivePeriod = std::chrono::seconds(30);
    s.maxIdleConns = 20;
    s.maxIdleConnsPerHost = 20;
    s.maxConnsPerHost = 100;
    s.idleConnTimeout = std::chrono::seconds(30);
    s.maxResponseBytes = 1u << 20;
    return new base::HttpClient(s);
  }();
  return *c;
}

// Query values: everything but the unreserved characters percent-encoded.
std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// A lock that waits without holding a thread: a one-slot channel whose slot is the lock.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  asio::awaitable<void> Lock() { co_await slot_.async_send(boost::system::error_code{}, kTuple); }
  void Unlock() { slot_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

namespace {

struct Unlocker {
  AsyncLock* l;
  ~Unlocker() { l->Unlock(); }
};

}  // namespace

Device::Device(std::string url, asio::any_io_executor ex)
    : PullURL(std::move(url)), opLock(std::make_shared<AsyncLock>(std::move(ex))) {}

struct Core::Loops {
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer statusTimer, keepAliveTimer;
  std::atomic<bool> closing{false};
  explicit Loops(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), statusTimer(strand), keepAliveTimer(strand) {}
};

namespace {

using PassFn = asio::awaitable<void> (Core::*)();

// first, then `every` after each pass ended; the pass runs only while the bridge lives.
asio::awaitable<void> Periodic(std::weak_ptr<Core> weak, std::shared_ptr<Core::Loops> loops, asio::steady_timer* timer,
                               std::chrono::milliseconds first, std::chrono::milliseconds every, PassFn pass) {
  auto wait = first;
  while (!loops->closing) {
    timer->expires_after(wait);
    co_await timer->async_wait(kTuple);
    if (loops->closing) break;
    auto self = weak.lock();
    if (!self) break;
    co_await ((*self).*pass)();
    wait = every;
  }
}

}  // namespace

Core::Core(Options opt) : opt_(std::move(opt)) {
  if (!opt_.maxKeepaliveMs) opt_.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(60000);
  event_ = opt_.event ? opt_.event : std::make_shared<PullNotify>(opt_.statusCh, opt_.logsCh);
  loops_ = std::make_shared<Loops>(opt_.executor);
}

std::shared_ptr<Core> Core::NewCore(Options opt) {
  std::shared_ptr<Core> c(new Core(std::move(opt)));
  if (c->opt_.startTasks) {
    c->CheckStatus();
    c->MustStreamKeepAlive();
  }
  return c;
}

namespace {

void SpawnPeriodic(std::shared_ptr<Core> c, std::shared_ptr<Core::Loops> loops, asio::steady_timer* t,
                   std::chrono::milliseconds first, std::chrono::milliseconds every, PassFn pass, const char* name) {
  asio::co_spawn(loops->strand, Periodic(c, loops, t, first, every, pass), [name](std::exception_ptr e) {
    if (e) slog::Error("PANIC", slog::String("task", name), slog::Err(conc::ExceptionText(e)));
  });
}

}  // namespace

void Core::CheckStatus() {
  SpawnPeriodic(shared_from_this(), loops_, &loops_->statusTimer, opt_.statusFirst, opt_.statusEvery,
                &Core::CheckStatusOnce, "CheckStatus");
}

void Core::MustStreamKeepAlive() {
  SpawnPeriodic(shared_from_this(), loops_, &loops_->keepAliveTimer, opt_.keepAliveFirst, opt_.keepAliveEvery,
                &Core::KeepAliveOnce, "MustStreamKeepAlive");
}

std::shared_ptr<Core> NewCore(Options opt) { return Core::NewCore(std::move(opt)); }

Core::~Core() { Close(); }

void Core::Close() {
  if (loops_->closing.exchange(true)) return;
  asio::post(loops_->strand, [l = loops_] {
    l->statusTimer.cancel();
    l->keepAliveTimer.cancel();
  });
}

asio::awaitable<std::expected<std::string, std::string>> Core::request(std::string url, std::string body) {
  auto& http = opt_.http ? *opt_.http : BridgeClient();
  auto r = co_await onvif::HttpDo(http, base::HttpMethodPost, std::move(url), {}, std::move(body));
  if (r.err) co_return std::unexpected(r.err.Text());
  co_return std::string(r.body.begin(), r.body.end());
}

asio::awaitable<media::Result> Core::AddNewDevice(const media::Devicer& device) {
  const auto* in = dynamic_cast<const media::PullInput*>(&device);
  if (!in) co_return std::unexpected(kErrAssert);
  std::string id = in->DeviceId, url = in->PullURL, event = in->Event;
  std::string reason;
  if (event == media::kEventAdd) {
    reason = "设备被添加";
  } else if (event == media::kEventEdit) {
    auto [old, ok] = devices_.Load(id);
    if (ok && old->PullURL != url) reason = "设备信息被修改";
  } else if (event == media::kEventServerRestart) {
    reason = "服务重启";
  }
  if (!reason.empty()) {
    media::DeviceStatus st{id, "", false, reason, now(), ""};
    co_await notifyStatus(std::move(st));
  }
  auto d = std::make_shared<Device>(url, opt_.executor);
  devices_.Store(id, d);
  // The start-up hand-over of every stored device must not wait on each source in turn (one
  // that never answers holds it for both probe limits): the status poll's first pass probes
  // them all, many at once, a few seconds after start.
  if (event == media::kEventServerRestart) co_return media::Result{};
  co_await CheckDeviceStatus(id, d);
  co_await CheckChannelStatus(id, d);
  co_return media::Result{};
}

asio::awaitable<media::Result> Core::DeleteDevice(std::string device) {
  auto [d, found] = devices_.Load(device);
  if (!found) co_return media::Result{};
  co_await d->opLock->Lock();
  Unlocker unlock{d->opLock.get()};
  devices_.CompareAndDelete(device, d);
  std::vector<std::pair<std::string, std::shared_ptr<Stream>>> mine;
  streams_.Range([&](const std::string& key, const std::shared_ptr<Stream>& s) {
    if (s->DeviceID == device) mine.emplace_back(key, s);
    return true;
  });
  for (auto& [key, s] : mine) {
    streams_.CompareAndDelete(key, s);
    if (s->KeepAliveURL.empty()) continue;
    // The relay would otherwise run on without its device; its stop is best effort.
    std::string name = s->DeviceID + "_" + s->ChannelID;
    auto resp = co_await request("http://" + s->KeepAliveURL + "/api/ctrl/stop_relay_pull?stream_name=" + Escape(name), "");
    if (!resp) slog::Warn("PULL CMS:DeleteDevice: stop relay", slog::Err(resp.error()), slog::String("stream", name));
  }
  co_return media::Result{};
}

asio::awaitable<bool> Core::CheckDeviceStatus(std::string id, std::shared_ptr<Device> d) {
  auto r = co_await GetSourceStatus(d->PullURL);
  if (!r) slog::Debug("GetOptionsStatus", slog::Err(r.error()));
  bool online = r && *r, changed = false;
  {
    std::lock_guard l(d->mu);
    if (d->Status != online) {
      d->Status = online;
      changed = true;
    }
  }
  if (changed) {
    media::DeviceStatus st{id, "", online, online ? "设备上线" : "设备离线", now(), ""};
    co_await notifyStatus(std::move(st));
  }
  std::lock_guard l(d->mu);
  co_return d->Status;
}

asio::awaitable<bool> Core::CheckChannelStatus(std::string id, std::shared_ptr<Device> d) {
  bool ok = false, report = false;
  if (SpeaksRTSP(d->PullURL)) {
    auto r = co_await GetDescribeStatus(d->PullURL);
    if (!r) slog::Debug("GetDescribeStatus", slog::Err(r.error()));
    ok = r && *r;
  } else {
    // Other protocols carry no credentials to check apart: a source that answered is reachable.
    std::lock_guard l(d->mu);
    ok = d->Status;
  }
  {
    std::lock_guard l(d->mu);
    if (d->Status && (ok != d->StreamStatus || !d->Authenticated)) {
      d->Authenticated = true;
      d->StreamStatus = ok;
      report = true;
    }
  }
  if (report) {
    const std::string& reason = ok ? kReasonAuthOK : kReasonAuthFailed;
    media::DeviceStatus channel{id, id + "_01", ok, reason, now(), ""};
    co_await notifyStatus(std::move(channel));
    media::DeviceStatus device{id, "", true, reason, now(), ""};
    co_await notifyStatus(std::move(device));
  }
  std::lock_guard l(d->mu);
  co_return d->StreamStatus;
}

asio::awaitable<void> Core::CheckStatusOnce() {
  std::vector<std::string> ids;
  devices_.Range([&](const std::string& id, const std::shared_ptr<Device>&) {
    ids.push_back(id);
    return true;
  });
  auto ex = opt_.executor;
  co_await asio::co_spawn(
      ex,
      ForEachBounded(
          std::move(ids), opt_.probeParallel,
          [this](std::string id) -> asio::awaitable<void> { return visitDevice(std::move(id)); }, "CheckStatus"),
      asio::use_awaitable);
}

asio::awaitable<void> Core::visitDevice(std::string id) {
  auto [d, ok] = devices_.Load(id);
  if (!ok) co_return;
  if (co_await CheckDeviceStatus(id, d)) co_await CheckChannelStatus(id, d);
}

asio::awaitable<std::pair<bool, media::Result>> Core::Play(media::PlayInput in, bool) {
  auto [d, found] = devices_.Load(in.DeviceID);
  if (!found) {
    slog::Debug("PULL CMS:Play: device not found", slog::String("DeviceID", in.DeviceID),
                slog::Int("DeviceLen", devices_.Len()));
    co_return std::pair{false, media::Result(std::unexpected(kErrNotFound))};
  }
  co_await d->opLock->Lock();
  Unlocker unlock{d->opLock.get()};
  bool online, reachable;
  {
    std::lock_guard l(d->mu);
    online = d->Status;
    reachable = d->StreamStatus;
  }
  if (!online) co_return std::pair{false, media::Result(std::unexpected(kErrNotOnline))};
  if (!reachable) co_return std::pair{false, media::Result(std::unexpected(kReasonAuthFailed))};
  auto t = now();
  auto s = std::make_shared<Stream>();
  s->DeviceID = in.DeviceID;
  s->ChannelID = in.ChannelID;
  s->StreamName = s->VAZStreamName = in.VAZStreamID;
  s->KeepAliveURL = in.KeepAliveURL;
  s->PullURL = in.PULLURL;
  s->ActiveTime = t + std::chrono::seconds(in.ActiveSeconds);
  s->LastUpdatedAt = s->CreatedAt = s->LastKeepaliveAt = t;
  if (auto [old, loaded] = streams_.LoadOrStore(in.VAZStreamID, s); loaded) {
    slog::Debug("PULL:Play", slog::String("msg", "流存在说明已经在拉流"), slog::String("StreamID", in.VAZStreamID));
    co_return std::pair{false, media::Result{}};
  }
  nlohmann::ordered_json body = {
      {"url", in.PULLURL},
      {"stream_name", in.VAZStreamID},
      {"pull_timeout_ms", 10000},
      {"pull_retry_num", -1},
      {"auto_stop_pull_after_no_out_ms", -1},
      {"rtsp_mode", 0},
      {"debug_dump_packet", ""},
      {"cms_url", opt_.cmsURL},
  };
  auto resp = co_await request("http://" + in.KeepAliveURL + "/api/ctrl/start_relay_pull", body.dump());
  if (!resp) {
    // The stream stays: a relay the stream server did start is still stopped by the keep-alive.
    slog::Debug("PULL:Play:请求流媒体失败", slog::Err(resp.error()));
    co_return std::pair{false, media::Result(std::unexpected(resp.error()))};
  }
  slog::Debug("接收到play的响应", slog::String("resp", *resp));
  co_return std::pair{true, media::Result{}};
}

asio::awaitable<std::pair<int64_t, media::Result>> Core::StopPlay(std::string device, std::string channel) {
  auto [d, found] = devices_.Load(device);
  if (!found) {
    slog::Debug("PULL CMS:StopPlay: device not found", slog::String("DeviceID", device),
                slog::Int("DeviceLen", devices_.Len()));
    co_return std::pair{int64_t{0}, media::Result(std::unexpected(kErrNotFound))};
  }
  co_await d->opLock->Lock();
  Unlocker unlock{d->opLock.get()};
  std::string key = device + "_" + channel;
  auto [s, ok] = streams_.Load(key);
  if (!ok) {
    slog::Debug("PULL CMS:StopPlay", slog::Err(kErrLiverNotFound), slog::String("StreamID", key),
                slog::Int("StreamLen", streams_.Len()));
    co_return std::pair{int64_t{0}, media::Result(std::unexpected(kErrLiverNotFound))};
  }
  auto resp = co_await request("http://" + s->KeepAliveURL + "/api/ctrl/stop_relay_pull?stream_name=" + Escape(key), "");
  if (!resp) co_return std::pair{int64_t{0}, media::Result(std::unexpected(resp.error()))};
  streams_.CompareAndDelete(key, s);
  co_return std::pair{int64_t{0}, media::Result{}};
}

bool Core::Living(const std::string& device, const std::string& channel) {
  return streams_.Load(device + "_" + channel).second;
}

std::map<std::string, std::string> Core::GetLiveingStreams() {
  std::map<std::string, std::string> out;
  streams_.Range([&](const std::string& key, const std::shared_ptr<Stream>& s) {
    out[key] = s->JSON();
    return true;
  });
  return out;
}

void Core::UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) {
  auto t = now();
  auto refresh = [&](const std::shared_ptr<Stream>& s) {
    {
      std::lock_guard l(s->mu);
      s->IdleStartAt = in.IdleStartAt < 1 ? Time{} : Time{std::chrono::seconds(in.IdleStartAt)};
      s->LastKeepaliveAt = t;
    }
    if (slog::Default().Enabled(slog::Level::kDebug))
      slog::Debug("pull_cms:UpdateStreamKeepalive", slog::Json("stream", s->JSON()));
  };
  // Streams are kept under their stream name: a report finds its own at once, so a pass of
  // reports over every stream stays linear. Only a name that is no key walks the table.
  if (auto [s, ok] = streams_.Load(in.StreamName); ok && s->StreamName == in.StreamName) {
    refresh(s);
    return;
  }
  bool matched = false;
  streams_.Range([&](const std::string&, const std::shared_ptr<Stream>& s) {
    if (s->ChannelID != in.StreamName && s->StreamName != in.StreamName) return true;
    refresh(s);
    matched = true;
    return false;
  });
  if (!matched) slog::Warn("StreamKeepAlive not exist", slog::String("stream", in.StreamName));
}

// Callers pass a named value, never a braced temporary inside co_await: g++ 12 destroys such a
// temporary twice.
asio::awaitable<void> Core::notifyStatus(media::DeviceStatus s) { co_await event_->OnStatusNotify(std::move(s)); }

asio::awaitable<void> Core::streamEvent(const Stream& s, std::string_view reason) {
  StreamNotify e{std::string(reason), now(), s.DeviceID, s.ChannelID, 0};
  co_await event_->OnStreamNotify(std::move(e));
}

asio::awaitable<void> Core::KeepAliveOnce() {
  std::vector<std::string> keys;
  streams_.Range([&](const std::string& key, const std::shared_ptr<Stream>&) {
    keys.push_back(key);
    return true;
  });
  co_await asio::co_spawn(
      opt_.executor,
      ForEachBounded(
          std::move(keys), opt_.keepAliveParallel,
          [this](std::string key) -> asio::awaitable<void> { return keepAliveVisit(std::move(key)); },
          "MustStreamKeepAlive"),
      asio::use_awaitable);
}

asio::awaitable<void> Core::keepAliveVisit(std::string key) {
  auto [s, ok] = streams_.Load(key);
  if (!ok) co_return;
  auto limit = std::chrono::milliseconds(opt_.maxKeepaliveMs->load());
  auto t = now();
  Time idle, last;
  {
    std::lock_guard l(s->mu);
    idle = s->IdleStartAt;
    last = s->LastKeepaliveAt;
  }
  bool unwatched = idle != Time{} && t - idle > limit && t > s->ActiveTime;
  bool silent = t - last > limit;
  if (!unwatched && !silent) co_return;
  if (s->KeepAliveURL.empty()) {
    streams_.CompareAndDelete(key, s);
    co_await streamEvent(*s, kReasonEmptyKeepAlive);
  }
  slog::Debug("Pull_cms:StreamKeepAlive:触发保活关闭", slog::Duration("maxOfflineDuration", limit),
              slog::Json("stream", s->JSON()));
  std::string name = s->DeviceID + "_" + s->ChannelID;
  std::expected<std::string, std::string> resp = std::unexpected(std::string("empty keep-alive address"));
  if (!s->KeepAliveURL.empty())
    resp = co_await request("http://" + s->KeepAliveURL + "/api/ctrl/stop_relay_pull?stream_name=" + Escape(name), "");
  if (!resp) {
    co_await streamEvent(*s, kReasonStopFailed);
    slog::Error("流保活失败", slog::Err(resp.error()), slog::String("详情", "程序逻辑错误需要研发人员解决"),
                slog::String("reqURL", s->KeepAliveURL));
  } else {
    streams_.CompareAndDelete(key, s);
  }
  co_await streamEvent(*s, kReasonIdle);
  if (resp && name != key) streams_.Delete(name);
}

}  // namespace pullcms
