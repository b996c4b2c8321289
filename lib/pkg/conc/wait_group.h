// Counter of running work that can be waited on (Go's WaitGroup).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/pkg/conc/context.h"

namespace conc {

class WaitGroup {
 public:
  void Add(std::int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero before ctx ended.
  bool Wait(const Context& ctx);
  std::int64_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t n_ = 0;
};

}  // namespace conc
