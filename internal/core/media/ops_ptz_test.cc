// PTZ, presets, subscriptions, talk and broadcast through the core over the real store.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::CoreTest;

constexpr char kGB[] = "34020000001320000001";
constexpr char kCam[] = "34020000001310000001";

class PTZTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gbCh_ = PutChannel(PutDevice(kGB, "GB28181"), kCam);
    onvifCh_ = PutChannel(PutDevice("Ocam", "ONVIF"), "profile_1");
    pullCh_ = PutChannel(PutDevice("Ppull", "PULL"), "main");
    pushCh_ = PutChannel(PutDevice("Ppush", "PUSH"), "main");
  }
  // Every command any bridge received.
  std::vector<std::string> Sent() {
    auto out = gb_->calls.Asked();
    for (auto& a : onvif_->calls.Asked()) out.push_back(a);
    return out;
  }
  Channel gbCh_, onvifCh_, pullCh_, pushCh_;
};
OMB_BOTH_ENGINES(PTZTest);

// ---- PTZ ----

TEST_P(PTZTest, PTZStartSteersTheChannelsOwnDeviceByItsKey) {
  // The given device id is not looked at: not even a missing one stops the command.
  ASSERT_TRUE(core_->PTZStart({}, "missing", gbCh_.ID, "LEFT", 50));
  ASSERT_TRUE(core_->PTZStart({}, "", onvifCh_.ID, "zoom_in", 100));
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("PTZControll|") + kGB + "|" + kCam + " LEFT 50"));
  EXPECT_THAT(onvif_->calls.Asked(), ElementsAre("PTZControll|Ocam|profile_1 zoom_in 100"));
  EXPECT_THAT(CapturedLines(), ::testing::Contains(std::string("PTZControll DeviceID=") + kGB + " ChannelID=" + kCam));
}

TEST_P(PTZTest, PTZStopChecksTheGivenDeviceAndStopsTheChannelsOwn) {
  ASSERT_TRUE(core_->PTZStop({}, "Ocam", gbCh_.ID, "ignored", 77));
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("PTZStopControll|") + kGB + "|" + kCam));

  auto r = core_->PTZStop({}, "missing", gbCh_.ID, "", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrNotFound));
  EXPECT_EQ(r.error().Message(), "设备不存在");
  EXPECT_THAT(r.error().Details(), ElementsAre("c.store.GetDevice(&dev, deviceID[missing])"));
  EXPECT_EQ(gb_->calls.Asked().size(), 1u);
}

