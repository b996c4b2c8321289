/*
 * Tests groups, timers and Go through what they report and when they return. Recording tracers, a
 * log handler and a log sink take the place of the real outputs, and the tests wait for the work
 * to end before they read what was recorded. One timer test drives a fake clock by hand, so its
 * seconds cost no real time.
 */
#include "lib/pkg/conc/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace conc {
namespace {

// Pool threads may report at the same time, hence the lock; the tests read msgs without it once
// Wait has returned.
class RecordingTracer : public Tracer {
 public:
  void Error(std::string_view msg, std::span<const LogAttr> args) override {
    std::lock_guard lk(mu);
    msgs.emplace_back(msg);
    nargs += args.size();
  }
  std::mutex mu;
  std::vector<std::string> msgs;
  std::size_t nargs = 0;
};

TEST(ConcGroup, WaitWithoutTasksReturnsAtOnce) {
  G g(std::make_shared<RecordingTracer>());
  g.Wait();
  // An empty error code converts to false, so this expects success.
  EXPECT_FALSE(g.UnsafeWaitWithContext(Background()));
}

TEST(ConcGroup, FailingTaskIsReportedOnceAndTheGroupGoesOn) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto g = New(tracer);
  std::atomic<int> ran{0};
  g->GoRun([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 5; ++i) g->GoRun([&] { ++ran; });
  g->Wait();
  EXPECT_EQ(ran, 5);
  ASSERT_EQ(tracer->msgs.size(), 1u);
  EXPECT_THAT(tracer->msgs[0], StartsWith("PANIC[boom] TRACE["));
  EXPECT_EQ(tracer->msgs[0].back(), ']');
  // Value and stack are already in the message text, so the report carries no attributes.
  EXPECT_EQ(tracer->nargs, 0u);
  EXPECT_EQ(g->Running(), 0);
}

// The program's entry hands its application logger to the group.
TEST(ConcGroup, LoggerTracerWritesErrorRecords) {
  struct Capture : slog::Handler {
    bool Enabled(slog::Level) const override { return true; }
    void Handle(const slog::Record& r) override {
      std::lock_guard lk(mu);
      got.push_back(std::string(r.msg) + (r.level == slog::Level::kError ? " error" : ""));
    }
    std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr>) const override { return nullptr; }
    std::mutex mu;
    std::vector<std::string> got;
  };
  auto cap = std::make_shared<Capture>();
  G g(std::make_shared<LoggerTracer>(slog::Logger(cap)));
  // An int is neither a standard exception nor a string, so its text becomes "unknown exception".
  g.GoRun([] { throw 42; });
  g.Wait();
  ASSERT_EQ(cap->got.size(), 1u);
  EXPECT_THAT(cap->got[0], StartsWith("PANIC[unknown exception] TRACE["));
  EXPECT_THAT(cap->got[0], ::testing::EndsWith("] error"));
}

TEST(ConcGroup, WaitWithDeadlineLeavesTheTaskRunning) {
  G g(std::make_shared<RecordingTracer>());
  auto [release, let_go] = WithCancel(Background());
  std::atomic<bool> finished{false};
  // The task holds its own copy of the context and cannot finish before let_go, so the 30 ms
  // deadline has to end the wait first.
  g.GoRun([&, release = release] {
    release.Wait();
    finished = true;
  });
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_EQ(g.UnsafeWaitWithContext(ctx), ErrDeadlineExceeded());
  EXPECT_FALSE(finished);
  EXPECT_EQ(g.Running(), 1);
  // The task writes to a local and the group's destructor does not wait, so it is released and
  // awaited before the test returns.
  let_go();
  g.Wait();
  EXPECT_TRUE(finished);
}

TEST(ConcTimer, FirstCallAfterFirstThenIntervalAfterReturn) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> calls;
  auto t0 = clock.Now();
  std::thread t([&, ctx = ctx] {
    Timer(ctx, 3s, 2s, [&] {
      std::lock_guard lk(mu);
      calls.push_back(clock.Now() - t0);
      if (calls.size() == 2) clock.Advance(5s);  // a slow call
    }, clock);
  });
  auto step = [&](std::chrono::nanoseconds d) {
    // The clock moves only once the timer thread sleeps; moved earlier, the sleep would start from
    // a later time and the expected call times would shift.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
  };
  // Only 2 s of the first 3 s wait have passed, so there is no call yet.
  step(2s);
  step(1s);   // 3 s: first call
  step(2s);   // 5 s: second call, which takes 5 s and returns at 10 s
  step(1s);   // 11 s: not yet
  step(1s);   // 12 s: third call
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  std::vector<std::chrono::nanoseconds> want{3s, 5s, 12s};
  EXPECT_EQ(calls, want);
}

TEST(ConcTimer, CancelDuringCallStopsAfterIt) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  // The first wait is zero, so the call comes at once. The cancelled context then ends the next
  // sleep, which would otherwise last an hour on the system clock.
  Timer(ctx, 0ms, 1h, [&, cancel = cancel] {
    ++calls;
    cancel();
  });
  EXPECT_EQ(calls, 1);
}

TEST(ConcGo, EscapingExceptionIsLoggedNotFatal) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  SetDefaultLogSink([&](LogLevel l, std::string_view msg, std::span<const LogAttr> attrs) {
    std::lock_guard lk(mu);
    got = std::string(msg) + (l == LogLevel::kError ? ":error" : "");
    // Only err is compared, since the stack text differs between builds.
    for (const auto& a : attrs) if (a.key == "err") got += ":" + LogValueText(a.value);
    cv.notify_all();
  });
  Go([] { throw std::logic_error("bad"); });
  std::unique_lock lk(mu);
  // The predicate also covers a record that arrived before this wait. After 10 s without one, got
  // is still empty and the comparison below fails.
  cv.wait_for(lk, 10s, [&] { return !got.empty(); });
  EXPECT_EQ(got, "PANIC:error:bad");
  lk.unlock();
  // Later records go to the default logger again; the sink above refers to locals of this test.
  SetDefaultLogSink(nullptr);
}

}  // namespace
}  // namespace conc
