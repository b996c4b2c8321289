// Playback control and the cascade's entries against a sipp camera: the commands go as INFO in
// the INVITE's dialog (the camera's scenario checks each whole message and refuses what it does
// not expect), Play hands back the device's answer, a cascade download only runs the INVITE.
#include <gtest/gtest.h>

#include <regex>

#include "lib/gbsdk/pkg/gosip/server_testing.h"

namespace gosip::test {
namespace {

using sip::testing::ReadFile;
using sip::testing::Sipp;

const std::string kDir = OMBRINO_GOSIP_SIPP_DIR;
const std::string kCh = "34020000001310000001";
constexpr int64_t kFrom = 1704067200;  // 2024-01-01 00:00:00 UTC

std::vector<std::string> Sent(Harness& h, const std::string& method) {
  std::lock_guard l(h.mu);
  std::vector<std::string> out;
  for (auto& m : h.sent)
    if (m.starts_with(method + " ")) out.push_back(m);
  return out;
}

std::string Body(const std::string& msg) {
  auto at = msg.find("\r\n\r\n");
  return at == std::string::npos ? "" : msg.substr(at + 4);
}

std::vector<std::string> HeaderNames(const std::string& msg) {
  std::vector<std::string> out;
  const auto end = msg.find("\r\n\r\n");
  for (auto at = msg.find("\r\n"); at < end; at = msg.find("\r\n", at + 2))
    out.push_back(msg.substr(at + 2, msg.find(':', at) - at - 2));
  return out;
}

std::string Tag(const std::string& header) {
  auto at = header.find(";tag=");
  return at == std::string::npos ? "" : header.substr(at + 5, header.find(';', at + 5) - at - 5);
}

class Playback : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    h.tune = [this](Options& o) {
      o.inviteLimit = 5s;
      // an in-dialog BYE carries no User-Agent, so the harness does not keep it
      o.sip.trace = [this, outer = o.sip.trace](const std::string& text) {
        outer(text);
        std::lock_guard l(h.mu);
        if (text.starts_with("BYE ")) byes.push_back(text);
      };
    };
    h.Start();
    auto args = h.SippArgs("register_stay.xml", GetParam());
    args.insert(args.begin(), {"-oocsf", kDir + "/playback_answers.xml", "-key", "answer_port", "30002"});
    cam = std::make_unique<Sipp>(h.dir, args);
    ASSERT_TRUE(Eventually([&] {
      auto d = h.srv->GetDevice(kDev);
      auto c = h.srv->GetChannel(kDev, kCh);
      return d && d->RegisterOnline && c && c->Status == "ON";
    })) << Log();
  }
  std::string Log() { return cam ? cam->Log() + ReadFile(h.dir / "err.log") : ""; }
  std::vector<std::string> Byes() {
    std::lock_guard l(h.mu);
    return byes;
  }
  std::vector<std::string> byes;  // before h: its trace writes here until the server is closed
  Harness h;
  std::unique_ptr<Sipp> cam;
};

