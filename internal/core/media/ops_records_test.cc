// Recordings kept on the device, through the core and a fake GB28181 record capability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/media/core_testing.h"
#include "lib/pkg/web/token.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CoreTest;
using testing::LocalTime;

class RecordsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dev_ = PutDevice("34020000001320000001", "GB28181", true, "LAN");
    ch_ = PutChannel(dev_, "34020000001310000001");
  }
  static int64_t Ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  static gosip::Record Rec(std::string start, std::string end) {
    gosip::Record r;
    r.StartTime = std::move(start);
    r.EndTime = std::move(end);
    return r;
  }
  Device dev_;
  Channel ch_;
};
OMB_BOTH_ENGINES(RecordsTest);

TEST_P(RecordsTest, TimelineComesFromTheDevicesRecordItems) {
  const auto from = LocalTime(2026, 12, 1, 0, 0, 0), to = LocalTime(2026, 12, 1, 23, 59, 59);
  gb_->records = {Rec("2026-12-01T08:00:00", "2026-12-01T08:30:00"), Rec("2026-12-01T09:00:00", "2026-12-01T09:00:05"),
                  Rec("garbage", "2026-12-01T10:00:00")};
  FindRecordTimelineInput in;
  in.ChannelID = ch_.ID;
  in.Start = Ms(from);
  in.End = Ms(to);
  auto got = core_->FindTimeline({}, in);
  ASSERT_TRUE(got) << got.error().Text();
  // The unreadable item is left out, not placed at year 1.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].start, Ms(LocalTime(2026, 12, 1, 8, 0, 0)));
  EXPECT_EQ((*got)[0].duration, 30 * 60 * 1000);
  EXPECT_EQ((*got)[1].duration, 5000);
  EXPECT_THAT(gb_->calls.Asked(),
              ElementsAre("RecordInfo|" + dev_.ID + "|" + ch_.BID + " " + std::to_string(in.Start) + " " +
                          std::to_string(in.End)));
  EXPECT_EQ(jsonx::Marshal((*got)[1]), R"({"duration":5000,"start":)" + std::to_string((*got)[1].start) + "}");

  gb_->records.clear();
  auto empty = core_->FindTimeline({}, in);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  gb_->calls.fail["RecordInfo"] = "device is offline";
  auto off = core_->FindTimeline({}, in);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Reason(), web::ErrDevice.Reason());
  EXPECT_EQ(off.error().Message(), "device is offline");
}

TEST_P(RecordsTest, ChannelAndCapabilityFailures) {
  auto onvif = PutDevice("Ocam", "ONVIF");
  auto onvifCh = PutChannel(onvif, "profile1");
  auto pulled = PutDevice("Ppull", "PULL");
  auto pulledCh = PutChannel(pulled, "Ppull_01");
  core_->PULL = nullptr;
  struct Case {
    std::string channel, reason, msg;
  } cases[] = {
      {"missing", web::ErrNotFound.Reason(), "通道不存在"},
      {onvifCh.ID, web::ErrDevice.Reason(), kErrUnsupported},
      {pulledCh.ID, web::ErrDevice.Reason(), kErrUnknownProtocol},
  };
  for (const auto& c : cases) {
    FindRecordTimelineInput in;
    in.ChannelID = c.channel;
    std::vector<web::Error> errs;
    if (auto r = core_->FindTimeline({}, in); !r) errs.push_back(r.error());
    if (auto r = core_->FindRecordByMonth({}, c.channel, {"202612"}); !r) errs.push_back(r.error());
    if (auto r = core_->GetM3u8ForRecord({}, c.channel, 0, 1000, "s", false); !r) errs.push_back(r.error());
    if (auto r = core_->GBPlaybackDownload({}, "t", c.channel, 0, 1000, "s", {}); !r) errs.push_back(r.error());
    if (auto r = core_->PlaybackControl({}, c.channel, "s", 2); !r) errs.push_back(r.error());
    ASSERT_EQ(errs.size(), 5u) << c.channel;
    for (const auto& e : errs) {
      EXPECT_EQ(e.Reason(), c.reason) << c.channel;
      EXPECT_EQ(e.Message(), c.msg) << c.channel;
    }
    if (c.channel == "missing") {
      EXPECT_THAT(errs[4].Details(), ElementsAre(HasSubstr("channelID[missing]")));
    }
  }
}

