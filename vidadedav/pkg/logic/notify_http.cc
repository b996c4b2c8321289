/*
 * Sends each event as a JSON POST from background threads. A Notify method stamps the server's
 * identity into the record and asyncPost puts it on taskQueue; the dispatcher thread then moves it
 * to a worker queue picked by the stream name's hash, and that worker encodes and posts it. Events
 * under one name share a worker and keep their order, while those under different names may
 * overtake each other. A full worker queue holds up the dispatcher, so the backlog gathers in
 * taskQueue, where new events are dropped once it is full. Stop tokens end the waits on all queues
 * at shutdown.
 */
#include "vidadedav/pkg/logic/notify_http.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"
#include "vidadedav/pkg/base/httpsub/merge_writer.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace logic {
namespace {

vorniklog::Logger& NotifyLog() {
  // Built at first use; the language makes this initialisation safe when several threads arrive
  // together.
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("logic");
  return l;
}

using Info = std::variant<base::MorvoInfo, base::UpdateInfo, base::PubStartInfo, base::PubStopInfo, base::SubStartInfo,
                          base::SubStopInfo, base::PullStartInfo, base::PullStopInfo, base::RtmpConnectInfo,
                          base::HlsMakeTsInfo, base::HlsMakeFmp4Info, base::StatInfo, base::FramesInfo>;

// Owns copies of the name, address and record, so it does not depend on the caller's data once
// queued.
struct PostTask {
  std::string streamName;  // chooses the worker only
  std::string url;
  Info info;
};

// A fixed-capacity queue whose waits end when the caller's stop is requested.
class TaskQueue {
 public:
  explicit TaskQueue(size_t cap) : cap_(cap) {}

  // Waits for the lock but not for room. The task is moved from only on success; when the queue is
  // full it is left untouched.
  bool TryPush(PostTask& t) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(t));
    }
    // Threads waiting for room and threads waiting for a task share one condition variable, so
    // waking a single one could pick the wrong kind.
    cv_.notify_all();
    return true;
  }
  bool Push(PostTask t, std::stop_token st) {
    {
      std::unique_lock lk(mu_);
      // The wait returns the condition's value, so false means that a stop was requested while the
      // queue was still full. If there is room, the task is queued even after a stop.
      if (!cv_.wait(lk, st, [&] { return q_.size() < cap_; })) return false;
      q_.push_back(std::move(t));
    }
    cv_.notify_all();
    return true;
  }
  std::optional<PostTask> Pop(std::stop_token st) {
    std::optional<PostTask> out;
    {
      std::unique_lock lk(mu_);
      // A stop does not empty the queue: entries still present are handed out, and nullopt comes
      // only when a stop was requested and nothing is left.
      if (!cv_.wait(lk, st, [&] { return !q_.empty(); })) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  // The _any variant is the one whose waits accept a stop token.
  std::condition_variable_any cv_;
  std::deque<PostTask> q_;
};

// About what a record's text takes: a statistics report lists every player, and its text
// made at once at its size is not grown through copies of itself.
size_t BodyRoom(const Info& info) {
  // Ten players and two pushes give 1024 + 12 * 352 = 5248 bytes. This is only a reservation, so a
  // longer text still fits by growing.
  constexpr size_t kBase = 1024, kPerRow = 352;  // a row is about 300 characters
  if (const auto* s = std::get_if<base::StatInfo>(&info); s && s->Stat)
    return kBase + (s->Stat->StatSubs.size() + s->Stat->StatPushs.size()) * kPerRow;
  return kBase;
}

void post(const PostTask& t, std::stop_token st) {
  std::string body;
  try {
    // Inside the try as well, so a failed allocation drops the record instead of ending the
    // worker's loop.
    body.reserve(BodyRoom(t.info));
    std::visit([&](const auto& v) { jsonx::Encode(body, v); }, t.info);
  } catch (...) {
    return;  // a record that cannot be encoded is dropped
  }
  // Built once and then only read, so the workers can share it.
  static const base::HttpHeaders kHeaders = {{"Content-Type", {"application/json"}}};
  // Status, body and error are not looked at: no retry. The client takes the text over.
  (void)base::SharedHttpClient().DoOwned(std::move(st), base::HttpMethodPost, t.url, kHeaders, std::move(body));
}

}  // namespace