TEST_P(Playback, CommandsGoAsInfoInTheInviteDialog) {
  Server::PlayParams p;
  p.RTPIP = "127.0.0.1";
  p.RTPPort = 30002;
  p.T = 1;
  p.StartAt = Time(std::chrono::seconds(kFrom));
  p.EndAt = Time(std::chrono::seconds(kFrom + 3600));
  p.MediaTransport = "UDP";
  auto kept = h.Run(h.srv->Play(kDev, kCh, "", "pb1", p));
  ASSERT_TRUE(kept) << kept.error() << Log();
  EXPECT_TRUE((*kept)->Body.starts_with("v=0\r\n")) << (*kept)->Body;  // the device's answer
  EXPECT_NE((*kept)->Body.find("a=sendonly"), std::string::npos);
  auto invites = Sent(h, "INVITE");
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite = invites[0];
  EXPECT_NE(invite.find("\r\ns=Playback\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\nt=1704067200 1704070800\r\n"), std::string::npos) << invite;
  // a running session: nothing sent, no dialog of its own
  auto again = h.Run(h.srv->Play(kDev, kCh, "", "pb1", p));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "未收到响应");
  EXPECT_EQ(Sent(h, "INVITE").size(), 1u);
  // a later start of the running session only moves its ActiveTime later, never earlier
  auto running = h.srv->Streams().Load(PlaybackKey("pb1", kDev));
  ASSERT_TRUE(running);
  for (auto shift : {3600s, 60s}) {
    auto later = std::make_shared<Stream>();
    later->T = 1;
    later->DeviceID = kDev;
    later->ChannelID = kCh;
    later->VAZStreamName = "pb1";
    later->ActiveTime = Time(std::chrono::seconds(kFrom)) + shift;
    EXPECT_TRUE(h.Run(h.srv->SipPlay(later, false)));
    EXPECT_EQ(running->ActiveTime, Time(std::chrono::seconds(kFrom)) + 3600s);
  }
  EXPECT_EQ(h.srv->Streams().Load(PlaybackKey("pb1", kDev)), running);
  EXPECT_EQ(Sent(h, "INVITE").size(), 1u);

  const std::string rand32 = "CSeq: [A-Za-z0-9]{32}\r\n";
  struct Case {
    const char* name;
    std::function<Result()> run;
    std::string body;  // a regular expression
  } cases[] = {
      {"pause", [&] { return h.Run(h.srv->PlaybackPause(kDev, "pb1")); },
       "PAUSE RTSP/1\\.0\r\n" + rand32 + "PauseTime: now\r\n"},
      {"resume", [&] { return h.Run(h.srv->PlaybackResume(kDev, "pb1")); },
       "PLAY RTSP/1\\.0\r\n" + rand32 + "Range: npt=now-\r\n"},
      {"seek 120", [&] { return h.Run(h.srv->PlaybackSeek(kDev, "pb1", 120)); },
       "PLAY RTSP/1\\.0\r\n" + rand32 + "Range: npt=120-\r\n"},
      {"speed 2", [&] { return h.Run(h.srv->PlaybackSpeed(kDev, kCh, "pb1", 2.0f)); },
       "PLAY RTSP/1\\.0\r\nCSeq: 1\\.0\r\nScale: 2\\.00\r\n"},
      {"speed 0.5", [&] { return h.Run(h.srv->PlaybackSpeed(kDev, kCh, "pb1", 0.5f)); },
       "PLAY RTSP/1\\.0\r\nCSeq: 1\\.0\r\nScale: 0\\.50\r\n"},
      {"speed 0", [&] { return h.Run(h.srv->PlaybackSpeed(kDev, kCh, "pb1", 0.0f)); },
       "PLAY RTSP/1\\.0\r\nCSeq: 1\\.0\r\nScale: 1\\.00\r\n"},
      {"speed -1", [&] { return h.Run(h.srv->PlaybackSpeed(kDev, kCh, "pb1", -1.0f)); },
       "PLAY RTSP/1\\.0\r\nCSeq: 1\\.0\r\nScale: 1\\.00\r\n"},
  };
  const std::vector<std::string> order{"Via",    "From",       "To",       "Call-ID",        "CSeq",   "Content-Type",
                                       "Max-Forwards", "User-Agent", "X-GB-Ver", "Content-Length", "Contact"};
  long lastCSeq = -1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent(h, "INFO").size();
    auto r = c.run();
    ASSERT_TRUE(r) << r.error() << Log();  // the camera refuses a message it does not expect
    auto infos = Sent(h, "INFO");
    ASSERT_EQ(infos.size(), before + 1);
    const std::string& m = infos.back();
    EXPECT_TRUE(std::regex_match(Body(m), std::regex(c.body))) << Body(m);
    EXPECT_TRUE(m.starts_with("INFO sip:" + kCh + "@3402000000 SIP/2.0\r\n")) << m;
    EXPECT_EQ(HeaderNames(m), order) << m;
    EXPECT_EQ(HeaderOf(m, "Call-ID"), HeaderOf(invite, "Call-ID"));
    EXPECT_EQ(HeaderOf(m, "From"), "<sip:34020000002000000001@3402000000>;tag=" + Tag(HeaderOf(invite, "From")));
    EXPECT_TRUE(HeaderOf(m, "To").starts_with("<sip:" + kCh + "@3402000000>;tag=")) << HeaderOf(m, "To");
    EXPECT_NE(Tag(HeaderOf(m, "To")).find("inv"), std::string::npos);  // the device's tag of its 200
    EXPECT_EQ(HeaderOf(m, "Content-Type"), "Application/MANSRTSP");
    EXPECT_TRUE(HeaderOf(m, "Contact").starts_with("<sip:34020000002000000001@")) << HeaderOf(m, "Contact");
    const long cseq = std::stol(HeaderOf(m, "CSeq"));
    EXPECT_TRUE(HeaderOf(m, "CSeq").ends_with(" INFO"));
    EXPECT_GT(cseq, lastCSeq);
    lastCSeq = cseq;
  }
  // the Request-URI took the channel as user on a copy: the device keeps its own address
  EXPECT_EQ(h.srv->GetDevice(kDev)->device.addr->Uri->FUser, kDev);

  const size_t infos = Sent(h, "INFO").size();
  auto err = [](const Result& r) { return r ? std::string() : r.error(); };
  EXPECT_EQ(err(h.Run(h.srv->PlaybackSpeed(kDev, kCh, "nothing", 2.0f))), ErrStreamNotFound);
  EXPECT_EQ(err(h.Run(h.srv->PlaybackPause(kDev, "nothing"))), ErrStreamNotFound);
  EXPECT_EQ(err(h.Run(h.srv->PlaybackResume("34020000001320000099", "pb1"))), ErrDeviceOfflineOrUnregistered);
  EXPECT_EQ(err(h.Run(h.srv->PlaybackSeek(kDev, "pb1", -5))), "拖动参数错误");
  EXPECT_EQ(Sent(h, "INFO").size(), infos);

  auto stop = h.Run(h.srv->RecordPlayStop(kDev, "pb1"));
  EXPECT_TRUE(stop) << err(stop) << Log();
  auto byes = Byes();
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(HeaderOf(byes[0], "Call-ID"), HeaderOf(invite, "Call-ID"));
  EXPECT_GT(std::stol(HeaderOf(byes[0], "CSeq")), lastCSeq);
}