TEST_P(RecordsTest, MonthCalendarIsTheCapabilitysAnswer) {
  gb_->months = {{"202612", std::string(31, '1')}};
  auto got = core_->FindRecordByMonth({}, ch_.ID, {"202612", "202611"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, gb_->months);
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre("QueryRecordByMonth|" + dev_.ID + "|" + ch_.BID + " 202612,202611"));
}

TEST_P(RecordsTest, PlaybackAddressFollowsNetworkTransportAndTls) {
  now_ = LocalTime(2027, 1, 31, 23, 59, 50);
  struct Case {
    std::string network, transport;
    bool https;
    std::string rtpIP, media, base;
  } cases[] = {
      {"LAN", "udp", false, "10.0.0.2", "UDP", "http://10.0.0.2:28080"},
      {"lan", "tcpa", true, "1.2.3.4", "TCPA", "https://10.0.0.2:24433"},  // "lan" counts as WAN
      {"WAN", "", false, "1.2.3.4", "TCP", "http://10.0.0.2:28080"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Start();
    auto d = PutDevice("3402000000132000001" + std::to_string(n), "GB28181", true, c.network);
    auto ch = PutChannel(d, "3402000000131000000" + std::to_string(n++), true, c.transport);
    const int64_t start = Ms(LocalTime(2026, 12, 1, 8, 0, 0)), end = Ms(LocalTime(2026, 12, 1, 9, 0, 0));
    auto got = core_->GetM3u8ForRecord({}, ch.ID, start, end, "ab-cd-ef", c.https);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->isRecord);
    EXPECT_EQ(got->deviceID, d.ID);
    const std::string prefix = c.base + "/live/abcdef.flv?token=";
    ASSERT_TRUE(got->address.starts_with(prefix)) << got->address;
    EXPECT_TRUE(got->address.ends_with("&expired=20270205235950")) << got->address;
    auto token = got->address.substr(prefix.size());
    token = token.substr(0, token.find('&'));
    auto claims = web::ParseToken(token, "test-secret");
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->Username, "abcdef");

    std::lock_guard l(gb_->calls.mu);
    const auto& p = gb_->calls.plays.back();
    EXPECT_EQ(p.DeviceID, d.ID);
    EXPECT_EQ(p.ChannelID, ch.BID);
    EXPECT_EQ(p.VAZStreamID, "abcdef");
    EXPECT_EQ(p.RTPIP, c.rtpIP);
    EXPECT_EQ(p.T, 1);
    EXPECT_EQ(p.MediaTransport, c.media);
    EXPECT_EQ(p.KeepAliveURL, "10.0.0.2:28080");
    EXPECT_EQ(Ms(p.StartAt), start);
    EXPECT_EQ(Ms(p.EndAt), end);
  }
  gb_->calls.fail["RecordPlay"] = "device is offline";
  auto off = core_->GetM3u8ForRecord({}, ch_.ID, 0, 1000, "x", false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "device is offline");
  vaz_.clear();
  PublishVaz();
  auto none = core_->GetM3u8ForRecord({}, ch_.ID, 0, 1000, "x", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Reason(), web::ErrServer.Reason());
}