struct HttpNotify::Impl {
  Impl(const HttpNotifyConfig& c, std::string id, std::string a)
      : cfg(c), serverId(std::move(id)), addr(std::move(a)), taskQueue(kNotifyTaskQueueSize) {
    // All queues are made before any thread starts. Each worker keeps a plain pointer to its
    // queue, which stays valid because the vector owns the queues through unique_ptr.
    for (int i = 0; i < kNotifyWorkerNum; ++i) workerQueues.emplace_back(std::make_unique<TaskQueue>(kNotifyWorkerQueueSize));
    for (int i = 0; i < kNotifyWorkerNum; ++i) {
      workers.emplace_back([q = workerQueues[i].get()](std::stop_token st) {
        base::RunSafe([&] {
          while (auto t = q->Pop(st)) post(*t, st);
        });
      });
    }
    // Started last, because RunLoop may need any of the worker queues with its first task.
    dispatcher = std::jthread([this](std::stop_token st) { base::RunSafe([&] { RunLoop(st); }); });
  }

  void RunLoop(std::stop_token st) {
    while (auto t = taskQueue.Pop(st)) {
      // A hash of 1234 picks worker 34. The empty name gives the same worker each time, so events
      // without a stream stay in order among themselves.
      size_t i = base::GetHash(t->streamName) % kNotifyWorkerNum;
      if (!workerQueues[i]->Push(std::move(*t), st)) return;
    }
  }

  void asyncPost(const std::string& streamName, const std::string& url, Info info) {
    // A disabled notifier or an event kind without an address ends here and does not count as
    // dropped.
    if (!cfg.Enable || url.empty()) return;
    PostTask t{streamName, url, std::move(info)};
    if (!taskQueue.TryPush(t)) {
      // Relaxed order is enough, as the counter guards no other data.
      dropped.fetch_add(1, std::memory_order_relaxed);
      NotifyLog().Errorf("http notify queue full.");
    }
  }

  void SetSession(base::SessionEventCommonInfo& s) const {
    s.EventCommonInfo.ServerId = serverId;
    s.EventCommonInfo.ServerAddr = addr;
  }
  template <class T>
  void PostSession(const std::string& url, T info) {
    SetSession(info.SessionEventCommonInfo);
    // Copied out before the record is moved into the call below.
    std::string stream = info.SessionEventCommonInfo.EventCommonInfo.StreamName;
    asyncPost(stream, url, std::move(info));
  }
  template <class T>
  void PostCommon(const std::string& url, T info, bool byStream) {
    info.EventCommonInfo.ServerId = serverId;
    info.EventCommonInfo.ServerAddr = addr;
    // Without byStream the event goes under the empty name, even if its record names a stream.
    std::string stream = byStream ? info.EventCommonInfo.StreamName : std::string();
    asyncPost(stream, url, std::move(info));
  }

  const HttpNotifyConfig& cfg;
  const std::string serverId;
  const std::string addr;
  TaskQueue taskQueue;
  std::vector<std::unique_ptr<TaskQueue>> workerQueues;
  std::atomic<uint64_t> dropped{0};
  std::once_flag oneDispose;
  // Declared last: joined first, while the queues above still exist.
  std::vector<std::jthread> workers;
  std::jthread dispatcher;
};

HttpNotify::HttpNotify(const HttpNotifyConfig& cfg, std::string serverId, std::string addr)
    : impl_(std::make_unique<Impl>(cfg, std::move(serverId), std::move(addr))) {}

HttpNotify::~HttpNotify() {
  // Every thread is told to stop before the first join, so they wind down side by side. Assigning
  // an empty jthread joins the dispatcher, the one thread that feeds the worker queues, and
  // clearing the vector then joins the workers.
  Dispose();
  impl_->dispatcher = {};
  impl_->workers.clear();
}

