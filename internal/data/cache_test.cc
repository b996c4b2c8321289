/*
 * Exercises the cache facade on an in-memory client whose time comes from a fake clock, so expiry
 * is tested without waiting. Each test starts with its own empty store. Values written by the
 * typed methods are also read back by literal key, which pins the key and field names.
 */
#include "internal/data/cache.h"

#include <gtest/gtest.h>

namespace data {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  // Members are initialised in this order: the client needs the clock, and the cache needs the
  // client.
  std::shared_ptr<conc::FakeClock> clock_ = std::make_shared<conc::FakeClock>();
  std::shared_ptr<KvClient> kv_ = NewMemoryKv(clock_);
  Cache cache_{kv_};
  conc::Context ctx_ = conc::Background();
};

TEST_F(CacheTest, DeviceServiceExpiresAfterSixHours) {
  auto none = cache_.GetDeviceWithService("dev1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(cache_.SetDeviceWithService("dev1", "ignored", "vaz-1"));
  EXPECT_EQ(*cache_.Get("devices:dev1:smsserver"), "vaz-1");
  // Checks both sides of the limit: one second before six hours the value is there, at exactly six
  // hours it is gone.
  clock_->Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(*cache_.GetDeviceWithService("dev1"), "vaz-1");
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(*cache_.GetDeviceWithService("dev1"), "");
  // The pass-through keeps the missing-key error.
  auto raw = cache_.Get("devices:dev1:smsserver");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().nil());
}

TEST_F(CacheTest, ServiceLoadFields) {
  ASSERT_TRUE(cache_.AddServiceLoad(ctx_, "s1", -1));
  auto load = cache_.ServiceLoad(ctx_, "s1");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->Len, -1);
  EXPECT_EQ(load->Cap, 0);
  ASSERT_TRUE(cache_.SetServiceLoadCap(ctx_, "s1", 30));
  ASSERT_TRUE(cache_.AddServiceLoad(ctx_, "s1", 3));
  load = cache_.ServiceLoad(ctx_, "s1");
  EXPECT_EQ(load->Len, 2);
  EXPECT_EQ(load->Cap, 30);
  ASSERT_TRUE(cache_.SetServiceLoad(ctx_, "s1", ServiceLoad{5, 9}));
  EXPECT_EQ(*cache_.HGet("service:s1:load", "len"), "5");
  EXPECT_EQ(cache_.HGetAll("service:s1:load")->size(), 2u);
  EXPECT_EQ(cache_.ServiceLoad(ctx_, "never")->Len, 0);
  // Only fields that existed are counted, so "nope" adds nothing.
  EXPECT_EQ(*cache_.HDel("service:s1:load", {"len", "nope"}), 1);
  EXPECT_TRUE(cache_.HGet("service:s1:load", "len").error().nil());
  EXPECT_EQ(*cache_.HSet("h", FieldValues{{"a", "1"}, {"b", "2"}}), 2);
  // Field "a" already exists, so its new value is stored but the count of new fields is 0.
  EXPECT_EQ(*cache_.HSet("h", FieldValues{{"a", "3"}}), 0);
}

TEST_F(CacheTest, ServiceLoadJson) {
  ServiceLoad l{3, 10};
  EXPECT_EQ(l.MarshalBinary(), R"({"Len":3,"Cap":10})");
  ServiceLoad back;
  ASSERT_TRUE(back.UnmarshalBinary(R"({"Cap":10,"Len":3})"));
  EXPECT_EQ(back.Len, 3);
  EXPECT_EQ(back.Cap, 10);
  EXPECT_FALSE(back.UnmarshalBinary("nope"));
}

TEST_F(CacheTest, StatusStreamIsTrimmed) {
  for (int i = 0; i < 5010; ++i) ASSERT_TRUE(cache_.PushDeviceStatus("d" + std::to_string(i), i % 2 == 0, "m", "v"));
  EXPECT_EQ(*kv_->XLen(ctx_, "device:status:change"), 5000);
}

TEST_F(CacheTest, ErrorsAreValuesNotCrashes) {
  ASSERT_TRUE(cache_.Set("s", "text", {}));
  auto h = cache_.HGet("s", "f");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, KvError::Code::kWrongType);
  // The increment creates the hash and HSet then puts "abc" in len, so the last increment meets a
  // text it can't add to. HSet passes as true although its count is 0, because only the presence
  // of a result is tested.
  EXPECT_FALSE(cache_.AddServiceLoad(ctx_, "x", 1) && cache_.HSet("service:x:load", FieldValues{{"len", "abc"}}) &&
               cache_.AddServiceLoad(ctx_, "x", 1));
  auto [done, cancel] = conc::WithCancel(ctx_);
  // The context is cancelled before the call, so even a plain read has to return an error.
  cancel();
  EXPECT_FALSE(cache_.ServiceLoad(done, "s1"));
}

}  // namespace
}  // namespace data