// Every command refused before any bridge is asked, and a bridge's refusal passed on.
TEST_P(PTZTest, CommandsAreRefusedByProtocolStoreAndBridge) {
  using Op = std::function<Status()>;
  auto start = [&](std::string ch) -> Op { return [=, this] { return core_->PTZStart({}, kGB, ch, "LEFT", 50); }; };
  auto stop = [&](std::string dev, std::string ch) -> Op {
    return [=, this] { return core_->PTZStop({}, dev, ch, "", 0); };
  };
  auto set = [&](std::string dev, std::string ch) -> Op {
    return [=, this] { return core_->SetPreset({}, dev, ch, 3, "door"); };
  };
  auto go = [&](std::string dev, std::string ch) -> Op {
    return [=, this] { return core_->GotoPreset({}, dev, ch, 3); };
  };
  auto clear = [&](std::string dev, std::string ch) -> Op {
    return [=, this] { return core_->ClearPreset({}, dev, ch, 3); };
  };
  auto find = [&](std::string dev, std::string ch) -> Op {
    return [=, this]() -> Status {
      auto r = core_->FindPreset({}, dev, ch);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  struct Case {
    std::string name;
    Op op;
    web::Error reason;
    std::string msg;
  } cases[] = {
      {"start without a channel", start(""), web::ErrDevice, "该协议不支持的功能"},
      {"start on a missing channel", start("missing"), web::ErrStore, "数据发生错误"},
      {"start on a pulled channel", start(pullCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"start on a pushed channel", start(pushCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"stop on a pulled channel", stop("Ppull", pullCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"stop without a channel", stop(kGB, ""), web::ErrDevice, "该协议不支持的功能"},
      {"set on a pushed channel", set("Ppush", pushCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"goto on a pulled channel", go("Ppull", pullCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"clear of a missing device", clear("missing", gbCh_.ID), web::ErrNotFound, "设备不存在"},
      {"clear on a missing channel", clear(kGB, "missing"), web::ErrStore, "数据发生错误"},
      {"find on a pulled channel", find("Ppull", pullCh_.ID), web::ErrDevice, "该协议不支持的功能"},
      {"find on a missing channel", find(kGB, "missing"), web::ErrNotFound, "通道不存在"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.reason)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Message(), c.msg) << c.name;
  }
  EXPECT_THAT(Sent(), IsEmpty());

  // A bridge's refusal travels as its text; a bridge not wired is "不支持的协议".
  for (std::string cmd : {"PTZControll", "PTZStopControll", "PresetControl", "PresetQuery"})
    gb_->calls.fail[cmd] = "device is offline";
  for (auto& op : {start(gbCh_.ID), stop(kGB, gbCh_.ID), set(kGB, gbCh_.ID), find(kGB, gbCh_.ID)}) {
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(web::ErrDevice));
    EXPECT_EQ(r.error().Message(), "device is offline");
  }
  core_->GB28181 = nullptr;
  auto r = start(gbCh_.ID)();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "不支持的协议");
}

// ---- presets ----

TEST_P(PTZTest, PresetCommandsCarryTheCommandNameAndNumber) {
  ASSERT_TRUE(core_->SetPreset({}, kGB, gbCh_.ID, 3, "door"));
  ASSERT_TRUE(core_->GotoPreset({}, kGB, gbCh_.ID, 3));
  ASSERT_TRUE(core_->ClearPreset({}, kGB, gbCh_.ID, 255));
  ASSERT_TRUE(core_->SetPreset({}, "Ocam", onvifCh_.ID, 1, "gate"));
  const std::string to = std::string("PresetControl|") + kGB + "|" + kCam;
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(to + " SET 3 door", to + " GOTO 3 ", to + " DELETE 255 "));
  EXPECT_THAT(onvif_->calls.Asked(), ElementsAre("PresetControl|Ocam|profile_1 SET 1 gate"));
}

// A GB28181 preset is one byte of the command and 0 is none: anything else would reach the
// camera as a corrupted command.
TEST_P(PTZTest, GB28181PresetNumbersOutsideOneByteAreRefusedBeforeSending) {
  for (int n : {0, -1, 256, 1000, std::numeric_limits<int>::min()}) {
    for (auto r : {core_->SetPreset({}, kGB, gbCh_.ID, n, "x"), core_->GotoPreset({}, kGB, gbCh_.ID, n),
                   core_->ClearPreset({}, kGB, gbCh_.ID, n)}) {
      ASSERT_FALSE(r) << n;
      EXPECT_TRUE(r.error().Is(web::ErrBadRequest)) << n;
      EXPECT_THAT(r.error().Details(), ElementsAre("preset[" + std::to_string(n) + "] not in 1..255"));
    }
  }
  EXPECT_THAT(gb_->calls.Asked(), IsEmpty());
  // ONVIF presets are tokens: the number is the bridge's to judge.
  EXPECT_TRUE(core_->GotoPreset({}, "Ocam", onvifCh_.ID, 0));
}

TEST_P(PTZTest, FindPresetChecksTheDeviceBeforeLookingItUp) {
  // "missing" is no device: the mismatch is found first.
  auto r = core_->FindPreset({}, "missing", gbCh_.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrBadRequest));
  EXPECT_EQ(r.error().Message(), "设备与通道不匹配");
  EXPECT_THAT(r.error().Details(), ElementsAre(std::string("deviceID[missing] != ch.DeviceID[") + kGB + "]"));

  gb_->presets = {{"1", "门口", {}}, {"7", "", {}}};
  auto got = core_->FindPreset({}, kGB, gbCh_.ID);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "门口");
  EXPECT_EQ((*got)[0].index, "1");
  EXPECT_EQ((*got)[1].name, "");
  EXPECT_EQ((*got)[1].index, "7");
  EXPECT_TRUE((*got)[0].enabled && (*got)[1].enabled);
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("PresetQuery|") + kGB + "|" + kCam));
}

// ---- subscriptions ----

