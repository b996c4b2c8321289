// Task group G (tasks whose failures are caught and reported), its Tracer, and the
// periodic Timer that runs on the caller's thread until a context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/log.h"

namespace conc {

// Sink of failure reports; args alternate keys and values as in a structured log record.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void Error(std::string_view msg, std::span<const LogAttr> args) = 0;
};

// Reports to the process-wide default log at error level.
class DefaultTracer : public Tracer {
 public:
  void Error(std::string_view msg, std::span<const LogAttr> args) override;
};

// Reports to an application logger (the program's entry hands its own).
class LoggerTracer : public Tracer {
 public:
  explicit LoggerTracer(const slog::Logger& logger);
  ~LoggerTracer() override;
  void Error(std::string_view msg, std::span<const LogAttr> args) override;

 private:
  std::unique_ptr<slog::Logger> logger_;
};

class G {
 public:
  explicit G(std::shared_ptr<Tracer> tracer);
  ~G();
  G(const G&) = delete;
  G& operator=(const G&) = delete;

  // Counts the task, then queues fn on the blocking pool (executor.h). A failure inside fn is reported once as
  // "PANIC[<value>] TRACE[<stack>]" and ends that task only.
  void GoRun(std::function<void()> fn);
  // Blocks until every task has ended.
  void Wait();
  // Empty when every task ended first, else ctx's error; the tasks are not stopped.
  std::error_code UnsafeWaitWithContext(const Context& ctx);
  std::int64_t Running();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

std::unique_ptr<G> New(std::shared_ptr<Tracer> tracer);

// Calls fn first after `first`, then `interval` after each call returned, until ctx ends;
// returns when ctx ends. Calls never overlap.
void Timer(const Context& ctx, std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
           const std::function<void()>& fn, Clock& clock = SystemClock());
// Timer with the first call after 3 s.
void DefaultTimer(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& fn,
                  Clock& clock = SystemClock());

}  // namespace conc
