// A superior platform's media through the facade: sipp superiors (registration, and INVITE,
// ACK, INFO, BYE), a sipp camera with our PS-over-RTP sender, the stream server in-process.
// Live relays over UDP, TCP and TCP active reach the superior's own host; playback and
// download own a device session; record queries are relayed; relays come and go.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "lib/gbsdk/core/testing/media_fixture.h"
#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/cascade/cascade_lib_testing.h"
#include "lib/gbsdk/pkg/cascade/uac.h"
#include "lib/gbsdk/pkg/gosip/server_testing.h"

namespace gbtest {
namespace {

using namespace cascade::test;
namespace asio = boost::asio;

const std::string kCustom = "34020000001319990001";  // the channel as the superior knows it

bool HaveTools() { return sip::testing::HaveSipp() && access("/usr/bin/ffmpeg", X_OK) == 0; }

// The camera's answers file with its extra sipp options and marks.
struct CameraKind {
  std::string answers = "download_answers.xml";
  std::vector<std::string> extra;
  std::map<std::string, std::string> marks;
};

// The stream server, the facade with its cascade side, a registered camera and a superior
// registered with us that shares the camera's channel under kCustom.
struct CascadeWorld {
  TempDir tmp;
  RunningManager run;
  std::string http;
  Facade f;
  std::shared_ptr<cascade::CascadeServer> csrv;
  std::unique_ptr<Camera> cam;
  std::unique_ptr<Superior> sup;
  std::shared_ptr<cascade::Cascade> platform;

  explicit CascadeWorld(const std::string& name, const CameraKind& kind = {})
      : tmp(name), run(StreamServerConfig(tmp.path)) {
    http = run.Http();
    EXPECT_FALSE(http.empty());
    core::CoreOptions o;
    o.getVazApi = [h = http] { return std::tuple{h, std::string("127.0.0.1"), std::optional<std::string>()}; };
    auto co = std::make_shared<cascade::Options>();
    co->tick = 20ms;
    co->pauseFailed = 100ms;
    co->progressEvery = 50ms;
    co->tcpaWaitLive = co->tcpaWaitPlayback = 50ms;
    co->relayTaskLife = 2000ms;
    o.cascade = co;
    f.cfg->CascadePort = "0";
    f.Start(tmp.path, o);
    csrv = f.core->CascadeServer();
    cam = std::make_unique<Camera>(tmp.path, f.port, 15060, 100000, "u1", kDevice, kChannel, kind.answers, kind.extra,
                                   kind.marks);
    EXPECT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam->Log();
    Behaviour b;
    b.query = false;
    b.sum = "1";
    b.num = "1";
    sup = std::make_unique<Superior>(tmp.path / "superior", "UDP", csrv->Port(), b);
    platform = cascade::test::PlatformAt(kSuperior, sup->port);
    platform->DirectorySize = 10;
    platform->EnableRecord = platform->EnablePTZ = true;
    platform->WithSelection([](std::vector<cascade::ShareChannel>& list, bool&) {
      list = {{"pc-1", kDevice, kChannel, kCustom, true}};
    });
    EXPECT_TRUE(f.core->NewCascade(platform));
    EXPECT_TRUE(Eventually([&] { return platform->Online.load(); })) << sup->Log();
    // the shared catalog is built by a push
    EXPECT_TRUE(f.core->PushChannelsWithCascade(kSuperior));
    EXPECT_TRUE(Eventually([&] { return sup->Sent("SIP/2.0 200 Slice OK") == 1; })) << sup->Log();
  }
  // the facade ends its sessions while the camera still answers
  ~CascadeWorld() { f.Stop(); }
  std::vector<std::shared_ptr<cascade::Pusher>> Relays() {
    std::vector<std::shared_ptr<cascade::Pusher>> out;
    csrv->Pushers()->Range([&](const std::string&, const std::shared_ptr<cascade::Pusher>& p) {
      out.push_back(p);
      return true;
    });
    return out;
  }
  std::shared_ptr<cascade::Pusher> OneRelay() {
    std::shared_ptr<cascade::Pusher> p;
    EXPECT_TRUE(Eventually([&] {
      auto all = Relays();
      if (all.size() == 1) p = all[0];
      return p != nullptr;
    })) << cam->Log();
    return p;
  }
  // The device's requests as the camera received them.
  size_t CameraGot(const std::string& startLine) {
    size_t n = 0;
    for (auto& m : Split(cam->Messages())) n += m.received && m.text.starts_with(startLine);
    return n;
  }
};

// Bytes from a stream socket until the peer ends it (false: it did not within the wait).
bool ReadsUntilEnd(asio::ip::tcp::socket& s, size_t* got = nullptr) {
  s.non_blocking(true);
  std::array<char, 65536> buf;
  size_t total = 0;
  bool ended = Eventually([&] {
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      total += n;
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
    }
  });
  if (got) *got = total;
  return ended;
}

struct CascadeMedia : ::testing::Test {
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "sipp or ffmpeg not installed";
  }
};
struct LiveRelay : CascadeMedia, ::testing::WithParamInterface<std::string> {};

