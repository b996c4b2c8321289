// The bridge's notifier on the device core's queues, the stream record's JSON form and the
// bounded parallel walk that the status and keep-alive passes share.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "pkg/pullcms/pullcms.h"

namespace pullcms {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kRetryEvery{20};

// TrySend, retried while the queue stays full, for up to `wait`; false when it never took it.
template <class Q, class T>
asio::awaitable<bool> SendWithin(Q& q, T item, std::chrono::milliseconds wait) {
  if (q.TrySend(item)) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + wait;
  while (!q.Closed() && std::chrono::steady_clock::now() < end) {
    t.expires_after(kRetryEvery);
    co_await t.async_wait(kTuple);
    if (q.TrySend(item)) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> PullNotify::OnStatusNotify(media::DeviceStatus s) {
  if (!statusCh_) co_return;
  std::string id = s.DeviceID, reason = s.Reason;
  if (co_await SendWithin(*statusCh_, std::move(s), sendWait_)) co_return;
  auto n = ++droppedStatus_;
  slog::Warn("PULL status dropped: the device core's queue stays full", slog::String("device_id", id),
             slog::String("reason", reason), slog::Uint("dropped", n));
}

asio::awaitable<void> PullNotify::OnStreamNotify(StreamNotify e) {
  if (e.T != 0 || !logsCh_) co_return;
  auto now = orm::Now();
  auto log = std::make_shared<media::DeviceLog>(
      media::DeviceLog{now, now, e.DeviceID, e.ChannelID, std::string(media::kLiveOff), e.Reason});
  if (co_await SendWithin(*logsCh_, std::move(log), sendWait_)) co_return;
  auto n = ++droppedLogs_;
  slog::Warn("PULL device log dropped: the device core's queue stays full", slog::String("device_id", e.DeviceID),
             slog::String("remark", e.Reason), slog::Uint("dropped", n));
}

std::string Stream::JSON() const {
  Time idle, last;
  {
    std::lock_guard l(mu);
    idle = IdleStartAt;
    last = LastKeepaliveAt;
  }
  nlohmann::ordered_json j;
  j["idle_start_at"] = gosip::TimeText(idle);
  j["last_keepalive_at"] = gosip::TimeText(last);
  j["active_time"] = gosip::TimeText(ActiveTime);
  j["last_updated_at"] = gosip::TimeText(LastUpdatedAt);
  j["device_id"] = DeviceID;
  j["channel_id"] = ChannelID;
  j["stream_name"] = StreamName;
  j["keep_alive_url"] = KeepAliveURL;
  j["created_at"] = gosip::TimeText(CreatedAt);
  j["vaz_stream_name"] = VAZStreamName;
  j["pull_url"] = Redact(PullURL);
  return j.dump();
}

asio::awaitable<void> ForEachBounded(std::vector<std::string> items, size_t width,
                                     std::function<asio::awaitable<void>(std::string)> fn, const char* name) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Pass {
    std::vector<std::string> items;
    std::function<asio::awaitable<void>(std::string)> fn;
    std::atomic<size_t> next{0}, running{0};
    Done done;
    explicit Pass(asio::any_io_executor ex) : done(ex, 1) {}
  };
  auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<Pass>(ex);
  pass->items = std::move(items);
  pass->fn = std::move(fn);
  size_t workers = std::min(std::max<size_t>(width, 1), pass->items.size());
  if (workers == 0) co_return;
  pass->running = workers;
  // Each worker takes the next item as it finishes one: a slow item holds up only its worker.
  for (size_t i = 0; i < workers; ++i)
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Pass> p) -> asio::awaitable<void> {
          for (size_t at = p->next++; at < p->items.size(); at = p->next++) co_await p->fn(p->items[at]);
        }(pass),
        [pass, name](std::exception_ptr e) {
          if (e) slog::Error("PANIC", slog::String("task", name), slog::Err(conc::ExceptionText(e)));
          if (--pass->running == 0) pass->done.try_send(boost::system::error_code{});
        });
  co_await pass->done.async_receive(kTuple);
}

}  // namespace pullcms