TEST_P(Playback, PlayForACascadeReportsWhatFailed) {
  Server::PlayParams p;
  p.RTPIP = "127.0.0.1";
  p.RTPPort = 30002;
  p.MediaTransport = "udp";
  p.CallID = "cascade-call-1";
  p.FromTag = "up1";
  auto missing = h.Run(h.srv->Play(kDev, "34020000001310000099", "", "live9", p));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrChannelOfflineOrMissing);
  EXPECT_TRUE(Sent(h, "INVITE").empty());
  EXPECT_EQ(h.srv->Streams().Len(), 0u);

  auto live = h.Run(h.srv->Play(kDev, kCh, "", "live1", p));
  ASSERT_TRUE(live) << live.error() << Log();
  auto invites = Sent(h, "INVITE");
  ASSERT_EQ(invites.size(), 1u);
  // the superior's Call-ID and From tag go to the device
  EXPECT_EQ(HeaderOf(invites[0], "Call-ID"), "cascade-call-1");
  EXPECT_EQ(Tag(HeaderOf(invites[0], "From")), "up1");
  EXPECT_NE(invites[0].find("\r\ns=Play\r\nu=" + kCh + ":0\r\n"), std::string::npos) << invites[0];
  EXPECT_EQ((*live)->CallID, "cascade-call-1");
  auto s = h.srv->Streams().Load(LiveKey(kCh, kDev));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Key, LiveKey(kCh, kDev));
  EXPECT_EQ(s->Resp, *live);
  ASSERT_EQ(s->SIPHistory.size(), 2u);  // a superior's start keeps its exchange
  EXPECT_TRUE(s->SIPHistory[0].starts_with("invite\nv=0")) << s->SIPHistory[0];
  EXPECT_TRUE(s->SIPHistory[1].starts_with("receive response\nv=0")) << s->SIPHistory[1];
  auto [kind, stopped] = h.Run(h.srv->SipStopPlay(LiveKey(kCh, kDev)));
  EXPECT_EQ(kind, 0);
  EXPECT_TRUE(stopped);
}