TEST_P(LiveRelay, ReachesTheSuperiorsOwnHostAndEndsWithItsBye) {
  const std::string transport = GetParam();
  CascadeWorld w("gb_cascade_live_" + transport);
  const auto ps = MakeCameraPs(w.tmp.path, 20);

  // the superior's media end: its offer names 10.9.9.9, the relay goes to its own host
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  MediaAsk::Params p{kCustom};
  if (transport == "UDP") p.rtpPort = udp.local_endpoint().port();
  if (transport == "TCP") p.rtpPort = acceptor.local_endpoint().port(), p.proto = "TCP/RTP/AVP";
  if (transport == "TCPA") p.rtpPort = 9, p.proto = "TCP/RTP/AVP", p.setup = "active";
  MediaAsk ask(w.tmp.path / "ask", w.csrv->Port(), p);

  // the channel's stream through the device; the camera's media into the stream server
  ASSERT_TRUE(Eventually([&] {
    auto s = w.f.core->GetStream(kDevice, kChannel);
    return s && s->RTPPort > 0;
  })) << w.cam->Log() << ask.Log();
  auto sender = testsupport::ChildProcess::Start({PS_RTP_SENDER, "--file", ps.string(), "--port",
                                                  std::to_string(w.f.core->GetStream(kDevice, kChannel)->RTPPort),
                                                  "--realtime", "--tcp"});
  ASSERT_TRUE(sender.has_value());
  auto relay = w.OneRelay();
  ASSERT_TRUE(relay) << ask.Log();
  EXPECT_TRUE(relay->CallID.starts_with("cascade&x=")) << relay->CallID;
  EXPECT_EQ(relay->Type, 1);
  EXPECT_EQ(relay->Network, transport);

  std::unique_ptr<asio::ip::tcp::socket> stream;
  if (transport == "UDP") {
    EXPECT_EQ(relay->TargetAddr, "127.0.0.1:" + std::to_string(p.rtpPort));
    udp.non_blocking(true);
    std::array<uint8_t, 2048> buf;
    EXPECT_TRUE(Eventually([&] {
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      size_t n = udp.receive_from(asio::buffer(buf), from, 0, ec);
      return !ec && n > 12 && (buf[0] & 0xC0) == 0x80;  // RTP version 2
    }));
  } else if (transport == "TCP") {
    EXPECT_EQ(relay->TargetAddr, "127.0.0.1:" + std::to_string(p.rtpPort));
    stream = std::make_unique<asio::ip::tcp::socket>(io);
    acceptor.non_blocking(true);
    ASSERT_TRUE(Eventually([&] {
      boost::system::error_code ec;
      acceptor.accept(*stream, ec);
      return !ec;
    }));
  } else {
    // the answer names the stream server's relay port, passive, on its RTP address
    ASSERT_GT(relay->TCPAPort, 0);
    EXPECT_NE(relay->Sdp.find("m=video " + std::to_string(relay->TCPAPort) + " TCP/RTP/AVP"), std::string::npos)
        << relay->Sdp;
    EXPECT_NE(relay->Sdp.find("a=setup:passive"), std::string::npos) << relay->Sdp;
    EXPECT_NE(relay->Sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << relay->Sdp;
    stream = std::make_unique<asio::ip::tcp::socket>(io);
    ASSERT_TRUE(Eventually([&] {
      boost::system::error_code ec;
      stream->connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(relay->TCPAPort)}, ec);
      if (ec) stream->close(ec);
      return stream->is_open();
    }));
  }
  if (stream) {
    // RTP over TCP: two length bytes, then RTP version 2
    std::array<uint8_t, 3> head{};
    boost::system::error_code ec;
    asio::read(*stream, asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(head[2] & 0xC0, 0x80);
  }

  // its BYE ends the relay (the Call-ID holds '&': the stream server is asked for that call
  // alone), the channel's stream stays, the device hears nothing
  ask.GoOn(relay->CallID);
  EXPECT_EQ(ask.sipp->Wait(60s), 0) << ask.Log();
  EXPECT_TRUE(Eventually([&] { return w.Relays().empty(); }));
  if (stream) {
    size_t after = 0;
    EXPECT_TRUE(ReadsUntilEnd(*stream, &after));
  }
  EXPECT_TRUE(w.f.core->GetStream(kDevice, kChannel));
  EXPECT_EQ(w.CameraGot("BYE "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveRelay, ::testing::Values("UDP", "TCP", "TCPA"),
                         [](const auto& i) { return i.param; });

// Playback and download get device sessions of their own: INFO reaches the device inside its
// dialog, the download's end is told by MediaStatus, BYE ends the device's session.
TEST_F(CascadeMedia, PlaybackAndDownloadOwnTheirDeviceSessions) {
  CascadeWorld w("gb_cascade_playback");
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  {
    SCOPED_TRACE("playback");
    MediaAsk::Params p{kCustom, "Playback"};
    p.rtpPort = udp.local_endpoint().port();
    p.times = "1767225600 1767229200";
    p.info = true;
    MediaAsk ask(w.tmp.path / "playback", w.csrv->Port(), p);
    auto relay = w.OneRelay();
    ASSERT_TRUE(relay) << ask.Log();
    EXPECT_EQ(relay->Type, 2);
    EXPECT_EQ(relay->AType, "");
    EXPECT_NE(w.cam->Messages().find("s=Playback"), std::string::npos);
    ask.GoOn(relay->CallID);
    EXPECT_EQ(ask.sipp->Wait(60s), 0) << ask.Log();
    // the superior's PLAY, as RTSP, inside the device's dialog
    EXPECT_EQ(w.CameraGot("INFO "), 1u) << w.cam->Messages();
    EXPECT_NE(w.cam->Messages().find("PLAY RTSP/1.0"), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return w.Relays().empty() && w.CameraGot("BYE ") == 1; })) << w.cam->Messages();
  }
  {
    SCOPED_TRACE("download");
    MediaAsk::Params p{kCustom, "Download"};
    p.rtpPort = udp.local_endpoint().port();
    p.times = "1767225600 1767225660";
    MediaAsk ask(w.tmp.path / "download", w.csrv->Port(), p);
    auto relay = w.OneRelay();
    ASSERT_TRUE(relay) << ask.Log();
    EXPECT_EQ(relay->AType, "download");
    // no media comes: the progress poll gives up and tells the superior, inside the dialog
    ASSERT_TRUE(Eventually([&] {
      return w.sup->Got({"<NotifyType>121</NotifyType>", "Call-ID: " + relay->CallID}).size() == 1;
    })) << w.sup->Log();
    ask.GoOn(relay->CallID);
    EXPECT_EQ(ask.sipp->Wait(60s), 0) << ask.Log();
    EXPECT_TRUE(Eventually([&] { return w.Relays().empty() && w.CameraGot("BYE ") == 2; })) << w.cam->Messages();
  }
}

