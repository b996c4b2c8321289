#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"
#include "lib/pkg/web/token.h"

namespace media {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoreTest;
using testing::LocalTime;

class PlayTest : public CoreTest {
 protected:
  // A GB28181 device with one channel.
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dev_ = PutDevice("34020000001320000001", "GB28181", true, "LAN");
    ch_ = PutChannel(dev_, "34020000001310000001");
  }
  Device dev_;
  Channel ch_;
};
OMB_BOTH_ENGINES(PlayTest);

TEST_P(PlayTest, AddressMapFollowsTlsTokenAndWanPull) {
  const std::string s = "34020000001320000001_34020000001310000001";
  struct Case {
    bool https, auth, wanPull;
    std::string domain;
    std::map<std::string, std::string> want;  // without the suffix
  } cases[] = {
      {false, false, false, "media.example.com",
       {{"hls", "http://10.0.0.2:28080/hls/ts/" + s + "/ts-playlist.m3u8"},
        {"http_flv", "http://10.0.0.2:28080/live/" + s + ".flv"},
        {"ws_flv", "ws://10.0.0.2:28080/live/" + s + ".flv"},
        {"webrtc", "webrtc://10.0.0.2:28080/webrtc/play/live/" + s + ".whep"},
        {"rtmp", "rtmp://10.0.0.2:1935/live/" + s},
        {"rtsp", "rtsp://10.0.0.2:554/live/" + s}}},
      {true, true, false, "",
       {{"hls", "https://10.0.0.2:24433/hls/ts/" + s + "/ts-playlist.m3u8"},
        {"http_flv", "https://10.0.0.2:24433/live/" + s + ".flv"},
        {"ws_flv", "wss://10.0.0.2:24433/live/" + s + ".flv"},
        {"webrtc", "webrtc://10.0.0.2:24433/webrtc/play/live/" + s + ".whep"},
        {"rtmp", "rtmp://10.0.0.2:1935/live/" + s},
        {"rtsp", "rtsp://10.0.0.2:554/live/" + s}}},
      {false, false, true, "",
       {{"hls", "http://1.2.3.4:28080/hls/ts/" + s + "/ts-playlist.m3u8"},
        {"http_flv", "http://1.2.3.4:28080/live/" + s + ".flv"},
        {"ws_flv", "ws://1.2.3.4:28080/live/" + s + ".flv"},
        {"webrtc", "webrtc://1.2.3.4:28080/webrtc/play/live/" + s + ".whep"},
        {"rtmp", "rtmp://1.2.3.4:1935/live/" + s},
        {"rtsp", "rtsp://1.2.3.4:554/live/" + s}}},
      {true, false, true, "media.example.com",
       {{"hls", "https://media.example.com:24433/hls/ts/" + s + "/ts-playlist.m3u8"},
        {"http_flv", "https://media.example.com:24433/live/" + s + ".flv"},
        {"ws_flv", "wss://media.example.com:24433/live/" + s + ".flv"},
        {"webrtc", "webrtc://media.example.com:24433/webrtc/play/live/" + s + ".whep"},
        {"rtmp", "rtmp://1.2.3.4:1935/live/" + s},
        {"rtsp", "rtsp://1.2.3.4:554/live/" + s}}},
  };
  now_ = LocalTime(2027, 1, 31, 23, 59, 50);
  for (const auto& c : cases) {
    vaz_[0]->EnabledWanPull = c.wanPull;
    vaz_[0]->Domain = c.domain;
    Start();
    Core::PlayInput in;
    in.ChannelID = ch_.ID;
    in.ActiveSecond = 30;
    in.IsHTTPS = c.https;
    in.Auth = c.auth;
    auto got = core_->Play({}, in);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 6u);
    for (const auto& [key, prefix] : c.want) {
      const std::string& addr = got->at(key);
      ASSERT_TRUE(addr.starts_with(prefix + "?")) << key << ": " << addr;
      std::string suffix = addr.substr(prefix.size());
      if (!c.auth) {
        // ten seconds before midnight of 31 January plus 30 s
        EXPECT_EQ(suffix, "?expired=20270201000020") << key;
        continue;
      }
      ASSERT_TRUE(suffix.starts_with("?token=")) << suffix;
      auto amp = suffix.find("&expired=");
      ASSERT_NE(amp, std::string::npos);
      EXPECT_EQ(suffix.substr(amp), "&expired=20270201000020");
      auto claims = web::ParseToken(suffix.substr(7, amp - 7), "test-secret");
      ASSERT_TRUE(claims) << claims.error();
      EXPECT_EQ(claims->Username, s);
      ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
      EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 30);
    }
  }
}

