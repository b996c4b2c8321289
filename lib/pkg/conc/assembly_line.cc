#include "lib/pkg/conc/assembly_line.h"

#include "lib/pkg/conc/go.h"
#include "lib/pkg/conc/log.h"

namespace conc {

AssemblyLine::AssemblyLine(std::chrono::nanoseconds ttl, int workers, std::size_t queue_len, Options opt)
    : s_(std::make_shared<Shared>(ttl, queue_len, opt.clock ? opt.clock : SystemClockPtr(), opt.ctx)) {
  // Stop the workers' waits when the line's context ends.
  s_->ctx.OnDone([w = std::weak_ptr<Shared>(s_)] {
    if (auto s = w.lock()) s->taskCh.Close();
  });
  auto s = s_;
  Go([s] { clean(s); }, "assembly-line clean");
  if (workers < 1) workers = 1;
  for (int i = 0; i < workers; ++i) Go([s] { start(s); }, "assembly-line worker");
}

bool AssemblyLine::Add(std::string key, Job fn) { return s_->taskCh.Send(Task{std::move(key), std::move(fn)}); }

bool AssemblyLine::AddOrDropIfFull(std::string key, Job fn) {
  return s_->taskCh.TrySend(Task{std::move(key), std::move(fn)});
}

bool AssemblyLine::Claimed(const std::string& key) const { return s_->data.Load(key).second; }

void AssemblyLine::start(const std::shared_ptr<Shared>& s) {
  while (auto t = s->taskCh.Recv()) {
    auto [at, loaded] = s->data.LoadOrStore(t->key, s->clock->Now());
    if (loaded) continue;  // duplicate: dropped
    std::error_code err;
    bool ok = RunCatching([&] { err = t->fn(); }, [&](const std::string& value, const std::string&) {
      DefaultLog(LogLevel::kError, "assembly line", {{"key", t->key}, {"err", value}});
    });
    if (!ok || err) s->data.LoadAndDelete(t->key);
  }
}

void AssemblyLine::clean(const std::shared_ptr<Shared>& s) {
  while (s->clock->Sleep(s->ctx, std::chrono::seconds(5))) {
    auto now = s->clock->Now();
    s->data.Range([&](const std::string& key, const std::chrono::steady_clock::time_point& at) {
      if (now - at > s->duration) s->data.LoadAndDelete(key);
      return true;
    });
  }
}

std::shared_ptr<AssemblyLine> NewAssemblyLine(std::chrono::nanoseconds ttl, int workers, std::size_t queue_len,
                                              AssemblyLineOptions opt) {
  return std::make_shared<AssemblyLine>(ttl, workers, queue_len, std::move(opt));
}

}  // namespace conc
