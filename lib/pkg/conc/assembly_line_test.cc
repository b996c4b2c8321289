#include "lib/pkg/conc/assembly_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace conc {
namespace {

struct Line {
  std::shared_ptr<FakeClock> clockp = std::make_shared<FakeClock>();
  FakeClock& clock = *clockp;
  std::pair<Context, CancelFunc> ctx = WithCancel(Background());
  std::shared_ptr<AssemblyLine> line;
  explicit Line(int workers, std::chrono::nanoseconds ttl = 30s)
      : line(NewAssemblyLine(ttl, workers, 30, {clockp, ctx.first})) {}
  ~Line() { ctx.second(); }
};

// Waits until the job sets the flag (real time, bounded).
void WaitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 5000 && v.load() < want; ++i) std::this_thread::sleep_for(1ms);
}

TEST(AssemblyLine, DuplicateKeysRunOnce) {
  Line l(3);
  std::atomic<int> runs{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(l.line->Add("same", [&] { ++runs; return std::error_code(); }));
  }
  ASSERT_TRUE(l.line->Add("marker", [&] { ++done; return std::error_code(); }));
  WaitFor(done, 1);
  // Jobs after the marker may still be on other workers; a second marker on one key flushes.
  for (int i = 0; i < 3; ++i) l.line->Add("flush" + std::to_string(i), [&] { ++done; return std::error_code(); });
  WaitFor(done, 4);
  EXPECT_EQ(runs, 1);
}

TEST(AssemblyLine, FailedJobFreesItsKey) {
  Line l(1);
  std::atomic<int> runs{0};
  l.line->Add("k", [&] { ++runs; return std::make_error_code(std::errc::io_error); });
  l.line->Add("k", [&] { ++runs; throw std::runtime_error("abort"); return std::error_code(); });
  l.line->Add("k", [&] { ++runs; return std::error_code(); });
  WaitFor(runs, 3);
  EXPECT_EQ(runs, 3);
  for (int i = 0; i < 1000 && !l.line->Claimed("k"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(l.line->Claimed("k"));
}

TEST(AssemblyLine, SuccessKeepsTheKeyForTheTtlPlusACleanerTick) {
  Line l(0, 30s);  // 0 workers means one
  std::atomic<int> runs{0};
  l.line->Add("k", [&] { ++runs; return std::error_code(); });
  WaitFor(runs, 1);
  for (int i = 0; i < 1000 && !l.line->Claimed("k"); ++i) std::this_thread::sleep_for(1ms);
  // Cleaner ticks every 5 s: at 30 s the claim is not yet older than the ttl.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(l.clock.WaitForSleepers(1));
    l.clock.Advance(5s);
  }
  ASSERT_TRUE(l.clock.WaitForSleepers(1));
  EXPECT_TRUE(l.line->Claimed("k"));
  std::atomic<int> marker{0};
  l.line->Add("k", [&] { ++runs; return std::error_code(); });  // dropped
  l.line->Add("marker", [&] { ++marker; return std::error_code(); });  // one worker: in order
  WaitFor(marker, 1);
  l.clock.Advance(5s);  // 35 s: released
  for (int i = 0; i < 1000 && l.line->Claimed("k"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(l.line->Claimed("k"));
  EXPECT_EQ(runs, 1);
  l.line->Add("k", [&] { ++runs; return std::error_code(); });
  WaitFor(runs, 2);
  EXPECT_EQ(runs, 2);
}

TEST(AssemblyLine, AddOrDropIfFullNeverWaits) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Background());
  auto gate = std::make_shared<std::pair<Context, CancelFunc>>(WithCancel(Background()));
  auto line = NewAssemblyLine(30s, 1, 2, {clock, ctx});
  std::atomic<int> started{0};
  line->Add("block", [&, gate] { ++started; gate->first.Wait(); return std::error_code(); });
  WaitFor(started, 1);
  EXPECT_TRUE(line->AddOrDropIfFull("a", [] { return std::error_code(); }));
  EXPECT_TRUE(line->AddOrDropIfFull("b", [] { return std::error_code(); }));
  EXPECT_FALSE(line->AddOrDropIfFull("c", [] { return std::error_code(); }));
  gate->second();
  cancel();
}

}  // namespace
}  // namespace conc