// The request's network picks the LAN or the pull address; an empty one takes the other, and a
// server without WebRTC gets no WebRTC address.
TEST_P(PlayTest, AddressesFollowTheNetworkAndWhatTheServerServes) {
  const std::string s = "34020000001320000001_34020000001310000001";
  struct Case {
    std::string name, network, lan, wan, domain;
    bool wanPull, rtc;
    std::string http, rtmp;  // host:port of the HTTP addresses, host of RTMP and RTSP
  } cases[] = {
      {"LAN viewer of a public server", "lan", "10.0.0.2", "1.2.3.4", "media.example.com", true, true,
       "10.0.0.2:28080", "10.0.0.2"},
      {"WAN viewer of a public server", "WAN", "10.0.0.2", "1.2.3.4", "", true, true, "1.2.3.4:28080", "1.2.3.4"},
      {"no public pull: LAN address for every viewer", "WAN", "10.0.0.2", "1.2.3.4", "", false, true,
       "10.0.0.2:28080", "10.0.0.2"},
      {"empty LAN address", "LAN", "", "1.2.3.4", "", false, true, "1.2.3.4:28080", "1.2.3.4"},
      {"empty WAN address", "WAN", "10.0.0.2", "", "", true, true, "10.0.0.2:28080", "10.0.0.2"},
      {"WebRTC off", "LAN", "10.0.0.2", "1.2.3.4", "", false, false, "10.0.0.2:28080", "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vaz_[0]->LanIP = c.lan;
    vaz_[0]->WanIP = c.wan;
    vaz_[0]->Domain = c.domain;
    vaz_[0]->EnabledWanPull = c.wanPull;
    std::vector<std::string> asked;
    servesWebRTC_ = [&](const conf::VAZ& v) {
      asked.push_back(v.ServerID);
      return c.rtc;
    };
    Start();
    Core::PlayInput in;
    in.ChannelID = ch_.ID;
    in.Network = c.network;
    auto got = core_->Play({}, in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(asked, std::vector<std::string>{"vaz1"});
    std::map<std::string, std::string> want = {
        {"hls", "http://" + c.http + "/hls/ts/" + s + "/ts-playlist.m3u8"},
        {"http_flv", "http://" + c.http + "/live/" + s + ".flv"},
        {"ws_flv", "ws://" + c.http + "/live/" + s + ".flv"},
        {"rtmp", "rtmp://" + c.rtmp + ":1935/live/" + s},
        {"rtsp", "rtsp://" + c.rtmp + ":554/live/" + s}};
    if (c.rtc) want["webrtc"] = "webrtc://" + c.http + "/webrtc/play/live/" + s + ".whep";
    ASSERT_EQ(got->size(), want.size());
    for (const auto& [key, prefix] : want) EXPECT_EQ(got->at(key).substr(0, got->at(key).find('?')), prefix) << key;
  }
}

TEST_P(PlayTest, ZeroOrNegativeLifetimeMeansSeventyTwoDays) {
  now_ = LocalTime(2027, 1, 1, 8, 0, 0);
  Start();
  for (int64_t active : {0, -5}) {
    Core::PlayInput in;
    in.ChannelID = ch_.ID;
    in.ActiveSecond = active;
    in.Auth = true;
    auto got = core_->Play({}, in);
    ASSERT_TRUE(got) << got.error().Text();
    const std::string& rtsp = got->at("rtsp");
    EXPECT_TRUE(rtsp.ends_with("&expired=20270314080000")) << rtsp;
    auto token = rtsp.substr(rtsp.find("?token=") + 7);
    token = token.substr(0, token.find('&'));
    auto claims = web::ParseToken(token, "test-secret");
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 6220800);
  }
  std::lock_guard l(gb_->calls.mu);
  ASSERT_EQ(gb_->calls.plays.size(), 2u);
  EXPECT_EQ(gb_->calls.plays[0].ActiveSeconds, 0);  // the bridge gets the value unchanged
  EXPECT_EQ(gb_->calls.plays[1].ActiveSeconds, -5);
}

TEST_P(PlayTest, TheBridgeGetsTheDeviceAccessRequest) {
  struct Case {
    std::string network;  // of the device; "" means no device row
    std::string transport, wantTransport, wantRTPIP;
  } cases[] = {
      {"LAN", "tcpa", "TCPA", "10.0.0.2"}, {"WAN", "udp", "UDP", "1.2.3.4"}, {"lan", "", "TCP", "1.2.3.4"},
      {"LAN", "RTP", "TCP", "10.0.0.2"},   {"", "Tcp", "TCP", "1.2.3.4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Device d;
    d.ID = "3402000000132000010" + std::to_string(n++);
    d.Protocol = "GB28181";
    d.Network = c.network;
    if (!c.network.empty()) {
      ASSERT_TRUE(store_->CreateDevice(d));
    }
    Channel ch = PutChannel(d, "34020000001310000009", true, c.transport);
    Core::PlayInput in;
    in.ChannelID = ch.ID;
    in.ActiveSecond = 10;
    ASSERT_TRUE(core_->Play({}, in));
    std::lock_guard l(gb_->calls.mu);
    const auto& p = gb_->calls.plays.back();
    EXPECT_EQ(p.DeviceID, d.ID);
    EXPECT_EQ(p.ChannelID, "34020000001310000009");
    EXPECT_EQ(p.VAZStreamID, d.ID + "_34020000001310000009");
    EXPECT_EQ(p.MediaTransport, c.wantTransport) << c.transport;
    EXPECT_EQ(p.RTPIP, c.wantRTPIP) << c.network;
    EXPECT_EQ(p.KeepAliveURL, "10.0.0.2:28080");
    EXPECT_TRUE(p.Explain);
    EXPECT_EQ(p.T, 0);
    EXPECT_EQ(p.PULLURL, "");
  }
}

TEST_P(PlayTest, LiveOnIsLoggedOnlyWhenTheBridgeStartedTheStream) {
  Core::PlayInput in;
  in.ChannelID = ch_.ID;
  in.Reason = "用户点播";
  gb_->calls.startsNew = false;
  ASSERT_TRUE(core_->Play({}, in));
  gb_->calls.startsNew = true;
  ASSERT_TRUE(core_->Play({}, in));
  gb_->calls.refuse = "设备离线或未注册";
  auto refused = core_->Play({}, in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(web::ErrDevice));
  EXPECT_EQ(refused.error().Message(), "设备离线或未注册");
  Drain();
  auto logs = Logs(dev_.ID);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "LIVE:ON");
  EXPECT_EQ(logs[0].BID, ch_.BID);
  EXPECT_EQ(logs[0].Remark, "用户点播");
}

TEST_P(PlayTest, PlayFailuresNameTheirCause) {
  Core::PlayInput in;
  in.ChannelID = "nope";
  auto missing = core_->Play({}, in);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "通道不存在");

  Device pl = PutDevice("Upl", "PLSDK");
  Channel plc = PutChannel(pl, "1");
  in.ChannelID = plc.ID;
  auto unsupported = core_->Play({}, in);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().Is(web::ErrDevice));
  EXPECT_EQ(unsupported.error().Message(), "该协议不支持的功能");

  vaz_.clear();
  PublishVaz();
  in.ChannelID = ch_.ID;
  auto noServer = core_->Play({}, in);
  ASSERT_FALSE(noServer);
  EXPECT_TRUE(noServer.error().Is(web::ErrServer));
  EXPECT_EQ(noServer.error().Message(), "没有可用的流媒体服务");
}