void HttpNotify::Dispose() {
  // The owner may already have disposed the handler when the destructor calls this again; the flag
  // makes the second call do nothing.
  std::call_once(impl_->oneDispose, [this] {
    impl_->dispatcher.request_stop();
    for (auto& w : impl_->workers) w.request_stop();
  });
}

uint64_t HttpNotify::DroppedCount() const { return impl_->dropped.load(std::memory_order_relaxed); }

void HttpNotify::NotifyServerStart(base::MorvoInfo info) {
  // This record keeps its server id at the top level, so it bypasses PostCommon, and no address is
  // set.
  info.ServerId = impl_->serverId;
  impl_->asyncPost("", impl_->cfg.OnServerStart, std::move(info));
}
void HttpNotify::NotifyUpdate(base::UpdateInfo info) {
  impl_->PostCommon(impl_->cfg.OnUpdate, std::move(info), false);
}
void HttpNotify::NotifyPubStart(base::PubStartInfo info) {
  impl_->PostSession(impl_->cfg.OnPubStart, std::move(info));
}
void HttpNotify::NotifyPubStop(base::PubStopInfo info) { impl_->PostSession(impl_->cfg.OnPubStop, std::move(info)); }
void HttpNotify::NotifySubStart(base::SubStartInfo info) {
  impl_->PostSession(impl_->cfg.OnSubStart, std::move(info));
}
void HttpNotify::NotifySubStop(base::SubStopInfo info) { impl_->PostSession(impl_->cfg.OnSubStop, std::move(info)); }
void HttpNotify::NotifyPullStart(base::PullStartInfo info) {
  impl_->PostSession(impl_->cfg.OnRelayPullStart, std::move(info));
}
void HttpNotify::NotifyPullStop(base::PullStopInfo info) {
  impl_->PostSession(impl_->cfg.OnRelayPullStop, std::move(info));
}
void HttpNotify::NotifyRtmpConnect(base::RtmpConnectInfo info) {
  impl_->PostCommon(impl_->cfg.OnRtmpConnect, std::move(info), false);
}
void HttpNotify::NotifyOnHlsMakeTs(base::HlsMakeTsInfo info) {
  // Sent under the stream's name, so it shares a worker with that stream's publish and subscribe
  // events.
  impl_->PostCommon(impl_->cfg.OnHlsMakeTs, std::move(info), true);
}
void HttpNotify::NotifyOnHlsMakeFmp4(base::HlsMakeFmp4Info info) {
  impl_->PostCommon(impl_->cfg.OnHlsMakeFmp4, std::move(info), true);
}
void HttpNotify::NotifyOnReportStat(base::StatInfo info) {
  impl_->PostCommon(impl_->cfg.OnReportStat, std::move(info), false);
}
void HttpNotify::NotifyOnReportFrameInfo(base::FramesInfo info) {
  // The frame report carries no server address.
  info.EventCommonInfo.ServerId = impl_->serverId;
  std::string stream = info.EventCommonInfo.StreamName;
  impl_->asyncPost(stream, impl_->cfg.OnReportFrameInfo, std::move(info));
}

std::shared_ptr<HttpNotify> NewHttpNotify(const HttpNotifyConfig& cfg, std::string serverId, std::string addr) {
  return std::make_shared<HttpNotify>(cfg, std::move(serverId), std::move(addr));
}

std::string NotifyServerAddr(const std::string& lanIP, const std::string& listen) {
  // The last colon separates the port even in "[::]:8080", which splits into "[::]" and ":8080".
  auto colon = listen.rfind(':');
  // A setting without a colon is taken as a bare port: "8080" gives the LAN address followed by
  // ":8080".
  if (colon == std::string::npos) return lanIP + ":" + listen;
  std::string host = listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") return lanIP + listen.substr(colon);
  return listen;
}

}  // namespace logic
