#include "lib/onvifsdk/core/core.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>

#include "lib/onvifsdk/pkg/onvif/client/discovery.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"

namespace onvifsdk {

namespace asio = boost::asio;

struct Core::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread th;
  std::unique_ptr<asio::steady_timer> pollTimer, kaTimer;
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // spawned coroutines not yet ended
  Impl() : th([this] { io.run(); }) {}
};

namespace {

// host:port resolves as a TCP address; a missing port fails.
bool ResolveTCP(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
}

}  // namespace

std::string defaultAddr(const std::string& addr) {
  bool bracketed = !addr.empty() && addr.front() == '[';
  bool hasPort = bracketed ? addr.find("]:") != std::string::npos : addr.find(':') != std::string::npos;
  return hasPort ? addr : addr + ":80";
}

Core::Core(std::shared_ptr<OnvifCMSer> event, CoreOptions opt)
    : event_(std::move(event)), opt_(std::move(opt)), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<Core> Core::NewCore(std::shared_ptr<OnvifCMSer> event, CoreOptions opt) {
  std::shared_ptr<Core> c(new Core(std::move(event), std::move(opt)));
  if (c->opt_.startPoll) c->spawn(c->pollLoop(), "CheckStatus");
  c->RefreshDeviceList();
  return c;
}

Core::~Core() { Close(); }