TEST_P(PlayTest, ThePullAddressNeverReachesTheLog) {
  Device d = PutDevice("Pcam", "PULL");
  Device back;
  ASSERT_TRUE(store_->UpdateDevice(back, d.ID, [](Device& x) { x.URL = "rtsp://admin:s3cret@10.0.0.9/live"; }));
  Channel c = PutChannel(d, "Pcam_01");
  Core::PlayInput in;
  in.ChannelID = c.ID;
  ASSERT_TRUE(core_->Play({}, in));
  {
    std::lock_guard l(pull_->calls.mu);
    ASSERT_EQ(pull_->calls.plays.size(), 1u);
    EXPECT_EQ(pull_->calls.plays[0].PULLURL, "rtsp://admin:s3cret@10.0.0.9/live");
  }
  bool logged = false;
  for (const auto& line : CapturedLines()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    if (line.starts_with("发起直播")) logged = line.find("10.0.0.9/live") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_P(PlayTest, StopPlayLogsWhatTheUserStopped) {
  ASSERT_TRUE(core_->StopPlay({}, ch_.ID));  // not running: still success
  auto missing = core_->StopPlay({}, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "通道不存在");
  Drain();
  {
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->calls.stops.size(), 1u);
    EXPECT_EQ(gb_->calls.stops[0], std::make_pair(dev_.ID, ch_.BID));
  }
  auto logs = Logs(dev_.ID);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "LIVE:OFF");
  EXPECT_EQ(logs[0].Remark, "用户停止流");
}

