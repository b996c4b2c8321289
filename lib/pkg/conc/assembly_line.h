// AssemblyLine: jobs run on a fixed set of workers, one per key at a time. A job's key is
// claimed when it starts; a failing job frees it at once, a successful one keeps it for the
// time-to-live (counted from the start), so the same work is not repeated within it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/map.h"

namespace conc {

struct AssemblyLineOptions {
  std::shared_ptr<Clock> clock;  // the cleaner's clock; the system clock when null
  Context ctx;             // stops workers and cleaner when it ends (never, by default)
};

class AssemblyLine {
 public:
  // A job: an error (empty on success). An exception counts as a failure and is logged.
  using Job = std::function<std::error_code()>;

  using Options = AssemblyLineOptions;

  // Starts the cleaner (every 5 s) and max(workers, 1) workers.
  AssemblyLine(std::chrono::nanoseconds ttl, int workers, std::size_t queue_len, Options opt = {});

  // Queues the job, waiting for room; false once the line has stopped.
  bool Add(std::string key, Job fn);
  // Queues the job when there is room now; false when the queue is full.
  bool AddOrDropIfFull(std::string key, Job fn);

  // Whether a key is claimed now.
  bool Claimed(const std::string& key) const;

 private:
  struct Task {
    std::string key;
    Job fn;
  };
  struct Shared {
    std::chrono::nanoseconds duration;
    Map<std::string, std::chrono::steady_clock::time_point> data;
    Chan<Task> taskCh;
    std::shared_ptr<Clock> clock;
    Context ctx;
    Shared(std::chrono::nanoseconds d, std::size_t n, std::shared_ptr<Clock> c, Context x)
        : duration(d), taskCh(n), clock(std::move(c)), ctx(std::move(x)) {}
  };
  static void start(const std::shared_ptr<Shared>& s);
  static void clean(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> s_;
};

std::shared_ptr<AssemblyLine> NewAssemblyLine(std::chrono::nanoseconds ttl, int workers, std::size_t queue_len,
                                              AssemblyLineOptions opt = {});

}  // namespace conc
