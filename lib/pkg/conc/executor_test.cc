#include "lib/pkg/conc/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/conc/group.h"

using namespace std::chrono_literals;

namespace {

// A latch the tasks wait on, released by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

void WarmUp() {
  // Starts the pool's base threads and the timer loop, so later counts compare like with like.
  auto base = conc::BlockingStatus().base;
  // Shared with the tasks: they leave their wait after this function returned.
  auto ps = std::make_shared<std::vector<std::promise<void>>>(base);
  auto gate = std::make_shared<Gate>();
  for (size_t i = 0; i < base; ++i)
    conc::PostBlocking([ps, gate, i] {
      (*ps)[i].set_value();
      gate->Wait();
    });
  for (auto& p : *ps) p.get_future().wait();
  gate->Open();
  auto fired = std::make_shared<std::promise<void>>();
  auto done = fired->get_future();
  conc::AfterFunc(1ms, [fired] { fired->set_value(); });
  done.wait();
}

}  // namespace

// Thousands of short tasks, timers and safe starts run on the same threads.
TEST(Executor, ShortWorkKeepsTheThreadCount) {
  WarmUp();
  size_t before = conc::ProcessThreadCount();
  constexpr int kN = 3000;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  auto allDone = all->get_future();
  auto count = [ran, all] {
    if (++*ran == 3 * kN) all->set_value();
  };
  for (int i = 0; i < kN; ++i) {
    conc::PostBlocking(count);
    conc::AfterFunc(std::chrono::milliseconds(i % 50), count);
    conc::Go(count, "short");
  }
  allDone.wait();
  EXPECT_LE(conc::ProcessThreadCount(), before + 1);
}

// Every base thread held by a task that waits for a later task: the pool adds a thread so the
// later task runs and nothing waits on itself.
TEST(Executor, BlockedPoolGrowsForQueuedWork) {
  WarmUp();
  auto base = conc::BlockingStatus().base;
  auto gate = std::make_shared<Gate>();
  for (size_t i = 0; i < base + 2; ++i) conc::PostBlocking([gate] { gate->Wait(); });
  auto later = std::make_shared<std::promise<void>>();
  auto ready = later->get_future();
  conc::PostBlocking([gate, later] {
    gate->Open();
    later->set_value();
  });
  EXPECT_EQ(ready.wait_for(30s), std::future_status::ready);
  gate->Open();
}

// Long tasks queued behind a pool whose every thread is held get their threads together, not
// one per check period each.
TEST(Executor, StalledPoolGrowsByTheQueuedTasksAtOnce) {
  WarmUp();
  auto gate = std::make_shared<Gate>();
  const size_t held = conc::BlockingStatus().threads;
  auto started = std::make_shared<std::atomic<size_t>>(0);
  for (size_t i = 0; i < held; ++i)
    conc::PostBlocking([gate, started] {
      ++*started;
      gate->Wait();
    });
  while (started->load() < held) std::this_thread::sleep_for(1ms);
  constexpr size_t kLong = 5;
  for (size_t i = 0; i < kLong; ++i) conc::PostBlocking([gate] { gate->Wait(); });
  size_t now = held;
  for (int i = 0; i < 30000 && now == held; ++i) {
    std::this_thread::sleep_for(1ms);
    now = conc::BlockingStatus().threads;
  }
  EXPECT_GE(now, held + kLong);
  gate->Open();
}

TEST(Executor, AfterFuncStopBeforeItFires) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto d = conc::AfterFunc(200ms, [ran] { ++*ran; });
  EXPECT_TRUE(d->Stop());
  EXPECT_FALSE(d->Stop());
  auto fired = std::make_shared<std::promise<void>>();
  auto done = fired->get_future();
  auto e = conc::AfterFunc(1ms, [fired] { fired->set_value(); });
  done.wait();
  EXPECT_FALSE(e->Stop()) << "already fired";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ran->load(), 0);
}

// A task group's tasks are pool tasks too: a failure is reported and Wait still returns.
TEST(Executor, GroupTasksRunOnThePool) {
  WarmUp();
  size_t before = conc::ProcessThreadCount();
  struct Count : conc::Tracer {
    std::atomic<int> n{0};
    void Error(std::string_view, std::span<const conc::LogAttr>) override { ++n; }
  };
  auto tracer = std::make_shared<Count>();
  auto g = conc::New(tracer);
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    g->GoRun([&, i] {
      ++ran;
      if (i % 100 == 0) throw std::runtime_error("boom");
    });
  }
  g->Wait();
  EXPECT_EQ(ran.load(), 500);
  EXPECT_EQ(tracer->n.load(), 5);
  EXPECT_LE(conc::ProcessThreadCount(), before + 1);
}