TEST_P(PlayTest, RecordHandleOnlyStartsWhatShouldRecordAndIsNotPlaying) {
  struct Case {
    bool should, living;
    size_t plays;
  } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 0}, {false, true, 0}};
  for (const auto& c : cases) {
    {
      std::lock_guard l(gb_->calls.mu);
      gb_->calls.plays.clear();
      gb_->calls.living.clear();
      if (c.living) gb_->calls.living.insert(dev_.ID + "|" + ch_.BID);
    }
    core_->RecordHandle(ch_.ID, c.should);
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->calls.plays.size(), c.plays) << c.should << c.living;
    if (c.plays) {
      EXPECT_EQ(gb_->calls.plays[0].ActiveSeconds, 60);
    }
  }
  core_->RecordHandle("nope", true);  // silently nothing
  Drain();
  auto logs = Logs(dev_.ID);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Remark, "录像计划拉起直播流");
}

TEST_P(PlayTest, UpdateMediaTransportOnlyForGB28181) {
  PutChannel(dev_, "34020000001310000002");
  ASSERT_TRUE(core_->UpdateMediaTransport(dev_.ID, "udp"));
  EXPECT_EQ(Stored(dev_.ID)->MediaTransport, "UDP");
  EXPECT_EQ(StoredChannel(ch_.ID)->Transport, "UDP");
  EXPECT_EQ(StoredChannel(dev_.ID + "_34020000001310000002")->Transport, "UDP");

  Device o = PutDevice("Ocam", "ONVIF");
  auto onvif = core_->UpdateMediaTransport(o.ID, "tcp");
  ASSERT_FALSE(onvif);
  EXPECT_EQ(onvif.error().Message(), "该设备不支持的操作");
  auto bad = core_->UpdateMediaTransport(dev_.ID, "rtp");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(web::ErrBadRequest));
  auto missing = core_->UpdateMediaTransport("nope", "TCP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "设备不存在");
}

TEST_P(PlayTest, StopRecordAndStreamCountsGoToTheGB28181Bridge) {
  ASSERT_TRUE(core_->StopRecord({}, ch_.ID, "0100000001"));
  {
    std::lock_guard l(gb_->calls.mu);
    EXPECT_THAT(gb_->calls.recordStops, ::testing::ElementsAre(dev_.ID + "|0100000001"));
  }
  gosip::Stream live, back, down;
  live.T = 0;
  back.T = 1;
  down.T = 2;
  gb_->streams = {live, live, back, down};
  EXPECT_EQ(core_->GetStreamInfo({}), std::make_pair(int64_t{2}, int64_t{1}));
  auto snap = core_->Snapshot({}, ch_.ID, 0);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "待实现");
}

TEST_P(PlayTest, ChannelStatusReadsTheCacheHash) {
  data::Cache cache(kv_);
  EXPECT_FALSE(core_->ChannelStatus(dev_.ID, ch_.BID).value());  // miss
  ASSERT_TRUE(cache.HSet("gbcms:devices", {{dev_.ID, R"({"Channels":[{"ChannelID":"a","Status":"OFF"},{"ChannelID":"b","Status":"ON"}]})"}}));
  EXPECT_TRUE(core_->ChannelStatus(dev_.ID, "b").value());
  EXPECT_FALSE(core_->ChannelStatus(dev_.ID, "a").value());
  EXPECT_FALSE(core_->ChannelStatus(dev_.ID, "c").value());
  ASSERT_TRUE(cache.HSet("gbcms:devices", {{dev_.ID, "{not json"}}));
  EXPECT_FALSE(core_->ChannelStatus(dev_.ID, "b"));
}

}  // namespace
}  // namespace media
