/*
 * Runs the Annex-B and length-prefixed walkers over tiny buffers and checks the visited units
 * together with the error, because a failing walk may already have delivered units. The tables
 * pair each input with the expected units and outcome, and a final test compares addresses to show
 * that units are not copied.
 */
#include "vidadedav/pkg/avc/nalu.h"

#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/avc/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spans have no equality operator, so the views are copied into vectors for comparison.
std::vector<Bytes> ToBytes(const avc::NaluList& l) {
  std::vector<Bytes> r;
  for (auto s : l) r.emplace_back(s.begin(), s.end());
  return r;
}

TEST(IterateNaluAnnexb, Cases) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
    bool fails;
  };
  const uint8_t A = 0xA1, B = 0xB2;
  // For the dropped zeros, the second start code is found to begin at index 4, so the first unit
  // is just the byte at index 3. Back to back start codes stop the walk before anything is
  // visited.
  const Case cases[] = {
      {"two units", {0, 0, 0, 1, A, 0, 0, 1, B}, {{A}, {B}}, false},
      {"trailing zeros stay without a following start code", {0, 0, 1, A, 0, 0, 0}, {{A, 0, 0, 0}}, false},
      {"start code at the end", {0, 0, 1, A, 0, 0, 1}, {{A}}, true},
      {"no start code", {0xAA, 0xBB}, {{0xAA, 0xBB}}, true},
      {"leading garbage skipped", {0x11, 0, 0, 1, A}, {{A}}, false},
      {"zeros of the next start code dropped", {0, 0, 1, A, 0, 0, 0, 0, 1, B}, {{A}, {B}}, false},
      {"back to back start codes", {0, 0, 1, 0, 0, 1, B}, {}, true},
      {"only a start code", {0, 0, 0, 1}, {}, true},
      {"present but empty", {}, {{}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> got;
    Bytes in = c.in;
    // The reservation gives the empty vector a non-null data(), which is how the walker tells an
    // empty buffer from an absent one. It then visits one empty unit and returns ErrAvc.
    if (in.empty()) in.reserve(1);  // present but empty
    auto err = avc::IterateNaluAnnexb(std::span<const uint8_t>(in.data(), in.size()),
                                      [&](std::span<const uint8_t> n) { got.emplace_back(n.begin(), n.end()); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (err) {
      EXPECT_TRUE(err.Is(avc::ErrAvc));
      EXPECT_TRUE(err.Text().starts_with("vaz.avc: fxxk("));
    }
  }
}

TEST(IterateNaluAnnexb, AbsentBuffer) {
  // A default span has null data, and FAIL() proves that the visitor is not called.
  auto err = avc::IterateNaluAnnexb(std::span<const uint8_t>(), [](std::span<const uint8_t>) { FAIL(); });
  EXPECT_TRUE(err.Is(avc::ErrShortBuffer));
}

TEST(IterateNaluAvcc, Cases) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
    bool fails;
  };
  // The huge length gives an end of 4294967299 in 64-bit arithmetic, so it does not wrap and the
  // one remaining byte is still visited. Four or fewer bytes left count as a short buffer, even
  // when they are a complete length field.
  const Case cases[] = {
      {"one unit", {0, 0, 0, 2, 0xA, 0xB}, {{0xA, 0xB}}, false},
      {"zero length skipped", {0, 0, 0, 0, 0, 0, 0, 1, 0xC}, {{0xC}}, false},
      {"length past the end", {0, 0, 0, 5, 0xA, 0xB}, {{0xA, 0xB}}, true},
      {"length field alone", {0, 0, 0, 2, 0xA, 0xB, 0, 0, 0, 0}, {{0xA, 0xB}}, true},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xA}, {{0xA}}, true},
      {"empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [list, err] = avc::SplitNaluAvcc(c.in);
    EXPECT_EQ(ToBytes(list), c.want);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (err) {
      EXPECT_TRUE(err.Is(avc::ErrShortBuffer));
    }
  }
}

TEST(SplitNaluAnnexb, ViewsIntoTheBuffer) {
  Bytes in = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
  auto [list, err] = avc::SplitNaluAnnexb(in);
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].data(), in.data() + 4);
  // The second start code occupies indexes 6 to 8.
  EXPECT_EQ(list[1].data(), in.data() + 9);
}

}  // namespace
