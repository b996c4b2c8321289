/*
 * Checks that the pool limits how many jobs run together, that Wait covers the started jobs, and
 * that a throwing job is logged and gives its slot back. Jobs are held at a gate so that the full
 * pool can be observed before they go on.
 */
#include "lib/pkg/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/log.h"

namespace pool {
namespace {

TEST(WorkerPool, WaitWithoutJobsReturnsAtOnce) {
  Pool p(3);
  p.Wait();
}

TEST(WorkerPool, NeverMoreThanNAtOnce) {
  auto p = NewPool(2);
  std::atomic<int> now{0}, peak{0}, done{0};
  auto [gate, open] = conc::WithCancel(conc::Background());
  for (int i = 0; i < 2; ++i) {
    p->Go([&, gate = gate] {
      int n = ++now;
      // Raises peak to n; a failed exchange reloads m, so the loop ends once another job has
      // stored a peak at least as high.
      for (int m = peak; n > m && !peak.compare_exchange_weak(m, n);) {}
      gate.Wait();
      --now;
      ++done;
    });
  }
  for (int i = 0; i < 10000 && now < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(now, 2);  // both slots taken
  std::atomic<bool> third_started{false};
  // Go blocks its caller while the pool is full, so the third call needs its own thread.
  std::thread t([&] {
    p->Go([&] { third_started = true; ++done; });  // waits for a slot
  });
  EXPECT_FALSE(gate.WaitFor(std::chrono::milliseconds(20)));
  EXPECT_FALSE(third_started);
  open();
  // Join first: the third job is counted only inside Go, and Wait could otherwise miss it.
  t.join();
  p->Wait();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(peak, 2);
}

TEST(WorkerPool, ThrowingJobIsLoggedAndReleased) {
  std::mutex mu;
  std::vector<std::string> logs;
  conc::SetDefaultLogSink([&](conc::LogLevel l, std::string_view msg, std::span<const conc::LogAttr> attrs) {
    std::lock_guard lk(mu);
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + conc::LogValueText(a.value);
    if (l == conc::LogLevel::kError) logs.push_back(line);
  });
  Pool p(1);
  p.Go([] { throw std::runtime_error("kaputt"); });
  p.Go([] {});  // the slot came back
  p.Wait();
  // The pool logs after it has marked the job done, so Wait may return before the line arrives.
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lk(mu);
    if (!logs.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  conc::SetDefaultLogSink(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "pool err=kaputt");
}

}  // namespace
}  // namespace pool
