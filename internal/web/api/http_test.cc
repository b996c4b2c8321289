#include "internal/web/api/http.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(RequestLog, QueryLeavesOutTheTokenValue) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {{"", ""},
               {"a=1", "a=1"},
               {"token=secret", "token="},
               {"a=1&token=secret&b=2", "a=1&token=&b=2"},
               {"mytoken=x&token", "mytoken=x&token"},
               {"token=a&token=b", "token=&token="},
               {"vaz_secret=abc&x=1", "vaz_secret=&x=1"}};
  for (const auto& c : cases) EXPECT_EQ(QueryWithoutToken(c.raw), c.want) << c.raw;
}

TEST(RequestLog, BodiesOfSkippedPathsAreNotRecorded) {
  for (const char* p : {"/health", "/events", "/debug/pprof/", "/vaz/groups", "/cloud", "/cloud/index.html",
                        "/records/cloud/download/x.mp4", "/gbrecords/a.mp4"})
    EXPECT_TRUE(SkipBodyLog(p)) << p;
  for (const char* p : {"/devices", "/health/x", "/debug/pprof/heap", "/records", "/gbrecordsx"}) EXPECT_FALSE(SkipBodyLog(p)) << p;
}

}  // namespace
}  // namespace api
