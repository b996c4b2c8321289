/*
 * Checks the media core against fake bridges: capability lookup per protocol, batch counting,
 * start-up hand-over, registration, rebinding, grant removal, status pushes and lookups. The first
 * tests build a bare Core or none at all, so they need no store. The CoreStartTest cases put
 * devices in the store first, call the core, then read the effect from the fakes' recorded calls,
 * the key-value store or the captured log. Recorded calls are read under the fake's own mutex.
 */
#include "internal/core/media/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"
#include "lib/pkg/web/jsonx.h"

namespace media {
namespace {

using testing::CoreTest;
using testing::FakeAdderLiver;
using testing::FakeGB;
using testing::FakeOnvif;

// ---- capability lookup ----

// Which bridge a lookup reached, or its error text.
template <class T>
std::string Reach(const Core& c, std::string_view protocol) {
  auto r = Iface<T>{&c}.Get(protocol);
  if (!r) return "error: " + r.error();
  // Casting to void* yields the address of the complete object, so a bridge reached through one
  // interface compares equal to the same bridge held through another. Comparing the interface
  // pointers directly could fail, since each base of an object may sit at a different address.
  void* p = dynamic_cast<void*>(r->get());
  if (p == dynamic_cast<void*>(c.GB28181.get())) return "GB28181";
  if (p == dynamic_cast<void*>(c.ONVIF.get())) return "ONVIF";
  if (p == dynamic_cast<void*>(c.PUSH.get())) return "PUSH";
  if (p == dynamic_cast<void*>(c.PULL.get())) return "PULL";
  return "other";
}

// The two error texts separate two cases: PUSH is a known protocol whose bridge is null here,
// while HIKSDK or an empty name does not resolve to the capability at all. A wired bridge that
// lacks the interface, such as GB28181 asked for Adder, gives the second text too.
TEST(CoreIface, GetFindsTheCapabilityByWhatTheBridgeOffers) {
  Core c;
  c.GB28181 = std::make_shared<FakeGB>();
  c.ONVIF = std::make_shared<FakeOnvif>();
  c.PULL = std::make_shared<FakeAdderLiver>();
  // PUSH left unwired.
  struct Case {
    // Both strings are filled while the array is initialised, so every lookup has run before the
    // loop compares them.
    std::string got, want;
  } cases[] = {
      {Reach<Liver>(c, "onvif"), "ONVIF"},
      {Reach<Liver>(c, "Onvif"), "ONVIF"},
      {Reach<Liver>(c, "ONVIF"), "ONVIF"},  // declared as OnvifControler, offers Liver
      {Reach<Liver>(c, "gb28181"), "GB28181"},
      {Reach<Delter>(c, "GB28181"), "GB28181"},
      {Reach<Recorder>(c, "GB28181"), "GB28181"},
      {Reach<Adder>(c, "GB28181"), "error: 该协议不支持的功能"},
      {Reach<Discover>(c, "GB28181"), "error: 该协议不支持的功能"},
      {Reach<Discover>(c, "onvif"), "ONVIF"},
      {Reach<DeviceControler>(c, "ONVIF"), "ONVIF"},
      {Reach<Recorder>(c, "ONVIF"), "error: 该协议不支持的功能"},
      {Reach<Adder>(c, "pull"), "PULL"},
      {Reach<Delter>(c, "PULL"), "error: 该协议不支持的功能"},
      {Reach<Liver>(c, "PUSH"), "error: 不支持的协议"},
      {Reach<Liver>(c, "HIKSDK"), "error: 该协议不支持的功能"},
      {Reach<Liver>(c, "PLSDK"), "error: 该协议不支持的功能"},
      {Reach<Liver>(c, ""), "error: 该协议不支持的功能"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Factory succeeds for a known protocol even when its field is null: the variant then holds an
// empty Liver pointer. A caller must test the pointer as well as the result, as Get does when it
// answers with an error for the unwired PUSH.
TEST(CoreIface, FactoryGivesAnEmptyValueForAnUnwiredField) {
  Core c;
  auto v = c.Factory("push");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Liver>>(*v));
  EXPECT_EQ(std::get<std::shared_ptr<Liver>>(*v), nullptr);
  EXPECT_EQ(c.Factory("EHOME").error(), "该协议不支持的功能");
}

TEST(CoreBatch, AFailingItemIsCountedAndTheNextRuns) {
  BatchHandleOutput out;
  int ran = 0;
  for (std::string id : {"a", "b", "c"})
    DoBatchHandle(out, id, [&]() -> Status {
      ++ran;
      // The message ends up in the item's Error, while the text given to With must not show there
      // or in the JSON.
      if (id == "b") return std::unexpected(web::ErrDevice.Msg("该协议不支持的功能").With("detail"));
      return {};
    });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(out.Success, 2);
  EXPECT_EQ(out.Failure, 1);
  ASSERT_EQ(out.Result.size(), 3u);
  EXPECT_EQ(out.Result[0].ID, "a");
  EXPECT_EQ(out.Result[0].Error, "");
  EXPECT_EQ(out.Result[1].ID, "b");
  EXPECT_EQ(out.Result[1].Error, "该协议不支持的功能");
  EXPECT_EQ(out.Result[2].Error, "");
  // An empty error is left out of the JSON, so the items a and c carry only their id.
  EXPECT_EQ(jsonx::Marshal(out),
            R"({"success":2,"failure":1,"result":[{"id":"a"},{"id":"b","error":"该协议不支持的功能"},{"id":"c"}]})");
}

// ---- start-up hand-over, registration, rebinding ----

class CoreStartTest : public CoreTest {};
OMB_BOTH_ENGINES(CoreStartTest);

TEST_P(CoreStartTest, InitDeviceHandsStoredDevicesToTheirBridges) {
  for (int i = 0; i < 25; ++i) {
    Device d = PutDevice(fmt::format("Ppull{:02d}", i), "PULL");
    Device back;
    ASSERT_TRUE(store_->UpdateDevice(back, d.ID, [&](Device& x) { x.URL = "rtsp://10.0.0.9/s" + std::to_string(i); }));
  }
  Device o = PutDevice("Ocam", "ONVIF");
  {
    Device back;
    ASSERT_TRUE(store_->UpdateDevice(back, o.ID, [](Device& x) {
      x.IP = "192.168.1.5";
      x.Port = 8000;
      x.MediaTransport = "UDP";
      x.Username = "admin";
    }));
  }
  PutDevice("34020000001320000001", "GB28181");
  PutDevice("Rpush", "PUSH");

  core_->InitDevice();
  {
    std::lock_guard l(pull_->calls.mu);
    ASSERT_EQ(pull_->calls.adds.size(), 25u);
    // MatchesRegex must match the whole entry, so an extra or missing field fails, not only a
    // wrong one.
    for (const auto& a : pull_->calls.adds) EXPECT_THAT(a, ::testing::MatchesRegex("PULL\\|Ppull[0-9]+\\|rtsp://10\\.0\\.0\\.9/s[0-9]+\\|ServerRestart"));
  }
  {
    std::lock_guard l(push_->calls.mu);
    EXPECT_THAT(push_->calls.adds, ::testing::ElementsAre("rtmp|Rpush||"));
  }
  // The ONVIF add may still be under way when InitDevice returns, so the test waits for one. The
  // pull and push adds are read without waiting and so must be finished by then.
  ASSERT_EQ(onvif_->calls.WaitAdds(1), 1u);
  {
    std::lock_guard l(onvif_->calls.mu);
    EXPECT_EQ(onvif_->calls.adds[0], "onvif|Ocam|192.168.1.5:8000|ServerRestart|UDP");
  }
  std::lock_guard l(gb_->calls.mu);
  EXPECT_TRUE(gb_->calls.adds.empty());
}

TEST_P(CoreStartTest, InitDeviceLogsAMissingBridgeAndGoesOn) {
  PutDevice("Rpush", "PUSH");
  PutDevice("Ppull", "PULL");
  // The bridge is removed after both devices are stored, so InitDevice meets a PUSH device with
  // nothing to hand it to; the PULL device must still arrive.
  core_->PUSH = nullptr;
  core_->InitDevice();
  std::lock_guard l(pull_->calls.mu);
  EXPECT_EQ(pull_->calls.adds.size(), 1u);
  auto lines = CapturedLines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("init push err=不支持的协议")));
}

TEST_P(CoreStartTest, RegisterAnswersCredentialsAndSubscriptions) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  {
    Device back;
    ASSERT_TRUE(store_->UpdateDevice(back, d.ID, [](Device& x) {
      x.Username = "34020000001320000001";
      x.Password = "devpass";
    }));
  }
  auto [out, err] = core_->Register({"34020000001320000001", "10.0.0.3:5060"});
  ASSERT_FALSE(err);
  EXPECT_EQ(out.Username, "34020000001320000001");
  EXPECT_EQ(out.Password, "devpass");
  // A subscription flag that is off is answered as -1, not 0; one that is on is answered as 1, as
  // the second registration shows.
  EXPECT_EQ(out.CatelogSubscribe, -1);
  EXPECT_EQ(out.AlarmSubscribe, -1);
  EXPECT_EQ(out.PositionSubscribe, -1);

