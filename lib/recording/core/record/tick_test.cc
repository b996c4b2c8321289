// The live check: timing by a hand-fired timer, callbacks on the real blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/recording/core/record/plan.h"
#include "lib/recording/core/record/plan_testing.h"
#include "platform/expvar/expvar.h"

namespace record {
namespace {

using namespace std::chrono_literals;

// A timer that fires only when the test says so; it keeps the delays it was asked for.
class FakeTimer {
 public:
  struct Pending final : conc::Delayed {
    std::function<void()> fn;
    std::atomic<bool> stopped{false};
    bool Stop() override { return !stopped.exchange(true); }
  };

  TickOptions Options(std::size_t slots) {
    TickOptions o;
    o.slots = slots;
    o.after = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto p = std::make_shared<Pending>();
      p->fn = std::move(fn);
      std::lock_guard l(mu_);
      delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      pending_ = p;
      cv_.notify_all();
      return p;
    };
    return o;
  }
  // Waits until a timer is armed, then fires it (unless stopped); false when none came.
  bool Fire() {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, 10s, [&] { return pending_ != nullptr; })) return false;
      p = std::move(pending_);
    }
    if (!p->stopped) p->fn();
    return true;
  }
  // Waits until the n-th timer is armed.
  bool Armed(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return delays_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard l(mu_);
    return delays_;
  }
  std::shared_ptr<Pending> pending() {
    std::lock_guard l(mu_);
    return pending_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Pending> pending_;
  std::vector<std::chrono::milliseconds> delays_;
};

using plantest::CaptureLogs;
using plantest::Template;

// Tuesday 2026-12-15 10:00 local: a workday hour.
std::chrono::system_clock::time_point Tuesday10() {
  return orm::Time::Date(2026, 12, 15, 10, 0, 0, 0, orm::Zone::Local()).ToSys();
}

TEST(LiveTickTest, PassesAreBoundedNeverOverlapAndWaitTheirInterval) {
  RecordPlanHandler h([] { return Tuesday10(); });
  h.UpdatePlan(Template(1, std::string(kWeekHours, '1')));
  h.UpdatePlan(Template(3, std::string(120, '0') + std::string(48, '1')));  // weekend only
  std::vector<std::string> daily, weekend;
  for (int i = 0; i < 90; ++i) daily.push_back("d" + std::to_string(i));
  for (int i = 0; i < 10; ++i) weekend.push_back("w" + std::to_string(i));
  h.UpdateChannels(Template(1, ""), daily);
  h.UpdateChannels(Template(3, ""), weekend);

  FakeTimer timer;
  std::mutex mu;
  std::map<std::string, std::vector<bool>> calls;
  std::atomic<int> running{0}, peak{0};
  std::shared_ptr<LiveTick> tick;
  auto cb = [&](const std::string& ch, bool rec) {
    const int now = running.fetch_add(1) + 1;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // A new timer while callbacks run would mean the next pass could overlap this one.
    EXPECT_EQ(timer.pending(), nullptr);
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard l(mu);
      calls[ch].push_back(rec);
    }
    running.fetch_sub(1);
  };
  tick = h.StartTickCheckLive(conc::Background(), cb, timer.Options(4));
  ASSERT_TRUE(timer.Armed(1));
  EXPECT_EQ(calls.size(), 0u);  // nothing before the first interval
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(2));  // armed again only when the pass ended
  EXPECT_EQ(tick->Passes(), 1u);
  EXPECT_FALSE(tick->Busy());
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);  // the pool is used, not one call after another
  ASSERT_EQ(calls.size(), 100u);
  for (const auto& [ch, seen] : calls) {
    ASSERT_EQ(seen.size(), 1u) << ch;
    EXPECT_EQ(seen[0], ch[0] == 'd') << ch;
  }
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(3));
  EXPECT_EQ(calls["d0"].size(), 2u);
  for (auto d : timer.delays()) EXPECT_EQ(d, 5000ms);
  tick->Stop();
}

TEST(LiveTickTest, EmptyPassesCallNothingAndKeepTicking) {
  RecordPlanHandler h;
  FakeTimer timer;
  int calls = 0;
  auto tick = h.StartTickCheckLive(conc::Background(), [&](const std::string&, bool) { ++calls; }, timer.Options(2));
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(timer.Fire());
    ASSERT_TRUE(timer.Armed(n + 1));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(tick->Passes(), 3u);
  tick->Stop();
}