TEST_P(PTZTest, SetSubscribeRunsTheThreeCallsTogether) {
  gb_->subscribeTogether = 3;  // each call waits until all three have started
  Core::SetSubscribesInput in;
  in.Alarm = true;
  ASSERT_TRUE(core_->SetSubscribe(kGB, in)) << "the subscriptions ran one after another";
  const std::string d = kGB;
  EXPECT_THAT(gb_->calls.Asked(), UnorderedElementsAre("SubscribeCatalog|" + d + "|off", "SubscribePosition|" + d + "|off",
                                                       "SubscriteAlarm|" + d + "|on"));
}

TEST_P(PTZTest, SetSubscribeOnAnOnvifDeviceStoresThenFails) {
  Core::SetSubscribesInput in;
  in.Position = true;
  in.NotifyURL = "http://127.0.0.1:9/n";
  auto r = core_->SetSubscribe("Ocam", in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrDevice));
  EXPECT_EQ(r.error().Message(), "该协议不支持的功能");
  ASSERT_TRUE(Stored("Ocam"));
  EXPECT_TRUE(Stored("Ocam")->GB.PositionSubscribe);
  EXPECT_EQ(Stored("Ocam")->GB.NotifyURL, "http://127.0.0.1:9/n");
  EXPECT_THAT(Sent(), IsEmpty());
}

// ---- talk and broadcast ----

TEST_P(PTZTest, BroadcastReadyOpensTheSessionOfTheChannel) {
  auto r = core_->BroadcastReady({}, gbCh_.ID);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "TCP/RTP/AVP");
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("SipBroadcast|") + kGB + "|" + kCam));

  gb_->calls.fail["SipBroadcast"] = "device is offline";
  struct Case {
    std::string channel;
    web::Error reason;
    std::string msg;
  } cases[] = {
      {pullCh_.ID, web::ErrDevice, "该协议不支持的功能"},
      {onvifCh_.ID, web::ErrDevice, "该协议不支持的功能"},
      {"missing", web::ErrNotFound, "设备不存在"},
      {gbCh_.ID, web::ErrDevice, "device is offline"},
  };
  for (const auto& c : cases) {
    auto f = core_->BroadcastReady({}, c.channel);
    ASSERT_FALSE(f) << c.channel;
    EXPECT_TRUE(f.error().Is(c.reason)) << c.channel << ": " << f.error().Text();
    EXPECT_EQ(f.error().Message(), c.msg) << c.channel;
  }
}

TEST_P(PTZTest, BroadcastLogsAFailedTalkAndSucceeds) {
  gb_->calls.fail["Talk"] = "设备响应超时";
  ASSERT_TRUE(core_->Broadcast({}, kGB, kCam, nullptr));
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("Talk|") + kGB + "|" + kCam));
  EXPECT_THAT(CapturedLines(), ::testing::Contains("talk err=设备响应超时"));

  auto missing = core_->Broadcast({}, "missing", kCam, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "设备不存在");
  auto pulled = core_->Broadcast({}, "Ppull", "main", nullptr);
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().Is(web::ErrDevice));
  EXPECT_EQ(pulled.error().Message(), "该协议不支持的功能");
}

TEST_P(PTZTest, TimingBroadcastFormsTheCommandPerDeviceAndSendsNothing) {
  struct Case {
    int64_t timing;
    std::string mode;
  } cases[] = {{0, "mode=2"}, {-5, "mode=2"}, {1700000000, "mode=1"}};
  for (const auto& c : cases) {
    {
      std::lock_guard l(capture_->mu);
      capture_->lines.clear();
    }
    Core::BroadcastInput in{"http://127.0.0.1:9/a.mp3", 30, c.timing, {"D1", "D2", "D3"}};
    auto r = core_->TimingBroadcast({}, in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, 3);
    ASSERT_EQ(r->Result.size(), 3u);
    EXPECT_EQ(r->Result[2].ID, "D3");
    std::vector<std::string> lines;
    for (auto& l : CapturedLines())
      if (l.starts_with("PL_COMMAND_BCAST_PLAY")) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << c.timing;
    EXPECT_THAT(lines[0], HasSubstr("device_id=D1 " + c.mode)) << c.timing;
    EXPECT_THAT(lines[0], HasSubstr("bcast_url=http://127.0.0.1:9/a.mp3"));
  }
  EXPECT_TRUE(core_->TimingBroadcast2({}, {"u", 1, 1, "D1"}));
  EXPECT_THAT(Sent(), IsEmpty());
}

}  // namespace
}  // namespace media