void Core::Close() {
  if (impl_->closing.exchange(true)) return;
  asio::post(impl_->io, [this] {
    if (impl_->pollTimer) impl_->pollTimer->cancel();
    if (impl_->kaTimer) impl_->kaTimer->cancel();
  });
  {
    // Work in flight ends within its HTTP limits; the loop must outlive the replies it awaits.
    std::unique_lock l(impl_->mu);
    impl_->cv.wait_for(l, std::chrono::seconds(60), [this] { return impl_->active == 0; });
  }
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

asio::any_io_executor Core::executor() const { return impl_->io.get_executor(); }

void Core::spawn(asio::awaitable<void> a, const char* name) {
  {
    std::lock_guard l(impl_->mu);
    ++impl_->active;
  }
  asio::co_spawn(impl_->io, std::move(a), [this, name](std::exception_ptr e) {
    if (e) slog::Error("PANIC", slog::String("task", name), slog::Err(conc::ExceptionText(e)));
    std::lock_guard l(impl_->mu);
    if (--impl_->active == 0) impl_->cv.notify_all();
  });
}

void Core::emit(std::function<void(OnvifCMSer&)> ev) {
  if (!event_) return;
  std::lock_guard l(evMu_);
  events_.push_back(std::move(ev));
  if (draining_) return;
  draining_ = true;
  std::weak_ptr<Core> weak = weak_from_this();
  auto receiver = event_;
  conc::PostBlocking([weak, receiver] {
    while (true) {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(OnvifCMSer&)> next;
      {
        std::lock_guard l(self->evMu_);
        if (self->events_.empty()) {
          self->draining_ = false;
          return;
        }
        next = std::move(self->events_.front());
        self->events_.pop_front();
      }
      self.reset();
      try {
        next(*receiver);
      } catch (const std::exception& e) {
        slog::Error("PANIC", slog::String("task", "OnvifEvent"), slog::Err(e.what()));
      }
    }
  });
}

DeviceView Core::view(const DeviceInfo& d) const {
  DeviceView v{d.DeviceID, d.IP, d.UserName, d.Protocol, d.Status, d.AuthFailed, {}};
  for (const auto& [token, ch] : d.Channel)
    v.Channels.push_back({ch.ID, ch.DeviceID, ch.Profile.Name, token, ch.Status});
  return v;
}

std::vector<DeviceView> Core::Devices() const {
  std::lock_guard l(mu_);
  std::vector<DeviceView> out;
  for (const auto& [id, d] : devices_) out.push_back(view(d));
  return out;
}

std::optional<DeviceView> Core::Device(const std::string& deviceID) const {
  std::lock_guard l(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return std::nullopt;
  return view(it->second);
}

std::expected<void, std::string> Core::AddNewDevice(const DeviceInput& in) {
  std::string ip = in.DeviceIP;
  if (!ResolveTCP(ip)) {
    ip = defaultAddr(ip);
    if (!ResolveTCP(ip)) return std::unexpected(std::string(kErrBadAddr));
  }
  {
    std::lock_guard l(mu_);
    if (!devices_.count(in.DeviceID)) ++ipTag_[ip];
    DeviceInfo d;
    d.DeviceID = in.DeviceID;
    d.IP = ip;
    d.UserName = in.Username;
    d.Password = in.Password;
    d.Protocol = in.Protocol;
    d.generation = nextGeneration_++;
    devices_[in.DeviceID] = std::move(d);
  }
  std::string reason = in.Event == "Add" ? std::string(kReasonAdded)
                       : in.Event == "ServerRestart" ? std::string(kReasonRestart)
                                                     : std::string();
  // The add's own event goes first: the catalog task's events follow it.
  emit([st = DeviceStatus{in.DeviceID, "", false, reason, Clock::now(), ip}](OnvifCMSer& r) { r.OnStatusNotify(st); });
  spawn(catalogTask(in.DeviceID), "RefreshCatalog");
  return {};
}

void Core::DeleteDevice(const std::string& deviceID) {
  std::vector<std::string> playing;
  {
    std::lock_guard l(mu_);
    if (!devices_.count(deviceID)) return;
    for (const auto& [name, s] : streams_)
      if (s.DeviceID == deviceID) playing.push_back(s.ChannelID);
  }
  // The relays are stopped before the device goes (the stop needs its channel records).
  for (const auto& ch : playing)
    Sync([](Core* c, std::string id, std::string tok) -> asio::awaitable<int> {
      (void)co_await c->StopPlay(id, tok);
      co_return 0;
    }(this, deviceID, ch));
  std::lock_guard l(mu_);
  for (const auto& ch : playing) streams_.erase(deviceID + "_" + ch);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return;
  auto tag = ipTag_.find(it->second.IP);
  if (tag == ipTag_.end())
    slog::Info("IPTag 不存在，可能存在bug或错误调用，注意排查");
  else if (--tag->second <= 0)
    ipTag_.erase(tag);
  devices_.erase(it);
}

asio::awaitable<onvif::Result<onvif::Device>> Core::getDev(std::string deviceID) {
  onvif::DeviceParams p;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return std::unexpected(onvif::Error{std::string(kErrNoDevice)});
    p = {it->second.IP, it->second.UserName, it->second.Password, opt_.http};
  }
  co_return co_await onvif::Device::NewDevice(std::move(p));
}

asio::awaitable<std::expected<void, std::string>> Core::RefreshCatalog(std::string deviceID) {
  {
    std::lock_guard l(mu_);
    if (!devices_.count(deviceID)) co_return std::unexpected(std::string(kErrOffline));
  }
  auto dev = co_await getDev(deviceID);
  // No co_await inside ?: (g++ 12 frees the temporaries twice).
  onvif::Result<std::vector<onvif::Profile>> profiles = std::unexpected(onvif::Error{});
  if (dev)
    profiles = co_await onvif::sdkmedia::Call_GetProfiles(*dev);
  else
    profiles = std::unexpected(dev.error());
  if (!profiles) {
    if (profiles.error().unauthorized) {
      std::lock_guard l(mu_);
      if (auto it = devices_.find(deviceID); it != devices_.end()) it->second.AuthFailed = true;
    }
    co_return std::unexpected(profiles.error().text);
  }
  std::vector<ChannelStatus> list;
  std::vector<std::string> tokens;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return std::unexpected(std::string(kErrOffline));
    it->second.AuthFailed = false;
    for (const auto& p : *profiles) {
      list.push_back({p.Token, deviceID, p.Name, p.Token, true});
      ChannelInfo ch;
      ch.Profile = p;
      it->second.Channel[p.Token] = std::move(ch);
      tokens.push_back(p.Token);
    }
  }
  if (!opt_.snapshotDir.empty())
    for (const auto& t : tokens) spawn([](Core* c, std::string id, std::string tok) -> asio::awaitable<void> {
        auto r = co_await c->RefreshSnapshot(id, tok);
        if (!r) slog::Error("RefreshSnapshot", slog::String("device_id", id), slog::Err(r.error()));
      }(this, deviceID, t), "RefreshSnapshot");
  emit([list = std::move(list)](OnvifCMSer& r) { r.OnChannelNotify(list); });
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Core::catalogTask(std::string deviceID) {
  auto r = co_await RefreshCatalog(deviceID);
  DeviceStatus st{deviceID, "", false, "", Clock::now(), ""};
  bool auth = false;
  {
    std::lock_guard l(mu_);
    if (auto it = devices_.find(deviceID); it != devices_.end()) {
      st.IsOnline = it->second.Status;
      st.Addr = it->second.IP;
      auth = it->second.AuthFailed;
    }
  }
  if (!r) {
    auto failed = st;
    failed.Reason = auth ? std::string(kReasonAuth) : std::string();
    emit([failed](OnvifCMSer& e) { e.OnStatusNotify(failed); });
    slog::Error("AddNewDevice RefreshCatalog", slog::Err(r.error()));
  }
  st.Reason = std::string(kReasonAdded);
  emit([st](OnvifCMSer& e) { e.OnStatusNotify(st); });
}

asio::awaitable<std::expected<onvif::DeviceInformation, std::string>> Core::GetDeviceInformation(std::string deviceID) {
  return onDevice(std::move(deviceID), onvif::sdkdevice::Call_GetDeviceInformation);
}

asio::awaitable<std::expected<onvif::Capabilities, std::string>> Core::GetCapabilities(std::string deviceID) {
  return onDevice(std::move(deviceID), onvif::sdkdevice::Call_GetCapabilities, std::string("All"));
}

asio::awaitable<std::expected<onvif::NetworkInterface, std::string>> Core::GetNetworkInterfaces(std::string deviceID) {
  return onDevice(std::move(deviceID), onvif::sdkdevice::Call_GetNetworkInterfaces);
}

asio::awaitable<std::expected<onvif::StorageConfiguration, std::string>> Core::GetStorageConfigurations(
    std::string deviceID) {
  return onDevice(std::move(deviceID), onvif::sdkdevice::Call_GetStorageConfigurations);
}

asio::awaitable<std::expected<onvif::SystemDateTime, std::string>> Core::GetSystemDateAndTime(std::string deviceID) {
  return onDevice(std::move(deviceID), onvif::sdkdevice::Call_GetSystemDateAndTime);
}

asio::awaitable<void> Core::visit(std::string deviceID) {
  std::string addr, user;
  uint64_t gen = 0;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return;
    addr = it->second.IP;
    user = it->second.UserName;
    gen = it->second.generation;
  }
  auto dev = co_await getDev(deviceID);
  onvif::Result<onvif::DeviceInformation> info = std::unexpected(onvif::Error{});
  if (dev)
    info = co_await onvif::sdkdevice::Call_GetDeviceInformation(*dev);
  else
    info = std::unexpected(dev.error());
  bool online = info.has_value();
  bool auth = !online && info.error().unauthorized;
  if (!online)
    slog::Debug("GetDeviceInformation", slog::String("Xaddr", addr), slog::String("Username", user),
                slog::Err(info.error().text));
  bool statusChanged = false, changed = false;
  std::vector<ChannelStatus> channels;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end() || it->second.generation != gen) co_return;  // removed or re-added meanwhile
    auto& d = it->second;
    statusChanged = d.Status != online;
    changed = statusChanged || d.AuthFailed != auth;
    d.Status = online;
    d.AuthFailed = auth;
    if (statusChanged)
      for (auto& [token, ch] : d.Channel) {
        ch.ID = token;
        ch.DeviceID = deviceID;
        ch.Status = online;
        channels.push_back({token, deviceID, ch.Profile.Name, token, online});
      }
  }
  if (!changed) co_return;
  DeviceStatus st{deviceID, "", online, auth ? std::string(kReasonAuth) : std::string(), Clock::now(), addr};
  emit([st](OnvifCMSer& e) { e.OnStatusNotify(st); });
  if (statusChanged) emit([channels = std::move(channels)](OnvifCMSer& e) { e.OnChannelNotify(channels); });
}

