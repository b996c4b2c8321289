#include "vidadedav/pkg/storage/cloud/s3.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

TEST(S3, ObjectKeyIsACleanPath) {
  struct Case {
    const char *prefix, *dev, *ch, *name, *want;
  } cases[] = {
      {"r/31", "d1", "c1", "20241210/1733760000000-20000.ts", "r/31/d1/c1/20241210/1733760000000-20000.ts"},
      {"r/31", "", "c1", "x.ts", "r/31/c1/x.ts"},
      {"r/31", "d1", ".", "x.ts", "r/31/d1/x.ts"},
      {"r/31", "d1", "..", "x.ts", "r/31/x.ts"},
      {"", "d1", "c1", "x.ts", "/d1/c1/x.ts"},
  };
  for (auto& c : cases) EXPECT_EQ(ObjectKey(c.prefix, c.dev, c.ch, c.name), c.want) << c.want;
  EXPECT_EQ(CleanPath("/a/../../b"), "/b");
  EXPECT_EQ(CleanPath("../a"), "../a");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(S3, EndpointForms) {
  EXPECT_EQ(NewSession({.Endpoint = "http://127.0.0.1:9000/"})->EndpointURL(), "http://127.0.0.1:9000");
  EXPECT_EQ(NewSession({.Endpoint = "minio.local:9000"})->EndpointURL(), "https://minio.local:9000");
  EXPECT_EQ(NewSession({.Region = "eu-west-1"})->EndpointURL(), "https://s3.eu-west-1.amazonaws.com");
}

}  // namespace
}  // namespace cloud