TEST(LiveTickTest, AFailingCallbackIsLoggedAsPoolAndThePassGoesOn) {
  CaptureLogs logs;
  RecordPlanHandler h;
  h.UpdatePlan(Template(1, std::string(kWeekHours, '1')));
  h.UpdateChannels(Template(1, ""), {"a", "bad", "c"});
  FakeTimer timer;
  std::mutex mu;
  std::set<std::string> done;
  auto tick = h.StartTickCheckLive(
      conc::Background(),
      [&](const std::string& ch, bool) {
        if (ch == "bad") throw std::runtime_error("stream start blew up");
        std::lock_guard l(mu);
        done.insert(ch);
      },
      timer.Options(1));
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(2));
  EXPECT_EQ(done, (std::set<std::string>{"a", "c"}));
  std::vector<std::string> pool;
  for (const auto& l : logs.lines())
    if (l.rfind("pool", 0) == 0) pool.push_back(l);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0], "pool err=stream start blew up");
  ASSERT_TRUE(timer.Fire());  // the tick lives on
  ASSERT_TRUE(timer.Armed(3));
  tick->Stop();
}

TEST(LiveTickTest, TheContextEndStopsTheTick) {
  RecordPlanHandler h;
  h.UpdatePlan(Template(1, std::string(kWeekHours, '1')));
  h.UpdateChannels(Template(1, ""), {"a"});
  FakeTimer timer;
  std::atomic<int> calls{0};
  auto [ctx, cancel] = conc::WithCancel(conc::Background());
  std::thread runner([&, ctx = ctx] {
    h.TickCheckLive(ctx, [&](const std::string&, bool) { ++calls; }, timer.Options(1));
  });
  ASSERT_TRUE(timer.Armed(1));
  auto armed = timer.pending();
  cancel();
  runner.join();  // the blocking form returns once the context ended
  EXPECT_TRUE(armed->stopped);
  ASSERT_TRUE(timer.Fire());  // a late firing starts no pass
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(timer.delays().size(), 1u);
}

TEST(LiveTickTest, AnswersFollowTheClockAndTheMirror) {
  auto now = Tuesday10();
  std::atomic<bool> saturday{false};
  RecordPlanHandler h([&] {
    return saturday ? orm::Time::Date(2026, 12, 19, 10, 0, 0, 0, orm::Zone::Local()).ToSys() : now;
  });
  h.UpdatePlan(Template(2, std::string(120, '1') + std::string(48, '0')));
  h.UpdatePlan(Template(4, std::string(kWeekHours, '1'), false));  // disabled
  h.UpdateChannels(Template(2, ""), {"work"});
  h.UpdateChannels(Template(4, ""), {"off"});
  FakeTimer timer;
  std::mutex mu;
  std::map<std::string, bool> last;
  auto tick = h.StartTickCheckLive(
      conc::Background(),
      [&](const std::string& ch, bool rec) {
        std::lock_guard l(mu);
        last[ch] = rec;
      },
      timer.Options(2));
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(2));
  EXPECT_EQ(last, (std::map<std::string, bool>{{"off", false}, {"work", true}}));
  saturday = true;
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(3));
  EXPECT_FALSE(last["work"]);
  h.DeletePlan(2);  // unbound channels are no longer visited
  last.clear();
  ASSERT_TRUE(timer.Fire());
  ASSERT_TRUE(timer.Armed(4));
  EXPECT_EQ(last, (std::map<std::string, bool>{{"off", false}}));
  tick->Stop();
}

// A number of the debug variable "record_live_check"; -1 when missing.
std::int64_t LiveCheckVar(const std::string& key) {
  auto v = expvar::Get("record_live_check");
  if (!v) return -1;
  const std::string text = v->Text(), at = "\"" + key + "\":";
  const auto p = text.find(at);
  return p == std::string::npos ? -1 : std::stoll(text.substr(p + at.size()));
}

TEST(LiveTickTest, PassTimesArePublishedAsADebugVariable) {
  RecordPlanHandler h([] { return Tuesday10(); });
  h.UpdatePlan(Template(1, std::string(kWeekHours, '1')));
  h.UpdateChannels(Template(1, ""), {"a", "b", "c", "d", "e", "f"});
  FakeTimer timer;
  auto tick = h.StartTickCheckLive(
      conc::Background(), [](const std::string&, bool) { std::this_thread::sleep_for(2ms); }, timer.Options(2));
  const std::int64_t passes = LiveCheckVar("passes");
  ASSERT_GE(passes, 0) << "published once a tick starts";
  struct Case {
    std::vector<std::string> unbind;
    std::int64_t bindings;
  } cases[] = {{{}, 6}, {{"a", "b"}, 4}, {{"c", "d", "e", "f"}, 0}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    h.DeleteChannels(cases[i].unbind);
    ASSERT_TRUE(timer.Fire());
    ASSERT_TRUE(timer.Armed(i + 2));
    EXPECT_EQ(LiveCheckVar("passes"), passes + static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(LiveCheckVar("bindings"), cases[i].bindings);
    // The pass time covers its callbacks: three of them, 2 ms each, in each of two slots.
    if (cases[i].bindings == 6) EXPECT_GE(LiveCheckVar("last_us"), 6000);
    EXPECT_LE(LiveCheckVar("last_us"), LiveCheckVar("max_us"));
  }
  tick->Stop();
}

}  // namespace
}  // namespace record