// A device that answers the relayed INVITE with a 200 but no SDP: the superior gets an error
// instead of an empty answer, no relay is kept, and the device's dialog is ended.
TEST_F(CascadeMedia, ADeviceAnswerWithoutSdpIsRefusedAndItsDialogEnded) {
  CascadeWorld w("gb_cascade_nosdp", {"download_answers.xml", {}, {{"@NO_SDP@", "1"}}});
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  size_t invites = 0;
  for (const char* session : {"Play", "Playback", "Download"}) {
    SCOPED_TRACE(session);
    MediaAsk::Params p{kCustom, session};
    p.rtpPort = udp.local_endpoint().port();
    p.times = "1767225600 1767225660";
    MediaAsk ask(w.tmp.path / session, w.csrv->Port(), p);
    auto got = [&](const std::string& status) {
      for (auto& m : Split(ask.sipp->Messages()))
        if (m.received && m.text.starts_with(status)) return true;
      return false;
    };
    ASSERT_TRUE(Eventually([&] { return got("SIP/2.0 400 device answered without sdp"); })) << ask.Log();
    EXPECT_FALSE(got("SIP/2.0 200 "));
    ++invites;
    EXPECT_EQ(w.CameraGot("INVITE "), invites);
    EXPECT_TRUE(Eventually([&] { return w.CameraGot("BYE ") == invites; })) << w.cam->Messages();
    EXPECT_TRUE(w.Relays().empty());
    EXPECT_TRUE(Eventually([&] { return w.f.core->GetAllStreams().empty(); }));
  }
}

