/*
 * Checks that the "@setDataFrame" prefix can be added and removed without changing the payload,
 * that malformed input comes back untouched with an error, and that absent keys are left out.
 */
#include "vidadedav/pkg/rtmp/metadata.h"

#include <gtest/gtest.h>

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes OnMetaData() {
  Bytes b;
  amf0::WriteString(b, "onMetaData");
  ObjectPairArray o;
  o.push_back({"width", 1280.0});
  o.push_back({"height", 720.0});
  amf0::WriteObject(b, o);
  return b;
}

TEST(Metadata, EnsureRoundTrip) {
  // Adding the prefix twice or removing it where there is none must change nothing, so both calls
  // are repeated on their own kind of input.
  Bytes plain = OnMetaData();
  auto [with, err] = MetadataEnsureWithSdf(plain);
  ASSERT_FALSE(err);
  EXPECT_EQ(with.size(), plain.size() + 16);
  auto [again, err2] = MetadataEnsureWithSdf(with);
  EXPECT_EQ(again, with);
  auto [without, err3] = MetadataEnsureWithoutSdf(with);
  EXPECT_EQ(without, plain);
  auto [same, err4] = MetadataEnsureWithoutSdf(plain);
  EXPECT_EQ(same, plain);
  auto [o, perr] = ParseMetadata(with);
  ASSERT_FALSE(perr);
  EXPECT_EQ(o.FindNumber("height").first, 720);
}

TEST(Metadata, NotAStringKeepsInput) {
  // An empty AMF0 object, marker 3 and then the end sequence 0, 0, 9, stands where the name string
  // belongs.
  Bytes obj = {0x03, 0, 0, 9};
  auto [a, e1] = MetadataEnsureWithSdf(obj);
  EXPECT_TRUE(e1.Is(ErrAmfInvalidType));
  EXPECT_EQ(a, obj);
  auto [b, e2] = MetadataEnsureWithoutSdf(obj);
  EXPECT_TRUE(e2.Is(ErrAmfInvalidType));
  EXPECT_EQ(b, obj);
  EXPECT_TRUE(ParseMetadata(obj).second.Is(ErrAmfInvalidType));
}

TEST(Metadata, BuildLeavesOutAbsentKeys) {
  auto [b, err] = BuildMetadata(-1, -1, 10, 7);
  ASSERT_FALSE(err);
  auto [o, perr] = ParseMetadata(b);
  ASSERT_FALSE(perr);
  // Two codec ids plus version and vaz, which BuildMetadata adds on every call, make four.
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].Key, "audiocodecid");
  EXPECT_EQ(o.FindNumber("audiocodecid").first, 10);
  EXPECT_EQ(o[1].Key, "videocodecid");
  EXPECT_EQ(o[2].Key, "version");
  EXPECT_EQ(o[3].Key, "vaz");
}

}  // namespace
}  // namespace rtmp
