/*
 * Pins down the buffer's capacity steps, its preference for moving over reallocating, and how it
 * recovers from oversized requests. Positions and capacities are compared exactly, so a change to
 * the growth policy shows up here. Warnings are counted through a hook in the process-wide default
 * logger, which makes logging part of the tested behaviour.
 */
#include "vidadedav/utils/vornikbytes/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniklog/logger.h"

using vornikbytes::Buffer;

namespace {
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Counts warning lines of the default logger.
struct WarnCounter {
  int warns = 0;
  WarnCounter() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level l, std::span<const uint8_t>) {
        if (l == vorniklog::LevelWarn) ++warns;
      };
    }});
  }
  // The hook holds a pointer to this object, so the logger must be set up afresh before the object
  // goes away.
  ~WarnCounter() { vorniklog::DefaultLogger().Init(); }
};
}  // namespace

TEST(Buffer, GrowFromEmpty) {
  Buffer b;
  b.Grow(1);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Cap(), 128u);
  Buffer big;
  big.Grow(2000000);
  // From 1048576 bytes on, the exact need is allocated with no rounding.
  EXPECT_EQ(big.Cap(), 2000000u);
}

TEST(Buffer, GrowMovesBeforeReallocating) {
  Buffer b(128);
  // Each byte equals its index, so the values show which bytes survived: 20 comes first after the
  // skip and 119 stays last.
  auto data = Seq(120);
  b.Write(data);
  b.Skip(20);  // 100 readable from rpos 20
  ASSERT_EQ(b.ReadPos(), 20u);
  b.Grow(28);  // 128 - 100 readable leaves exactly 28 after moving
  EXPECT_EQ(b.Cap(), 128u);
  EXPECT_EQ(b.ReadPos(), 0u);
  EXPECT_EQ(b.WritePos(), 100u);
  EXPECT_EQ(b.Bytes()[0], 20);
  b.Grow(200);
  // The need of 200 rounds up to 256 and is added to the 100 unread bytes.
  EXPECT_EQ(b.Cap(), 356u);
  EXPECT_EQ(b.Len(), 100u);
  EXPECT_EQ(b.Bytes()[99], 119);
}

TEST(Buffer, ReallocStepSizes) {
  struct Case {
    size_t need, cap;
  } cases[] = {{129, 256}, {1048575, 1048576}, {1048576, 1048576}, {100, 128}};
  for (auto c : cases) {
    Buffer b;
    b.Grow(c.need);
    EXPECT_EQ(b.Cap(), c.cap) << c.need;
  }
}

TEST(Buffer, OversizedSkipTruncateFlushRecover) {
  WarnCounter wc;
  Buffer b;
  b.WriteString("abcd");
  b.Skip(4);  // exact: silent
  EXPECT_EQ(wc.warns, 0);
  EXPECT_EQ(b.WritePos(), 0u);
  b.WriteString("abcd");
  // One more than the four unread bytes: the content is dropped with a warning, not left half
  // skipped.
  b.Skip(5);
  EXPECT_EQ(wc.warns, 1);
  EXPECT_EQ(b.Len(), 0u);
  b.WriteString("abcd");
  b.Truncate(9);
  EXPECT_EQ(wc.warns, 2);
  EXPECT_EQ(b.Len(), 0u);
  b.WriteString("ab");
  b.Flush(1000);
  EXPECT_EQ(wc.warns, 3);
  // Only 126 bytes were free, so the write position stops at the capacity. With the read position
  // at 0, the length equals it.
  EXPECT_EQ(b.Len(), b.Cap());
}

TEST(Buffer, PeekReadAndRefBytes) {
  Buffer b;
  b.WriteString("wxyz");
  EXPECT_EQ(b.Peek(10).size(), 4u);
  EXPECT_EQ(b.Len(), 4u);
  uint8_t none[1];
  Buffer empty;
  EXPECT_EQ(empty.Read(std::span<uint8_t>(none, 0)).first, 0u);
  EXPECT_FALSE(empty.Read(std::span<uint8_t>(none, 0)).second);
  EXPECT_TRUE(empty.Read(none).second == vornikerrors::ErrEOF);
  uint8_t two[2];
  auto [n, err] = b.Read(two);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(b.String(), "yz");
  b.Truncate(1);
  EXPECT_EQ(b.String(), "y");
  // Reading two of four bytes moved rpos to 2, and cutting one from the end moved wpos from 4 to
  // 3.
  EXPECT_EQ(b.DebugString(), "len(core)=128, rpos=2, wpos=3");

  std::vector<uint8_t> mine(8, 0);
  auto r = vornikbytes::NewBufferRefBytes(mine);
  EXPECT_EQ(r.Cap(), 8u);
  auto w = r.ReserveBytes(3);
  EXPECT_EQ(w.data(), mine.data());  // no copy
  w[0] = 'h';
  w[1] = 'i';
  // Reserving three bytes does not make them readable; only the two reported here become content.
  r.Flush(2);
  EXPECT_EQ(r.String(), "hi");
  r.ResetAndFree();
  EXPECT_EQ(r.Cap(), 0u);
  EXPECT_EQ(vornikbytes::Prefix(std::vector<uint8_t>{1, 2, 3}, 2).size(), 2u);
}
