#include <filesystem>
#include <string>

#include "vidadedav/pkg/httpapi/api/api_test_fixture.h"

namespace fs = std::filesystem;

namespace {

using apitest::Reply;

// The record routes over a storage folder of the test's own.
class RecordRoutesTest : public apitest::ApiTest {};

TEST_F(RecordRoutesTest, DeleteRemovesOnlyTheChannelsOwnFolder) {
  fs::path rec = tmp_ / "rec";
  WriteFile(rec / "d1" / "c1" / "20260305" / "1772704800000-4000.mp4", "x");
  WriteFile(rec / "d2" / "c2" / "20260305" / "1772704800000-4000.mp4", "x");
  fs::create_directories(tmp_ / "elsewhere" / "c9");
  WriteFile(tmp_ / "elsewhere" / "c9" / "keep.txt", "x");
  fs::create_directory_symlink(tmp_ / "elsewhere", rec / "lnk");
  // A channel part that climbs back into another device's folder, and a device folder that is
  // a link out of the storage folder.
  for (std::string name : {"d1_c1%2F..%2F..%2Fd2", "d1_..%2Fd2", "lnk_c9"}) {
    Reply r = Do("DELETE", "/api/groups/" + name + "/records");
    EXPECT_NE(r.status, 200) << name << " " << r.body;
  }
  EXPECT_EQ(Do("DELETE", "/api/groups/lnk_c9/records").status, 400);
  // Stream names from the query reach the index as they are.
  for (std::string name : {"d1_c1%2F..%2F..%2Fd2", "lnk_c9"}) {
    Reply r = Do("GET", "/api/records?stream_name=" + name + "&start_ms=1772704800000&end_ms=1772704860000");
    EXPECT_EQ(r.status, 400) << name << " " << r.body;
    EXPECT_EQ(Do("GET", "/api/records/months?stream_name=" + name + "&yyyymm=202603").status, 400) << name;
  }
  EXPECT_TRUE(fs::exists(rec / "d2" / "c2"));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / "c9" / "keep.txt"));
  EXPECT_EQ(Do("DELETE", "/api/groups/d1_c1/records").Json()["status"], "OK");
  EXPECT_FALSE(fs::exists(rec / "d1" / "c1"));
  EXPECT_TRUE(fs::exists(rec / "d2" / "c2"));
}

TEST_F(RecordRoutesTest, ListingRefusesBadSpansAndFollowsNewSegments) {
  fs::path day = tmp_ / "rec" / "d1" / "c1" / "20260305";
  const int64_t t0 = 1772704800000;
  WriteFile(day / (std::to_string(t0) + "-4000.mp4"), "x");
  auto list = [&](int64_t a, int64_t b) {
    return Do("GET", "/api/records?stream_name=d1_c1&start_ms=" + std::to_string(a) + "&end_ms=" + std::to_string(b) +
                         "&url=http://h:1");
  };
  ASSERT_EQ(list(t0, t0 + 60000).Json()["items"].size(), 1u);
  WriteFile(day / (std::to_string(t0 + 4000) + "-4000.mp4"), "x");
  EXPECT_EQ(list(t0, t0 + 60000).Json()["items"].size(), 2u);

  Reply r = list(t0 + 60000, t0);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "结束时间早于开始时间");
  r = list(t0, t0 + 8 * 86400000LL);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "时间范围超过7天");
  r = Do("GET", "/api/records?stream_name=d1_..&start_ms=1&end_ms=2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "stream name is error");
}

}  // namespace