TEST_P(RecordsTest, DownloadsReportNumberedEventsAndFreeTheirName) {
  auto t = PutChannel(dev_, "34020000001310000009", true, "tcpa");
  std::mutex mu;
  std::vector<std::string> events;
  auto progress = [&](int64_t total, int64_t done, const std::string& id, const std::string& err) {
    std::lock_guard l(mu);
    events.push_back(id + " " + std::to_string(total) + "/" + std::to_string(done) + " " + err);
  };
  const std::string name = "key_a_b.mp4";
  ASSERT_TRUE(core_->Rd->Add(name, [] {}));
  ASSERT_TRUE(core_->GBPlaybackDownload(conc::Background(), name, t.ID, 1000, 9000, "1-2-3", progress));
  ASSERT_TRUE(gb_->WaitDownloadsEnded(1));
  for (int i = 0; i < 500 && core_->Rd->Has(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(core_->Rd->Has(name));  // the ended task freed the name
  {
    std::lock_guard l(mu);
    EXPECT_THAT(events, ElementsAre(t.ID + "_1 10/0 ", t.ID + "_2 10/5 EOF"));
  }
  {
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->downloads.size(), 1u);
    const auto& in = gb_->downloads[0];
    EXPECT_EQ(in.VAZStreamID, "123");
    EXPECT_EQ(in.ChannelID, t.BID);
    EXPECT_EQ(in.RTPIP, wan_);
    EXPECT_EQ(in.MediaTransport, "TCPA");
    EXPECT_EQ(in.T, 1);
  }
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    for (const auto& l : CapturedLines()) logged = logged || l.starts_with("GBPlaybackDownload err=EOF");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);

  // A stop cancels a running download; the task then ends.
  gb_->downloadWaits = true;
  auto [ctx, cancel] = conc::WithCancel(conc::Background());
  ASSERT_TRUE(core_->Rd->Add(name, cancel));
  auto again = core_->Rd->Add(name, [] {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "任务已存在");
  ASSERT_TRUE(core_->GBPlaybackDownload(ctx, name, t.ID, 1000, 9000, "s", progress));
  core_->Rd->Del(name);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(core_->Rd->Has(name));
  EXPECT_TRUE(gb_->WaitDownloadsEnded(2));  // the cancelled task has returned
  core_->Rd->Del("never-registered");
}

TEST_P(RecordsTest, PlaybackSpeedGoesToTheChannelsPlayback) {
  ASSERT_TRUE(core_->PlaybackControl({}, ch_.ID, "0123456789", 4));
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre("RecordPlaySpeed|" + dev_.ID + "|" + ch_.BID + " 0123456789 4.000000"));
  gb_->calls.fail["RecordPlaySpeed"] = "流不存在";
  auto r = core_->PlaybackControl({}, ch_.ID, "x", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Reason(), web::ErrDevice.Reason());
  EXPECT_EQ(r.error().Message(), "流不存在");
  auto jump = core_->PlaybackSteer({}, ch_.ID, "x", "jump", 0);
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().Reason(), web::ErrBadRequest.Reason());
  ASSERT_TRUE(core_->PlaybackSteer({}, ch_.ID, "x", "seek", 30));
  EXPECT_EQ(gb_->calls.Asked().back(), "RecordPlaySeek|" + dev_.ID + "|x 30");
  auto onvif = PutChannel(PutDevice("Ocam", "ONVIF"), "profile1");
  auto unsupported = core_->PlaybackSteer({}, onvif.ID, "x", "pause", 0);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), kErrUnsupported);
  EXPECT_TRUE(core_->SetRecordPlan({}, {}));
  EXPECT_TRUE(core_->TurnRecord({}, "", true));
}

TEST_P(RecordsTest, DeletedDevicesHandTheirChannelsToTheRecordingPlans) {
  std::vector<std::string> seen;
  core_->OnChannelsDeleted([&](const std::string& device, const std::vector<std::string>& ids) {
    for (const auto& id : ids) seen.push_back(device + "|" + id);
  });
  ASSERT_TRUE(core_->DeleteDevice({}, dev_.ID));
  EXPECT_THAT(seen, ElementsAre(dev_.ID + "|" + ch_.ID));
  auto pulled = PutDevice("Ppull", "PULL");
  auto pulledCh = PutChannel(pulled, "Ppull_01");
  seen.clear();
  EXPECT_TRUE(core_->DeleteDevice({}, pulled.ID));
  EXPECT_THAT(seen, ElementsAre("Ppull|" + pulledCh.ID));
  // Also when no bridge can forget the device: the rows are gone all the same.
  auto other = PutDevice("Xdev", "EHOME");
  auto otherCh = PutChannel(other, "c1");
  seen.clear();
  EXPECT_FALSE(core_->DeleteDevice({}, other.ID));
  EXPECT_THAT(seen, ElementsAre("Xdev|" + otherCh.ID));
}

}  // namespace
}  // namespace media
