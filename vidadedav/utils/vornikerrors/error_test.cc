/*
 * Checks how Wrap and CombineErrors treat errors: a wrapped error gains text about the call site
 * yet still matches its source through Is, while an unset error stays unset.
 */
#include "vidadedav/utils/vornikerrors/error.h"

#include <gtest/gtest.h>

#include "vidadedav/utils/vornikerrors/io.h"

using vornikerrors::Error;

namespace {
const Error kErrHeader = Error::New("vornikhttp: read http header failed");
}

TEST(Wrap, NoErrorStaysNoError) {
  EXPECT_FALSE(vornikerrors::Wrap(Error()));
  EXPECT_FALSE(vornikerrors::Wrap(Error(), {"x", "y"}));
}

TEST(Wrap, TextCarriesBaseNameAndLineAndKeepsIdentity) {
  // The expected text holds the line of the Wrap call, so each __LINE__ + 1 must stay directly
  // above the call it describes.
  int line = __LINE__ + 1;
  Error w = vornikerrors::Wrap(kErrHeader, {""});
  EXPECT_EQ(w.Text(), "vornikhttp: read http header failed([] error_test.cc:" + std::to_string(line) + ")");
  EXPECT_TRUE(w.Is(kErrHeader));
  EXPECT_FALSE(w == kErrHeader);
  line = __LINE__ + 1;
  Error w2 = vornikerrors::Wrap(w);
  EXPECT_EQ(w2.Text(), w.Text() + "(error_test.cc:" + std::to_string(line) + ")");
  EXPECT_TRUE(w2.Is(kErrHeader));
  EXPECT_FALSE(w2.Is(vornikerrors::ErrEOF));
  Error w3 = vornikerrors::Wrap(kErrHeader, {"a", "b"});
  EXPECT_NE(w3.Text().find("([a b] error_test.cc:"), std::string::npos);
}

TEST(Wrap, SameTextIsNotSameError) {
  // Identity does not come from the text: a second New with the same words makes an error that Is
  // tells apart.
  Error other = Error::New(kErrHeader.Text());
  EXPECT_FALSE(other.Is(kErrHeader));
}

TEST(CombineErrors, FirstSetWins) {
  EXPECT_FALSE(vornikerrors::CombineErrors({Error(), Error()}));
  EXPECT_TRUE(vornikerrors::CombineErrors({Error(), vornikerrors::ErrEOF, kErrHeader}) == vornikerrors::ErrEOF);
}