TEST_P(Playback, CascadeDownloadRunsOnlyTheInvite) {
  Server::CascadeDownloadParams p;
  p.StartAt = Time(std::chrono::seconds(kFrom));
  p.EndAt = Time(std::chrono::seconds(kFrom + 3600));
  p.DownloadSpeed = "8";
  p.RTPPort = 30004;
  p.RTPIP = "127.0.0.1";
  p.CallID = "cascade-download-1";
  auto err = [](const auto& r) { return r ? std::string() : r.error(); };
  EXPECT_EQ(err(h.Run(h.srv->CascadeRecordDownload("dl1", kDev, "34020000001310000099", "TCPA", p))),
            ErrChannelOfflineOrMissing);
  EXPECT_TRUE(Sent(h, "INVITE").empty());

  auto body = h.Run(h.srv->CascadeRecordDownload("dl1", kDev, kCh, "tcpa", p));
  ASSERT_TRUE(body) << body.error() << Log();
  EXPECT_TRUE(body->starts_with("v=0\r\n")) << *body;
  auto invites = Sent(h, "INVITE");
  ASSERT_EQ(invites.size(), 1u);
  const std::string& m = invites[0];
  EXPECT_TRUE(m.starts_with("INVITE sip:" + kCh + "@3402000000 SIP/2.0\r\n")) << m;
  EXPECT_EQ(HeaderOf(m, "To"), "<sip:" + kCh + "@3402000000>");
  EXPECT_EQ(HeaderOf(m, "Call-ID"), "cascade-download-1");
  EXPECT_TRUE(std::regex_match(HeaderOf(m, "Subject"), std::regex(kCh + ":1[0-9]{9},34020000002000000001:0")))
      << HeaderOf(m, "Subject");
  EXPECT_TRUE(std::regex_match(Tag(HeaderOf(m, "From")), std::regex("[0-9]{10}"))) << HeaderOf(m, "From");
  const std::string offer = Body(m);
  EXPECT_TRUE(std::regex_match(offer, std::regex("v=0\r\no=" + kCh + " 0 0 IN IP4 127\\.0\\.0\\.1\r\ns=Download\r\nu=" +
                                                 kCh + ":0\r\nc=IN IP4 127\\.0\\.0\\.1\r\nt=1704067200 1704070800\r\n"
                                                 "m=video 30004 TCP/RTP/AVP 96 97 98 100\r\na=recvonly\r\n"
                                                 "a=setup:active\r\na=connection:new\r\na=rtpmap:96 PS/90000\r\n"
                                                 "a=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\n"
                                                 "a=rtpmap:100 H265/90000\r\na=downloadspeed:8\r\ny=1[0-9]{9}\r\n")))
      << offer;
  // the SSRC of the offer is the one of the Subject
  EXPECT_NE(offer.find("y=" + HeaderOf(m, "Subject").substr(kCh.size() + 1, 10)), std::string::npos);

  auto stop = h.Run(h.srv->RecordDownloadStop(kDev, "dl1"));
  EXPECT_TRUE(stop) << err(stop) << Log();
  auto byes = Byes();
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(HeaderOf(byes[0], "Call-ID"), "cascade-download-1");
  EXPECT_EQ(err(h.Run(h.srv->RecordDownloadStop(kDev, "dl1"))), ErrStreamNotFound);
  EXPECT_EQ(Byes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Playback, ::testing::Values("UDP", "TCP"));

}  // namespace
}  // namespace gosip::test
