// The device core's ONVIF capabilities: each one is the manager's operation of that name, with
// the records and errors converted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "lib/onvifsdk/pkg/onvif/client/replies_json.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/conc/go.h"
#include "pkg/onvifcms/onvifcms.h"

namespace onvifcms {

namespace asio = boost::asio;
using media::asio::awaitable;
using media::Expected;
using media::Result;
using Manager = std::shared_ptr<onvifsdk::Core>;

namespace {

// Plain functions, not coroutines: g++ 12 destroys temporaries made inside a co_await
// expression twice, so the coroutines below keep each operation in a local first.

// A manager coroutine run on the manager's loop; the caller resumes on its own executor.
template <class T>
awaitable<T> OnManager(const Manager& m, awaitable<T> a) {
  // Nothing runs until the caller awaits the result, and an exception from the operation is
  // rethrown there. m is read only before this returns, so the reference need not last any longer.
  return asio::co_spawn(m->executor(), std::move(a), asio::use_awaitable);
}

// Starts the asynchronous operation behind OnBlockingPool: fn runs on a pool thread, then the
// completion handler is posted back to ex with the result.
struct BlockingInit {
  asio::any_io_executor ex;
  template <class Handler>
  void operator()(Handler&& handler, std::function<Result()> fn) const {
    // The completion handler of an awaitable can be moved but not copied. Behind a shared pointer,
    // both closures below can carry it and stay copyable.
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto e = ex;
    conc::PostBlocking([h, e, fn = std::move(fn)] {
      Result r;
      try {
        // An exception here would be on a pool thread, out of the coroutine's reach. Turned into
        // error text, it still lets the waiting coroutine resume.
        r = fn();
      } catch (...) {
        r = std::unexpected(conc::ExceptionText(std::current_exception()));
      }
      // Calling the handler resumes the coroutine on the calling thread, so it is posted to the
      // caller's executor instead of being called on the pool thread.
      asio::post(e, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
  }
};

// A manager call that may block, on the blocking pool instead of the caller's loop.
awaitable<Result> OnBlockingPool(asio::any_io_executor ex, std::function<Result()> fn) {
  // The signature has no error code or exception pointer in front, so co_await hands back the
  // Result as a value and a failure is not thrown.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(BlockingInit{std::move(ex)},
                                                                            asio::use_awaitable, std::move(fn));
}

// A reply record as the JSON text the core hands through.
template <class T>
awaitable<Expected<std::string>> AsJSON(awaitable<std::expected<T, std::string>> op) {
  // op is a parameter taken by value, so it lives in this coroutine's frame until the wait is
  // over. An error text passes through unchanged.
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return onvif::ToJSON(*r).dump();
}

}  // namespace

awaitable<Result> Client::AddNewDevice(const media::Devicer& device) {
  // The pointer form of the cast gives null for another kind of device, which becomes an ordinary
  // error naming the type it got.
  const auto* in = dynamic_cast<const media::OnvifDeviceInput*>(&device);
  if (!in) co_return std::unexpected("onvifcms: AddNewDevice takes an ONVIF device, not \"" + device.GetType() + "\"");
  // The fields are copied before the work moves to the pool, so device is not needed after that.
  // The coroutine starts only when awaited, so the caller must keep device alive until then.
  onvifsdk::DeviceInput d{in->DeviceID, in->DeviceIP, in->Username, in->Password, in->Protocol, in->Event};
  // The address is resolved here, so this may block.
  auto ex = co_await asio::this_coro::executor;
  // The closure has its own reference to the manager, so the manager outlives the call even if the
  // Client goes away meanwhile.
  auto op = OnBlockingPool(ex, [m = core, d = std::move(d)] { return m->AddNewDevice(d); });
  co_return co_await std::move(op);
}

// Called straight on the caller's thread, which waits as long as the core takes. No hosts gives an
// empty list, not an error.
Expected<std::vector<media::DeviceHost>> Client::Discovery() {
  std::vector<media::DeviceHost> out;
  for (auto& h : core->Discovery()) out.push_back({h.Host, h.InterfaceName, h.Exist, h.Num});
  return out;
}

void Client::RefreshDeviceList() { core->RefreshDeviceList(); }

awaitable<Expected<std::string>> Client::GetCapabilities(std::string device) {
  return AsJSON(OnManager(core, core->GetCapabilities(std::move(device))));
}
awaitable<Expected<std::string>> Client::GetDeviceInformation(std::string device) {
  return AsJSON(OnManager(core, core->GetDeviceInformation(std::move(device))));
}
awaitable<Expected<std::string>> Client::GetNetworkInterfaces(std::string device) {
  return AsJSON(OnManager(core, core->GetNetworkInterfaces(std::move(device))));
}

awaitable<Expected<std::string>> Client::RefreshSnapshot(std::string device, std::string channel) {
  auto op = OnManager(core, core->RefreshSnapshot(std::move(device), std::move(channel)));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  // Success carries an empty text, so the caller learns only that the refresh worked.
  co_return std::string();
}

std::map<std::string, std::string> Client::GetLiveingStreams() { return core->GetLiveingStreams(); }
bool Client::Living(const std::string& device, const std::string& channel) { return core->Living(device, channel); }

awaitable<std::pair<bool, Result>> Client::Play(media::PlayInput in, bool) {
  onvifsdk::PlayInput p{in.DeviceID, in.ChannelID, in.KeepAliveURL, static_cast<int>(in.ActiveSeconds)};
  auto op = OnManager(core, core->Play(std::move(p)));
  auto r = co_await std::move(op);
  // The flag and the Result are separate answers: a manager error gives false with the error,
  // while false with an empty Result is the manager's own reply. Check the Result first.
  if (!r) co_return std::pair<bool, Result>{false, std::unexpected(r.error())};
  co_return std::pair<bool, Result>{*r, Result{}};
}

awaitable<std::pair<int64_t, Result>> Client::StopPlay(std::string device, std::string channel) {
  auto op = OnManager(core, core->StopPlay(std::move(device), std::move(channel)));
  auto r = co_await std::move(op);
  // The 0 here is only a filler beside the error; a 0 with an empty Result came from the manager.
  if (!r) co_return std::pair<int64_t, Result>{0, std::unexpected(r.error())};
  co_return std::pair<int64_t, Result>{*r, Result{}};
}

// Runs directly on the caller's thread, with no hop to the manager's loop. in is a copy of its
// own, so its strings can be moved out.
void Client::UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) {
  onvifsdk::UpdateStreamKeepaliveInput u;
  u.StreamName = std::move(in.StreamName);
  u.SubCount = static_cast<int>(in.SubCount);
  u.LastUpdatedAt = in.LastUpdatedAt;
  u.IdleStartAt = in.IdleStartAt;
  u.ServerAddr = std::move(in.ServerAddr);
  u.PubProtocol = std::move(in.PubProtocol);
  core->UpdateStreamKeepalive(u);
}

awaitable<Result> Client::DeleteDevice(std::string device) {
  // Waits for the device's relays to stop.
  auto ex = co_await asio::this_coro::executor;
  auto op = OnBlockingPool(ex, [m = core, id = std::move(device)] {
    m->DeleteDevice(id);
    // Reports success unless DeleteDevice throws, in which case BlockingInit turns the exception
    // into the error.
    return Result{};
  });
  co_return co_await std::move(op);
}

// The manager's result type is already the one returned here, so its awaitable is passed on
// without a coroutine in between.
awaitable<Result> Client::PTZControll(std::string device, std::string channel, std::string command, int speed) {
  return OnManager(core, core->PTZControll(std::move(device), std::move(channel), std::move(command), speed));
}
awaitable<Result> Client::PTZStopControll(std::string device, std::string channel) {
  return OnManager(core, core->PTZStopControll(std::move(device), std::move(channel)));
}

awaitable<Expected<std::string>> Client::PresetControl(media::PresetControlInput in) {
  onvifsdk::PresetControlInput p{in.DeviceID, in.ChannelID, in.Cmd, in.Name, in.Preset};
  return OnManager(core, core->PresetControl(std::move(p)));
}

awaitable<Expected<std::vector<media::PresetQueryOutput>>> Client::PresetQuery(std::string device,
                                                                              std::string channel) {
  auto op = OnManager(core, core->PresetQuery(std::move(device), std::move(channel)));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  std::vector<media::PresetQueryOutput> out;
  out.reserve(r->size());
  // The position is filled in order as pan, tilt and zoom. A query that finds no presets gives an
  // empty list, which differs from the error returned above.
  for (auto& p : *r) out.push_back({p.Token, p.Name, {p.PanX, p.TiltY, p.ZoomX}});
  co_return out;
}

awaitable<Result> Client::RefreshCatalog(std::string device) {
  return OnManager(core, core->RefreshCatalog(std::move(device)));
}

}  // namespace onvifcms