asio::awaitable<void> ForEachBounded(std::vector<std::string> items, size_t width,
                                     std::function<asio::awaitable<void>(std::string)> fn, const char* name) {
  struct Pass {
    std::vector<std::string> items;
    std::function<asio::awaitable<void>(std::string)> fn;
    size_t next = 0, running = 0;
    asio::steady_timer done;
    explicit Pass(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  };
  auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<Pass>(ex);
  pass->items = std::move(items);
  pass->fn = std::move(fn);
  size_t workers = std::min(std::max<size_t>(width, 1), pass->items.size());
  if (workers == 0) co_return;
  pass->running = workers;
  // Workers take the next item as they finish one: a slow item holds up only its worker.
  for (size_t i = 0; i < workers; ++i)
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Pass> p) -> asio::awaitable<void> {
          while (p->next < p->items.size()) co_await p->fn(p->items[p->next++]);
        }(pass),
        [pass, name](std::exception_ptr e) {
          if (e) slog::Error("PANIC", slog::String("task", name), slog::Err(conc::ExceptionText(e)));
          if (--pass->running == 0) pass->done.cancel();
        });
  co_await pass->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Core::PollOnce() {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, d] : devices_) ids.push_back(id);
  }
  co_await ForEachBounded(
      std::move(ids), opt_.pollParallel, [this](std::string id) { return visit(std::move(id)); }, "CheckStatus");
}

