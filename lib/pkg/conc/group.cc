/*
 * Counts tasks that run on the blocking pool and turns an exception that escapes one into a report
 * to the group's tracer. The pool thread runs the task, reports a failure and then lowers the
 * count, which both kinds of wait watch. The timers stand apart: they loop on the caller's thread
 * and sleep through the given clock.
 */
#include "lib/pkg/conc/group.h"

#include <string>

#include "lib/pkg/conc/executor.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/conc/wait_group.h"
#include "lib/pkg/logger/slog.h"

namespace conc {

void DefaultTracer::Error(std::string_view msg, std::span<const LogAttr> args) {
  DefaultLog(LogLevel::kError, msg, args);
}

LoggerTracer::LoggerTracer(const slog::Logger& logger) : logger_(std::make_unique<slog::Logger>(logger)) {}
LoggerTracer::~LoggerTracer() = default;

void LoggerTracer::Error(std::string_view msg, std::span<const LogAttr> args) {
  EmitTo(*logger_, LogLevel::kError, msg, args);
}

// Shared with the running tasks, so a task may end after its group is gone.
struct G::State {
  WaitGroup wg;
  std::shared_ptr<Tracer> trace;
};

G::G(std::shared_ptr<Tracer> tracer) : s_(std::make_shared<State>()) {
  // A null tracer is replaced by the default one, so tasks can report without a check.
  s_->trace = tracer ? std::move(tracer) : std::make_shared<DefaultTracer>();
}

G::~G() = default;

void G::GoRun(std::function<void()> fn) {
  // Counted before queueing: otherwise a Wait right after GoRun could see zero while the task is
  // still in the queue.
  s_->wg.Add(1);
  PostBlocking([s = s_, fn = std::move(fn)] {
    RunCatching(fn, [&](const std::string& value, const std::string& stack) {
      std::string text = "PANIC[" + value + "] TRACE[" + stack + "]";
      s->trace->Error(text, {});
    });
    // The report comes before the count drops, so a returning Wait has seen it.
    s->wg.Done();
  });
}

void G::Wait() { s_->wg.Wait(); }

std::error_code G::UnsafeWaitWithContext(const Context& ctx) {
  if (s_->wg.Wait(ctx)) return {};
  return ctx.Err();
}

std::int64_t G::Running() { return s_->wg.Count(); }

std::unique_ptr<G> New(std::shared_ptr<Tracer> tracer) { return std::make_unique<G>(std::move(tracer)); }

void Timer(const Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
           const std::function<void()>& fn, Clock& clock) {
  auto wait = first;
  for (;;) {
    // The context is consulted only in this sleep, so a call under way runs to its end before the
    // loop can stop. An exception from fn is not caught here and leaves Timer.
    if (!clock.Sleep(ctx, wait)) return;
    fn();
    wait = interval;
  }
}

void DefaultTimer(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& fn,
                  Clock& clock) {
  Timer(ctx, std::chrono::seconds(3), interval, fn, clock);
}

}  // namespace conc