  Device back;
  ASSERT_TRUE(store_->UpdateDevice(back, d.ID, [](Device& x) {
    x.GB.CatelogSubscribe = true;
    x.GB.PositionSubscribe = true;
  }));
  auto [on, err2] = core_->Register({"34020000001320000001", ""});
  ASSERT_FALSE(err2);
  EXPECT_EQ(on.CatelogSubscribe, 1);
  EXPECT_EQ(on.AlarmSubscribe, -1);
  EXPECT_EQ(on.PositionSubscribe, 1);

  auto [none, err3] = core_->Register({"34020000001329999999", ""});
  ASSERT_TRUE(err3);
  EXPECT_EQ(*err3, "设备不存在");
}

TEST_P(CoreStartTest, ChangeServiceNeverWaitsOnItsUnreadQueue) {
  PutDevice("Ocam", "ONVIF");
  // The queue holds 30; every further rebinding is counted as dropped instead of hanging.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(core_->ChangeService({}, "Ocam", "", "vaz1")) << i;
  // 40 rebindings against a queue of 30 leave 40 - 30 = 10 dropped. A dropped one still returns
  // success, as asserted in the loop.
  EXPECT_EQ(core_->DelChDropped(), 10u);
  // A second cache over the same key-value store sees what the core wrote there.
  data::Cache cache(kv_);
  EXPECT_EQ(cache.GetDeviceWithService("Ocam").value_or(""), "vaz1");
  auto missing = core_->ChangeService({}, "nope", "", "vaz1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "设备不存在");
}

TEST_P(CoreStartTest, OnDelUserRemovesOnlyThatUsersGrants) {
  // Shares and grants of two users; deleting one leaves the other's.
  UserChannel a{"alice", "D_1", "D"}, b{"bob", "D_1", "D"};
  std::vector<UserChannel> grants{a, b};
  ASSERT_TRUE(store_->CreatUserChannel(grants));
  core_->OnDelUser("alice");
  // The fallback differs on purpose: a failed lookup yields "x" here and an empty list for bob, so
  // neither check can pass on a store error.
  EXPECT_THAT(store_->FindUserChannelByUsername("alice").value_or(std::vector<std::string>{"x"}), ::testing::IsEmpty());
  EXPECT_THAT(store_->FindUserChannelByUsername("bob").value_or(std::vector<std::string>{}), ::testing::ElementsAre("D_1"));
}

TEST_P(CoreStartTest, PushDeviceStatusWalksEveryPage) {
  for (int i = 0; i < 150; ++i) PutDevice(fmt::format("340200000013200{:05d}", i), "GB28181", i % 2 == 0);
  // An empty list of IDs stands for all stored devices: 150 devices give 150 stream entries,
  // whichever value the alternating flag had.
  ASSERT_TRUE(core_->PushDeviceStatus({}));
  EXPECT_EQ(kv_->XLen({}, std::string(data::Cache::kStatusStream)).value_or(-1), 150);
  // named devices: a missing one is only logged
  ASSERT_TRUE(core_->PushDeviceStatus({"34020000001320000001", "nope"}));
  // The named ID is the one stored for i = 1, so it adds one entry to the 150, and the unknown one
  // adds none.
  EXPECT_EQ(kv_->XLen({}, std::string(data::Cache::kStatusStream)).value_or(-1), 151);
}

// The result has two layers: the outer one tells whether the lookup itself worked, the bool in the
// pair whether a record was found. A missing record is thus a success with false.
TEST_P(CoreStartTest, LookupsAnswerNotFoundWithoutError) {
  auto d = core_->GetDevice("missing");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->second);
  auto c = core_->GetChannel("missing");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->second);
  auto b = core_->GetChannelByBID("D", "missing");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->second);
}

}  // namespace
}  // namespace media