asio::awaitable<void> Core::pollLoop() {
  auto ex = co_await asio::this_coro::executor;
  impl_->pollTimer = std::make_unique<asio::steady_timer>(ex);
  while (!impl_->closing) {
    impl_->pollTimer->expires_after(opt_.pollInterval);
    auto [ec] = co_await impl_->pollTimer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (impl_->closing) break;
    co_await PollOnce();
  }
}

void Core::RefreshDeviceList() {
  if (opt_.discovery) spawn(refreshDeviceList(), "RefreshDeviceList");
}

asio::awaitable<void> Core::refreshDeviceList() {
  auto names = onvif::GetAvailableInterFaceName();
  for (const auto& name : names) {
    onvif::ProbeOptions po;
    po.sameSubnetOnly = opt_.discoverySameSubnetOnly;
    po.http = opt_.http;
    auto found = co_await onvif::GetAvailableDevicesAtSpecificEthernetInterface(name, po);
    if (!found) {
      slog::Error("GetAvailableDevicesAtSpecificEthernetInterface", slog::Err(found.error()));
      continue;
    }
    for (const auto& d : *found) {
      std::string endpoint = d.GetEndpoint("device");  // the parsed view points into it
      auto u = boost::urls::parse_uri(endpoint);
      if (!u) {
        slog::Error("url.Parse", slog::Err(u.error().message()));
        continue;
      }
      std::string host = defaultAddr(std::string(u->encoded_host_and_port()));
      std::lock_guard l(mu_);
      ipInfo_[host] = name;
    }
  }
}

std::vector<DeviceHost> Core::Discovery() const {
  std::vector<DeviceHost> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [host, iface] : ipInfo_) {
      auto tag = ipTag_.find(host);
      out.push_back({host, iface, tag != ipTag_.end(), tag != ipTag_.end() ? tag->second : 0});
    }
  }
  SortByDeviceHosts(out);
  return out;
}

std::string versionToStr(const std::string& host) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (auto dash = part.find('-'); dash != std::string::npos) part = part.substr(0, dash);
    if (part.size() < 3) part.insert(0, 3 - part.size(), '0');
    out += part;
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

void SortByDeviceHosts(std::vector<DeviceHost>& hosts) {
  // Keys of different lengths are ordered by length first, so the order is always consistent.
  std::sort(hosts.begin(), hosts.end(), [](const DeviceHost& a, const DeviceHost& b) {
    auto ka = versionToStr(a.Host), kb = versionToStr(b.Host);
    if (ka.size() != kb.size()) return ka.size() < kb.size();
    return ka < kb;
  });
}

asio::awaitable<void> Core::keepAliveLoop() {
  auto ex = co_await asio::this_coro::executor;
  impl_->kaTimer = std::make_unique<asio::steady_timer>(ex);
  auto wait = opt_.keepAliveDelay;
  while (!impl_->closing) {
    impl_->kaTimer->expires_after(wait);
    auto [ec] = co_await impl_->kaTimer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (impl_->closing) break;
    co_await KeepAliveOnce();
    wait = opt_.keepAliveInterval;
  }
}

}  // namespace onvifsdk