// The superior's record query goes to the channel's device, whose answers come back to the
// superior under the ID it knows; a control command is answered once the device took it.
TEST_F(CascadeMedia, RecordQueryAndControlAreRelayed) {
  CascadeWorld w("gb_cascade_records");
  auto query = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n<CmdType>RecordInfo</CmdType>\n<SN>41</SN>\n<DeviceID>" +
               kCustom + "</DeviceID>\n<StartTime>2026-01-01T00:00:00</StartTime>\n<EndTime>2026-01-31T23:59:59</EndTime>\n"
               "<Type>all</Type>\n</Query>\n";
  auto control = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Control>\n<CmdType>DeviceControl</CmdType>\n<SN>42</SN>\n"
                 "<DeviceID>" + kCustom + "</DeviceID>\n<TeleBoot>Boot</TeleBoot>\n</Control>\n";
  auto message = [&](const std::string& body, const std::string& to) {
    std::string m = "MESSAGE sip:" + to + "@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-m" +
                    std::to_string(rand()) + "\r\nFrom: <sip:" + kSuperior + "@3402000000>;tag=m1\r\nTo: <sip:" + to +
                    "@3402000000>\r\nCall-ID: msg-" + std::to_string(rand()) +
                    "\r\nCSeq: 1 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nMax-Forwards: 70\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto res = gosip::test::Exchange(w.csrv->Port(), message(query, kUser));
  EXPECT_TRUE(res.starts_with("SIP/2.0 200 ")) << res;
  // the device was asked for its own channel; its answer reaches the superior with kCustom
  ASSERT_TRUE(Eventually([&] { return w.sup->Got({"<CmdType>RecordInfo</CmdType>"}).size() == 1; }))
      << w.sup->Log() << w.cam->Log();
  auto relayed = w.sup->Got({"<CmdType>RecordInfo</CmdType>"})[0];
  EXPECT_NE(relayed.find("<DeviceID>" + kCustom + "</DeviceID>"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("<SumNum>2</SumNum>"), std::string::npos) << relayed;
  EXPECT_NE(w.cam->Messages().find("<DeviceID>" + kChannel + "</DeviceID>\n<StartTime>2026-01-01"), std::string::npos)
      << w.cam->Messages();
  // relayed answers were answered to the device as such
  EXPECT_TRUE(Eventually([&] { return w.cam->Messages().find("SIP/2.0 200 relay relay relay") != std::string::npos; }));

  res = gosip::test::Exchange(w.csrv->Port(), message(control, kUser));
  EXPECT_TRUE(res.starts_with("SIP/2.0 200 ")) << res;
  EXPECT_NE(w.cam->Messages().find("<TeleBoot>Boot</TeleBoot>"), std::string::npos);
  // an unshared channel is no one's to command
  auto unshared = control;
  unshared.replace(unshared.find(kCustom), kCustom.size(), "34020000001319999999");
  res = gosip::test::Exchange(w.csrv->Port(), message(unshared, kUser));
  EXPECT_TRUE(res.starts_with("SIP/2.0 404 ")) << res;
  // the relay entries run out
  EXPECT_TRUE(Eventually([&] { return w.csrv->GetUac()->Len() == 0; }));
}

// A superior's broadcast, again and again: the notice reaches the device, the device's INVITE
// is passed to the superior (its answer goes back to the device), and the superior's BYE ends
// the device's call.
TEST_F(CascadeMedia, BroadcastsComeAndGo) {
  CascadeWorld w("gb_cascade_talk", {"talk_answers.xml", {"-key", "talk_port", "9"},
                                     {{"@MODE@", "1"}, {"@PROTO@", "RTP/AVP"}, {"@SDP_IP@", "127.0.0.1"},
                                      {"@REASON@", ""}, {"@SETUP@", ""}}});
  constexpr int kTimes = 5;
  for (int i = 1; i <= kTimes; ++i) {
    SCOPED_TRACE("broadcast " + std::to_string(i));
    const std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Broadcast</CmdType>\n<SN>" +
                             std::to_string(50 + i) + "</SN>\n<SourceID>" + kSuperior + "</SourceID>\n<TargetID>" +
                             kCustom + "</TargetID>\n</Notify>\n";
    auto notice = DialogRequest("MESSAGE", kSuperior, "talk-" + std::to_string(i), kUser, body);
    notice.replace(notice.find("Application/MANSRTSP"), 20, "Application/MANSCDP+xml");
    auto res = gosip::test::Exchange(w.csrv->Port(), notice);
    EXPECT_TRUE(res.starts_with("SIP/2.0 200 ")) << res << w.cam->Log();
    // the device's INVITE, passed to the superior as ours, its audio offered by our user
    std::string invite;
    ASSERT_TRUE(Eventually([&] {
      auto all = w.sup->Got({"INVITE sip:" + kSuperior});
      if (all.size() == static_cast<size_t>(i)) invite = all.back();
      return !invite.empty();
    })) << w.sup->Log() << w.cam->Log();
    EXPECT_NE(invite.find("o=" + kUser + " "), std::string::npos) << invite;
    EXPECT_NE(invite.find("m=audio "), std::string::npos) << invite;
    // the device took our answer (its ACK came)
    EXPECT_TRUE(Eventually([&] { return w.CameraGot("SIP/2.0 200 relay relay relay") >= static_cast<size_t>(i); }))
        << w.cam->Messages();
    ASSERT_TRUE(Eventually([&] { return w.csrv->GetUac()->ByeLen() == 1; }));
    const auto call = HeaderLine(Superior::Crlf(invite), "Call-ID");
    res = gosip::test::Exchange(w.csrv->Port(), DialogRequest("BYE", kSuperior, call, kUser));
    EXPECT_TRUE(res.starts_with("SIP/2.0 200 ")) << res;
    EXPECT_TRUE(Eventually([&] { return w.CameraGot("BYE ") == static_cast<size_t>(i); })) << w.cam->Messages();
    EXPECT_EQ(w.csrv->GetUac()->ByeLen(), 0u);
  }
}

// Many relays one after another, live and playback: nothing stays behind.
TEST_F(CascadeMedia, RelaysComeAndGo) {
  CascadeWorld w("gb_cascade_churn");
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  MediaAsk::Params live{kCustom};
  live.rtpPort = udp.local_endpoint().port();
  live.wait = false;
  live.calls = 20;
  MediaAsk lives(w.tmp.path / "lives", w.csrv->Port(), live);
  EXPECT_EQ(lives.sipp->Wait(120s), 0) << lives.Log();
  MediaAsk::Params back = live;
  back.session = "Playback";
  back.times = "1767225600 1767229200";
  back.calls = 8;
  MediaAsk backs(w.tmp.path / "backs", w.csrv->Port(), back);
  EXPECT_EQ(backs.sipp->Wait(120s), 0) << backs.Log();
  EXPECT_TRUE(Eventually([&] { return w.Relays().empty(); }));
  // the live stream was started once and stays; every playback session got its BYE
  EXPECT_EQ(w.CameraGot("INVITE "), 1u + 8u);
  EXPECT_TRUE(Eventually([&] { return w.CameraGot("BYE ") == 8u; })) << w.cam->Messages();
  EXPECT_TRUE(Eventually([&] { return w.f.core->GetAllStreams().size() == 1; }));
}

}  // namespace
}  // namespace gbtest
