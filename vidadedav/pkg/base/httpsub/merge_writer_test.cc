/*
 * Exercises batching, dump limiting and the text hash without any network: callbacks and a log
 * hook record what comes out, and the tests compare those records with fixed expectations.
 */
#include "vidadedav/pkg/base/httpsub/merge_writer.h"

#include <gtest/gtest.h>

namespace {
connection::Block Bytes(size_t n) { return connection::Block(std::make_shared<const std::vector<uint8_t>>(n, 'x')); }
}  // namespace

TEST(MergeWriter, FlushesWhenTheThresholdIsReached) {
  // One entry per callback, holding the block sizes, so both the grouping and the order can be
  // checked.
  std::vector<std::vector<size_t>> calls;
  base::MergeWriter w([&](std::vector<connection::Block> bs) {
    std::vector<size_t> lens;
    for (auto& b : bs) lens.push_back(b.size());
    calls.push_back(lens);
  }, 4096);
  auto a = Bytes(1000);
  w.Write(a);
  w.Write(Bytes(1000));
  EXPECT_TRUE(calls.empty());
  // The total goes from 2000 to 4500, past 4096, so all three blocks leave together; the last one
  // is not split at the threshold.
  w.Write(Bytes(2500));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<size_t>{1000, 1000, 2500}));
  EXPECT_EQ(w.CurrSize(), 0);
  w.Flush();  // nothing collected: nothing called
  EXPECT_EQ(calls.size(), 1u);
  w.Write(Bytes(5000));  // one block at or over the threshold goes out at once
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::vector<size_t>{5000});
  // Ten bytes stay below the threshold, so the third call comes from the explicit Flush.
  w.Write(Bytes(10));
  w.Flush();
  EXPECT_EQ(calls.size(), 3u);
}

TEST(MergeWriter, KeepsReferencesNotCopies) {
  auto payload = std::make_shared<const std::vector<uint8_t>>(100, 'y');
  const uint8_t* seen = nullptr;
  // With a threshold of 1, a single non-empty block is flushed inside Write.
  base::MergeWriter w([&](std::vector<connection::Block> bs) { seen = bs[0].data(); }, 1);
  w.Write(connection::Block(payload));
  // Equal addresses, not just equal contents, show that the payload was not copied.
  EXPECT_EQ(seen, payload->data());
}

TEST(LogDump, ByLevel) {
  struct Case {
    vorniklog::Level level;
    std::vector<bool> want;
  } cases[] = {
      {vorniklog::LevelDebug, {true, true, false, false}},
      {vorniklog::LevelTrace, {true, true, true, true}},
      {vorniklog::LevelInfo, {false, false, false, false}},
  };
  for (auto& c : cases) {
    vorniklog::Logger l;
    l.Init({[&](vorniklog::Option& o) {
      o.Level = c.level;
      o.IsToStdout = false;
    }});
    // An allowance of 2 against four calls: debug runs out after the second, while trace ignores
    // the limit and info refuses from the start.
    base::LogDump d(l, 2);
    std::vector<bool> got;
    for (int i = 0; i < 4; ++i) got.push_back(d.ShouldDump());
    EXPECT_EQ(got, c.want) << int(c.level);
  }
}

TEST(LogDump, OutfPassesTheFilter) {
  std::vector<std::string> lines;
  vorniklog::Logger l;
  l.Init({[&](vorniklog::Option& o) {
    o.Level = vorniklog::LevelWarn;
    o.IsToStdout = false;
    o.TimestampFlag = false;
    o.ShortFileFlag = false;
    o.HookBackendOutFn = [&](vorniklog::Level, std::span<const uint8_t> b) { lines.emplace_back(b.begin(), b.end()); };
  }});
  base::LogDump d(l, 1);
  // Outf does not consult ShouldDump, and it borrows the logger's own level, hence the WARN tag in
  // the line.
  d.Outf("rtp {}", 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " WARN rtp 7\n");
}

TEST(GetHash, Fnv1a) {
  EXPECT_EQ(base::GetHash(""), 2166136261u);
  EXPECT_EQ(base::GetHash("a"), 0xe40c292cu);
  EXPECT_EQ(base::GetHash("foobar"), 0xbf9cf968u);
}
