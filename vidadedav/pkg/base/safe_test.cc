/*
 * Tests the task wrappers and the signal watcher by looking at what reaches the log. Each test
 * installs a LogCapture first, which redirects the default logger into vectors, then triggers a
 * failure or a signal and checks the captured lines. Two tests involve a second thread, so they
 * poll with a time limit instead of expecting a result at once.
 */
#include "vidadedav/pkg/base/safe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vidadedav/utils/vorniklog/logger.h"

namespace base {
namespace {

// Collects log output for the lifetime of one test. The hook holds this, so the object must stay
// at its address while the logger uses it.
class LogCapture {
 public:
  LogCapture() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level l, std::span<const uint8_t> b) {
        std::lock_guard lk(mu);
        lines.emplace_back(b.begin(), b.end());
        levels.push_back(l);
      };
    }});
  }
  // The body runs before the members are destroyed, so the logger is set up anew while the vectors
  // still exist.
  ~LogCapture() { vorniklog::DefaultLogger().Init(); }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<vorniklog::Level> levels;
};

TEST(Safe, GoSafeCatchesAFailureAndTheProcessGoesOn) {
  LogCapture cap;
  std::promise<void> done;
  GoSafe([&] {
    // Fulfils the promise from a destructor, so the test is released even though the body leaves
    // by an exception.
    struct Guard {
      std::promise<void>* p;
      ~Guard() { p->set_value(); }
    } g{&done};
    std::vector<int> v;
    (void)v.at(3);  // a bad index
  });
  done.get_future().wait();
  // The guard ran during unwinding, before Recover logged; wait for the line.
  for (int i = 0; i < 2000; ++i) {
    {
      // The line is appended from a pool thread, so even the emptiness check needs the lock.
      std::lock_guard lk(cap.mu);
      if (!cap.lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lk(cap.mu);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.levels[0], vorniklog::LevelError);
  EXPECT_NE(cap.lines[0].find("[base] err:"), std::string::npos) << cap.lines[0];
  EXPECT_NE(cap.lines[0].find("\nstack:"), std::string::npos);
}

TEST(Safe, RunSafeOfANormalFunctionLogsNothing) {
  LogCapture cap;
  bool ran = false;
  RunSafe([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(cap.lines.empty());
}

TEST(Safe, CleanupsRunInOrderWithOrWithoutAFailure) {
  LogCapture cap;
  // Both rounds share one capture: the normal round adds no line and the throwing one adds one,
  // hence the single line expected after the loop.
  for (bool fail : {false, true}) {
    std::vector<int> order;
    RunSafeWithCleanups(
        [&] {
          if (fail) throw std::runtime_error("boom");
        },
        {[&] { order.push_back(1); }, [&] { order.push_back(2); }});
    EXPECT_EQ(order, (std::vector<int>{1, 2})) << fail;
  }
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("err:boom"), std::string::npos);
}

TEST(Safe, RecoverFromAHandedOverFailure) {
  LogCapture cap;
  // A null pointer is how a completion handler reports success, so it must log nothing.
  RecoverFrom(nullptr);
  EXPECT_TRUE(cap.lines.empty());
  RecoverFrom(std::make_exception_ptr(std::out_of_range("index 3")));
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("err:index 3\nstack:"), std::string::npos);
}

TEST(Safe, SignalHandlerRunsTheCallbackOnce) {
  LogCapture cap;
  std::atomic<int> calls{0};
  // Until the handler's set is installed a stray SIGUSR2 is ignored, not fatal.
  ::signal(SIGUSR2, SIG_IGN);
  std::thread t([&] { RunSignalHandler([&] { ++calls; }); });
  // The set is installed at once; retry the signal until the handler has taken one.
  for (int i = 0; i < 5000 && calls.load() == 0; ++i) {
    // Sends at i = 0, 100, 200 and so on, at most 50 times, and stops once the callback has
    // counted.
    if (i % 100 == 0) ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returns only if the handler took a signal, since RunSignalHandler has no time limit.
  t.join();
  EXPECT_EQ(calls.load(), 1);
  ::kill(::getpid(), SIGUSR2);  // taken by the subscription: no effect
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 1);
  bool logged = false;
  {
    std::lock_guard lk(cap.mu);
    for (auto& l : cap.lines) logged |= l.find("recv signal. s=user defined signal 2") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace base
