#include "platform/expvar/expvar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(Expvar, OneDocumentWithComputedValues) {
  expvar::NewString("version").Set("v7.3.6");
  auto& n = expvar::NewInt("count");
  n.Add(3);
  int reads = 0;
  expvar::Publish("computed", std::make_shared<expvar::Func>([&] { return std::to_string(++reads); }));
  auto doc = nlohmann::json::parse(expvar::JSON());
  EXPECT_EQ(doc["version"], "v7.3.6");
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["computed"], 1);
  EXPECT_EQ(nlohmann::json::parse(expvar::JSON())["computed"], 2);  // computed on each read
  EXPECT_EQ(expvar::Get("nothing"), nullptr);
  EXPECT_EQ(expvar::Quote("a\"<"), "\"a\\\"\\u003c\"");
}

TEST(ExpvarDeathTest, PublishingANameTwiceAborts) {
  EXPECT_DEATH(
      {
        expvar::NewInt("twice");
        expvar::NewInt("twice");
      },
      "Reuse of exported var name: twice");
}

}  // namespace
