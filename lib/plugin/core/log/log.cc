#include "lib/plugin/core/log/log.h"

#include <condition_variable>
#include <mutex>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/web/json_column.h"
#include "lib/pkg/web/time_codec.h"

namespace oplog {

orm::Value MiscLog::DbValue() const { return jsonx::ColumnValue(*this); }

orm::Status MiscLog::DbScan(const orm::Value& v) { return jsonx::ScanColumn(v, *this); }

struct Core::State {
  std::shared_ptr<Storer> store;
  slog::Logger log;
  std::chrono::nanoseconds tick;
  conc::Chan<std::shared_ptr<Log>> ch{kQueueSize};
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;

  void Insert(std::vector<std::shared_ptr<Log>>& cache) {
    if (auto st = store->Create(cache); !st) log.Error("err := c.store.Create(cache)", slog::Err(st.error().message()));
    cache.clear();
  }

  // The writer task: a batch goes out when it holds 16 entries or at the tick, whichever is
  // first; the tick keeps its period whatever the inserts in between.
  void start() {
    std::vector<std::shared_ptr<Log>> cache;
    cache.reserve(kBatchSize);
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      auto wait = next - std::chrono::steady_clock::now();
      auto entry = wait > std::chrono::nanoseconds::zero() ? ch.RecvFor(wait) : ch.TryRecv();
      if (entry) {
        cache.push_back(std::move(*entry));
        // Take what else is queued now, so a busy queue costs one wake-up per batch.
        while (cache.size() < kBatchSize)
          if (auto more = ch.TryRecv()) cache.push_back(std::move(*more));
          else break;
        if (cache.size() >= kBatchSize) Insert(cache);
        continue;
      }
      if (ch.Closed() && ch.Len() == 0) break;
      if (std::chrono::steady_clock::now() >= next) {
        if (!cache.empty()) Insert(cache);
        next += tick;
      }
    }
    if (!cache.empty()) Insert(cache);
    std::lock_guard lk(mu);
    done = true;
    done_cv.notify_all();
  }
};

Core NewCore(std::shared_ptr<Storer> store, slog::Logger log, std::chrono::nanoseconds tick) {
  Core c;
  c.s_ = std::make_shared<Core::State>();
  c.s_->store = std::move(store);
  c.s_->log = std::move(log);
  c.s_->tick = tick;
  conc::Go([s = c.s_] { s->start(); }, "oplog writer");
  return c;
}

void Core::Write(std::shared_ptr<Log> entry) const {
  if (!s_ || !entry) return;
  if (s_->ch.Send(entry)) return;
  std::vector<std::shared_ptr<Log>> one{std::move(entry)};
  s_->Insert(one);
}

std::expected<std::pair<std::vector<Log>, std::int64_t>, web::Error> Core::Find(const FindLogsInput& in) const {
  std::vector<Log> out;
  out.reserve(static_cast<std::size_t>(in.pager.Limit()));
  auto total = s_->store->Find(out, in);
  if (!total) return std::unexpected(total.error());
  return std::pair{std::move(out), *total};
}

bool Core::Close(std::chrono::nanoseconds timeout) const {
  if (!s_) return true;
  s_->ch.Close();
  std::unique_lock lk(s_->mu);
  return s_->done_cv.wait_for(lk, timeout, [&] { return s_->done; });
}

}  // namespace oplog
