/*
 * Checks the buffer's seek and write rules on small byte strings, then the box sizes that depend
 * on them.
 */
#include "vidadedav/pkg/fmp4/buffer.h"

#include <gtest/gtest.h>

namespace fmp4 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Fmp4Buffer, SeekPastEndAppendsZerosThenWriteAppends) {
  Buffer b;
  b.Write(Bytes{1, 2, 3, 4});
  auto p = b.Seek(10, kSeekStart);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 10);
  EXPECT_EQ(b.Len(), 10u);
  b.Write(Bytes{7, 8});
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 7, 8}));
}

TEST(Fmp4Buffer, WriteInsideOverwritesThenAppends) {
  Buffer b;
  b.Write(Bytes{1, 2, 3, 4});
  // Moves to offset 2 of 4, so the three bytes written next overwrite two and append one.
  ASSERT_TRUE(b.Seek(-2, kSeekEnd));
  b.Write(Bytes{9, 9, 9});
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), (Bytes{1, 2, 9, 9, 9}));
  EXPECT_EQ(b.Pos(), 5);
  ASSERT_TRUE(b.Seek(-1, kSeekCurrent));
  EXPECT_EQ(b.Pos(), 4);
}

TEST(Fmp4Buffer, NegativeSeekFailsAndKeepsPosition) {
  Buffer b;
  b.Write(Bytes{1, 2});
  auto p = b.Seek(-3, kSeekCurrent);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ErrNegativePosition);
  EXPECT_EQ(b.Pos(), 2);
  // An unknown whence is no error: it moves to the start and ignores the offset.
  auto q = b.Seek(5, 7);  // unknown whence
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, 0);
  EXPECT_EQ(b.Read({}), ErrUnimplemented);
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Pos(), 0);
}

TEST(Fmp4Buffer, BoxSizesArePatchedOnClose) {
  Buffer b;
  mp4Writer w(b);
  w.StartBox("moov");
  w.StartFullBox("mvhd", 1, 0x000203);
  w.U16(5);
  w.EndBox();
  w.EndBox();
  // Sizes count the header and all children: mvhd is 8 + 4 (version and flags) + 2 = 14, and moov
  // is 8 + 14 = 22.
  Bytes want = {0, 0, 0, 22, 'm', 'o', 'o', 'v', 0, 0, 0, 14, 'm', 'v', 'h', 'd', 1, 0, 2, 3, 0, 5};
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), want);
}

}  // namespace
}  // namespace fmp4
