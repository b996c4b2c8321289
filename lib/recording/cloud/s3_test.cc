#include "lib/recording/cloud/s3.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

TEST(S3, BadEndpointFailsEveryCallWithoutAborting) {
  auto c = NewSession({.Endpoint = "ftp://h"});
  S3Mannager m{c, "b", ""};
  auto [addr, err] = m.PutObject(std::chrono::steady_clock::now() + std::chrono::seconds(1), "x.ts", {}, "d", "c", "r/31");
  EXPECT_TRUE(err);
  EXPECT_EQ(addr, "");
}

TEST(S3, RefusedConnectionIsAnError) {
  // Port 1 on loopback: nothing listens there.
  auto c = NewSession({.AccessKey = "k", .SecretKey = "s", .Endpoint = "http://127.0.0.1:1"});
  S3Mannager m{c, "b", ""};
  auto [addr, err] = m.PutObject(std::chrono::steady_clock::now() + std::chrono::seconds(5), "x.ts", {}, "d", "c", "r/31");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("SecretKey"), std::string::npos);
}

}  // namespace
}  // namespace cloud
