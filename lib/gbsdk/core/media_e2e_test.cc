// Live view through the facade against a sipp camera and our PS-over-RTP sender, over UDP,
// TCP passive and TCP active: ffprobe reads the stream as HTTP-FLV and HLS from the stream
// server; stopping sends the BYE in the INVITE's dialog and closes the receiver; a device's own
// BYE ends the stream; a silent stream is ended by the keep-alive; restored sessions of a
// restarted server are ended with a BYE once their device is back.
#include "lib/gbsdk/core/testing/media_fixture.h"
#include <set>

namespace gbtest {
namespace {

using sip::testing::HaveSipp;

bool HaveTools() { return HaveSipp() && access("/usr/bin/ffprobe", X_OK) == 0; }

core::PlayInput LiveInput(const std::string& name, const std::string& transport, const std::string& http) {
  core::PlayInput in;
  in.DeviceID = kDevice;
  in.ChannelID = kChannel;
  in.VAZStreamID = name;
  in.RTPIP = "127.0.0.1";
  in.MediaTransport = transport;
  in.KeepAliveURL = http;
  return in;
}

// ffprobe of the URL until it shows H.264 and AAC (segments and the first key frame take a moment).
std::string ProbeUntilCodecs(const std::string& url) {
  std::string shown;
  for (auto until = std::chrono::steady_clock::now() + 50s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(500ms)) {
    shown = RunOutput({"/usr/bin/timeout", "25", "ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_streams", url}, 40s);
    if (shown.find("codec_name=h264") != std::string::npos && shown.find("codec_name=aac") != std::string::npos) break;
  }
  return shown;
}

struct MediaE2e : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "sipp or ffprobe not installed";
  }
};

TEST_P(MediaE2e, PlayReadsAsFlvAndHlsAndStopEndsTheDialog) {
  const std::string transport = GetParam();
  TempDir tmp("gb_media_" + transport);
  const auto ps = MakeCameraPs(tmp.path, 45);
  ASSERT_GT(fs::file_size(ps), 500000u);
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  Facade f;
  f.Start(tmp.path);

  // TCP active: the device listens and names its port in the answer; the stream server dials it.
  std::unique_ptr<testsupport::ChildProcess> sender;
  int mediaPort = 15060;
  if (transport == "TCPA") {
    auto c = testsupport::ChildProcess::Start(
        {PS_RTP_SENDER, "--file", ps.string(), "--tcp", "--listen", "--port", "0", "--realtime"});
    ASSERT_TRUE(c.has_value());
    sender = std::move(*c);
    auto line = sender->WaitFor("listening ");
    ASSERT_TRUE(line);
    mediaPort = std::stoi(*line);
  }
  Camera cam(tmp.path, f.port, mediaPort);
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();

  const std::string name = "gbtest_" + transport;
  auto [started, r] = f.Run(f.core->Play(LiveInput(name, transport, http), false));
  ASSERT_TRUE(r.has_value()) << r.error() << cam.Log();
  EXPECT_TRUE(started);
  auto s = f.core->GetStream(kDevice, kChannel);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Status);
  ASSERT_TRUE(s->Resp);
  EXPECT_GT(s->RTPPort, 0);
  EXPECT_TRUE(f.core->Living(kDevice, kChannel));
  // the offer carried the SSRC the device echoed, and the transport's SDP lines
  auto invites = f.Sent("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_NE(invites[0].find("y=" + s->ssrc + "\r\n"), std::string::npos) << invites[0];
  EXPECT_NE(s->Resp->Body.find("y=" + s->ssrc), std::string::npos) << s->Resp->Body;
  if (transport == "UDP") EXPECT_NE(invites[0].find(" RTP/AVP 96 97 98\r\n"), std::string::npos);
  if (transport == "TCP") EXPECT_NE(invites[0].find("a=setup:passive\r\n"), std::string::npos);
  if (transport == "TCPA") EXPECT_NE(invites[0].find("a=setup:active\r\n"), std::string::npos);

  if (!sender) {
    std::vector<std::string> argv{PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(s->RTPPort), "--realtime"};
    if (transport == "TCP") argv.push_back("--tcp");
    auto c = testsupport::ChildProcess::Start(argv);
    ASSERT_TRUE(c.has_value());
    sender = std::move(*c);
  }
  const auto flv = ProbeUntilCodecs("http://" + http + "/live/" + name + ".flv");
  EXPECT_NE(flv.find("codec_name=h264"), std::string::npos) << flv;
  EXPECT_NE(flv.find("codec_name=aac"), std::string::npos) << flv;
  const auto hls = ProbeUntilCodecs("http://" + http + "/hls/ts/" + name + "/ts-playlist.m3u8");
  EXPECT_NE(hls.find("codec_name=h264"), std::string::npos) << hls;

  // a second play of the running channel starts nothing
  auto again = f.Run(f.core->Play(LiveInput(name, transport, http), false));
  EXPECT_TRUE(again.second.has_value());
  EXPECT_FALSE(again.first);
  EXPECT_EQ(f.Sent("INVITE").size(), 1u);

  auto [kind, stop] = f.Run(f.core->StopPlay(kDevice, kChannel));
  EXPECT_TRUE(stop.has_value()) << stop.error();
  EXPECT_EQ(kind, 0);
  EXPECT_FALSE(f.core->GetStream(kDevice, kChannel));
  auto byes = f.Sent("BYE");
  ASSERT_EQ(byes.size(), 1u) << cam.Messages();
  EXPECT_EQ(Header(byes[0], "Call-ID"), Header(invites[0], "Call-ID"));
  EXPECT_NE(Header(byes[0], "To").find(";tag="), std::string::npos) << byes[0];
  EXPECT_TRUE(Eventually([&] {
    auto g = run.mgr->GetGroup("", name);
    return !g || !g->PsPubSession();
  }));
  // the camera answered the BYE inside its call
  EXPECT_TRUE(Eventually([&] { return cam.Messages().find("CSeq: " + Header(byes[0], "CSeq").substr(0, Header(byes[0], "CSeq").find(' '))) != std::string::npos; }));
  // stopping again finds nothing and sends nothing
  auto [k2, again2] = f.Run(f.core->StopPlay(kDevice, kChannel));
  EXPECT_EQ(again2.error(), gosip::ErrStreamNotFound);
  EXPECT_EQ(f.Sent("BYE").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, MediaE2e, ::testing::Values("UDP", "TCP", "TCPA"),
                         [](const auto& i) { return i.param; });

struct MediaSessions : ::testing::Test {
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp not installed";
  }
};

// Without media: the device's BYE ends the stream (receiver closed, record gone), a silent
// stream is stopped by the keep-alive with its reason, restored sessions get their BYE.
TEST_F(MediaSessions, DeviceByeSilenceAndRestart) {
  TempDir tmp("gb_sessions");
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  {
    Facade f;
    f.Start(tmp.path);
    Camera cam(tmp.path, f.port, 15060, 1500);  // sends its BYE 1.5 s after the ACK
    ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();
    auto [started, r] = f.Run(f.core->Play(LiveInput("gbtest_bye", "UDP", http), false));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(Eventually([&] { return !f.core->GetStream(kDevice, kChannel); })) << cam.Log() << cam.Messages();
    EXPECT_TRUE(Eventually([&] {
      auto g = run.mgr->GetGroup("", "gbtest_bye");
      return !g || !g->PsPubSession();
    }));
    EXPECT_TRUE(f.Sent("BYE").empty());  // the device ended it: no BYE back
  }
  {
    // a report-less stream: with the maximum at 30 s, a pass 31 s later stops it
    auto clock = std::make_shared<conc::FakeClock>();
    core::CoreOptions o;
    o.server.clock = clock;
    o.maxKeepaliveMs->store(30000);
    Facade f;
    f.Start(tmp.path, o);
    Camera cam(tmp.path, f.port, 15060);
    ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();
    auto [started, r] = f.Run(f.core->Play(LiveInput("gbtest_silent", "UDP", http), false));
    ASSERT_TRUE(r.has_value()) << r.error();
    f.core->UpdateStreamKeepalive({"gbtest_silent", 1, 0, "", "PS", 0});
    f.Run(f.core->KeepAliveOnce());
    EXPECT_TRUE(f.core->GetStream(kDevice, kChannel));
    clock->Advance(31s);
    f.Run(f.core->KeepAliveOnce());
    EXPECT_FALSE(f.core->GetStream(kDevice, kChannel));
    auto ch = f.Changes();
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].Reason, core::kReasonSilent);
    EXPECT_EQ(f.Sent("BYE").size(), 1u);
  }
  {
    // a session left behind by a process that ended without closing: the next process ends
    // it with a BYE in the kept dialog once the device registers again
    Facade f;
    f.Start(tmp.path);
    Camera cam(tmp.path, f.port, 15060);
    ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();
    auto [started, r] = f.Run(f.core->Play(LiveInput("gbtest_restart", "UDP", http), false));
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto callID = f.core->GetStream(kDevice, kChannel)->Resp->CallID;
    auto bytes = f.Run([](std::shared_ptr<gosip::Server> s) -> boost::asio::awaitable<std::string> {
      co_return *s->Streams().Snapshot();
    }(f.core->Server()));
    f.core->DebugServer().Streams().Delete(gosip::LiveKey(kChannel, kDevice));  // the crash: no BYE
    f.Stop();
    cam.sipp.reset();
    ASSERT_TRUE(gosip::WriteFileAtomic(tmp.path / "temporary" / ".streams.dat", bytes).has_value());

    Facade g;
    g.Start(tmp.path);
    EXPECT_EQ(g.core->GetAllStreams().size(), 1u);
    // the new process's port walk starts where the old one's did; the kept session's camera may
    // still be sending to its port, so a new receiver is opened elsewhere
    const auto keptPort = g.core->GetAllStreams().front().RTPPort;
    (void)g.Run(g.core->Server()->CloseVAZStream(http, "gbtest_restart"));  // its receiver went with the crash
    auto other = g.Run(g.core->Server()->SureApplyForLive(http, "gbtest_after", "UDP"));
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_GT(other->Port, 0);
    EXPECT_NE(other->Port, keptPort);
    (void)g.Run(g.core->Server()->CloseVAZStream(http, "gbtest_after"));
    Camera back(tmp.path, g.port, 15060);
    ASSERT_TRUE(Eventually([&] { return g.core->GetAllStreams().empty(); })) << back.Log();
    auto byes = g.Sent("BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(Header(byes[0], "Call-ID"), callID);
  }
}

// Playback: the INVITE names the time range, speed and seek go as MANSRTSP INFO in the dialog.
TEST_F(MediaSessions, PlaybackSpeedSeekAndStop) {
  TempDir tmp("gb_playback");
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  Facade f;
  f.Start(tmp.path);
  Camera cam(tmp.path, f.port, 15060);
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();
  auto in = LiveInput("gbtest_playback", "UDP", http);
  const int64_t from = 1704067200;  // 2024-01-01 00:00:00 UTC
  in.StartAt = gosip::Time(std::chrono::seconds(from));
  in.EndAt = gosip::Time(std::chrono::seconds(from + 3600));
  auto r = f.Run(f.core->RecordPlay(in));
  ASSERT_TRUE(r.has_value()) << r.error() << cam.Log();
  auto invites = f.Sent("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_NE(invites[0].find("\r\ns=Playback\r\n"), std::string::npos) << invites[0];
  EXPECT_NE(invites[0].find("\r\nt=1704067200 1704070800\r\n"), std::string::npos) << invites[0];
  EXPECT_NE(invites[0].find("\r\ny=1"), std::string::npos) << invites[0];  // a playback SSRC starts with 1

  auto speed = f.Run(f.core->RecordPlaySpeed(kDevice, kChannel, "gbtest_playback", 4.0f));
  EXPECT_TRUE(speed.has_value()) << (speed ? "" : speed.error());
  auto seek = f.Run(f.core->RecordPlaySeek(kDevice, "gbtest_playback", 600));
  EXPECT_TRUE(seek.has_value()) << (seek ? "" : seek.error());
  auto infos = f.Sent("INFO");
  ASSERT_EQ(infos.size(), 2u);
  for (auto& i : infos) {
    EXPECT_EQ(Header(i, "Call-ID"), Header(invites[0], "Call-ID"));
    EXPECT_EQ(Header(i, "Content-Type"), "Application/MANSRTSP");
  }
  EXPECT_NE(infos[0].find("PLAY RTSP/1.0\r\n"), std::string::npos) << infos[0];
  EXPECT_NE(infos[0].find("Scale: 4.00\r\n"), std::string::npos) << infos[0];
  EXPECT_NE(infos[1].find("Range: npt=600-\r\n"), std::string::npos) << infos[1];
  // a speed that is no speed plays at normal speed
  EXPECT_TRUE(f.Run(f.core->RecordPlaySpeed(kDevice, kChannel, "gbtest_playback", -1.0f)).has_value());
  auto after = f.Sent("INFO");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[2].find("Scale: 1.00\r\n"), std::string::npos) << after[2];

  // a channel the device does not have: the invitation fails and its receiver is closed again
  auto missing = LiveInput("gbtest_missing", "UDP", http);
  missing.ChannelID = "34020000001310000099";
  auto [startedMissing, rMissing] = f.Run(f.core->Play(missing, true));
  EXPECT_EQ(rMissing.error(), gosip::ErrChannelOfflineOrMissing);
  EXPECT_TRUE(Eventually([&] {
    auto g = run.mgr->GetGroup("", "gbtest_missing");
    return !g || !g->PsPubSession();
  }));
  EXPECT_EQ(f.Sent("INVITE").size(), 1u);

  auto stop = f.Run(f.core->RecordPlayStop(kDevice, "gbtest_playback"));
  EXPECT_TRUE(stop.has_value()) << (stop ? "" : stop.error());
  ASSERT_EQ(f.Sent("BYE").size(), 1u);
  // Each request of the dialog takes a higher CSeq number than the one before.
  auto seq = [](const std::string& m) { return std::stoul("0" + Header(m, "CSeq")); };
  EXPECT_LT(seq(invites[0]), seq(infos[0]));
  EXPECT_LT(seq(infos[0]), seq(infos[1]));
  EXPECT_LT(seq(infos[1]), seq(f.Sent("BYE")[0]));
  EXPECT_EQ(f.Run(f.core->RecordPlayStop(kDevice, "gbtest_playback")).error(), gosip::ErrStreamNotFound);
}

// Many plays and stops of two channels at once while one device keeps ending its sessions
// itself: every start and stop ends, nothing is left in the store and no receiver stays open.
TEST_F(MediaSessions, ChurnOfPlaysStopsAndDeviceByes) {
  TempDir tmp("gb_churn");
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  Facade f;
  f.Start(tmp.path);
  const std::string devB = "34020000001320000002", chB = "34020000001310000002";
  Camera a(tmp.path, f.port, 15060);
  Camera b(tmp.path, f.port, 15062, 200, "u1", devB, chB);  // ends each session after 200 ms
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f) && DeviceReady(f, devB, chB); })) << a.Log() << b.Log();
  auto inB = LiveInput("gbtest_churn_b", "UDP", http);
  inB.DeviceID = devB;
  inB.ChannelID = chB;
  const auto inA = LiveInput("gbtest_churn_a", "UDP", http);
  std::atomic<int> done{0}, failed{0};
  int spawned = 0;
  auto spawnPlay = [&](core::PlayInput in) {
    ++spawned;
    boost::asio::co_spawn(f.core->Executor(), f.core->Play(in, false), [&](std::exception_ptr e, std::pair<bool, gosip::Result> r) {
      if (e) ++failed;
      ++done;
    });
  };
  auto spawnStop = [&](std::string dev, std::string ch) {
    ++spawned;
    boost::asio::co_spawn(f.core->Executor(), f.core->StopPlay(dev, ch), [&](std::exception_ptr e, std::pair<int64_t, gosip::Result>) {
      if (e) ++failed;
      ++done;
    });
  };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5; ++i) spawnPlay(inA);
    for (int i = 0; i < 3; ++i) spawnStop(kDevice, kChannel);
    for (int i = 0; i < 5; ++i) spawnPlay(inB);
    ASSERT_TRUE(Eventually([&] { return done.load() == spawned; }, 60s)) << done.load() << "/" << spawned;
  }
  EXPECT_EQ(failed.load(), 0);
  (void)f.Run(f.core->StopPlay(kDevice, kChannel));
  (void)f.Run(f.core->StopPlay(devB, chB));
  EXPECT_TRUE(Eventually([&] { return f.core->GetAllStreams().empty(); }));
  for (auto name : {"gbtest_churn_a", "gbtest_churn_b"})
    EXPECT_TRUE(Eventually([&] {
      auto g = run.mgr->GetGroup("", name);
      return !g || !g->PsPubSession();
    })) << name;
  // Plays of a running channel invite nothing, and our BYEs end only dialogs we invited. A BYE
  // that crossed the device's own goes unanswered and is tried once more, so dialogs are
  // counted, not requests.
  const auto invites = f.Sent("INVITE");
  EXPECT_GE(invites.size(), 2u);
  std::set<std::string> invited, ended;
  for (auto& m : invites) invited.insert(Header(m, "Call-ID"));
  for (auto& m : f.Sent("BYE")) ended.insert(Header(m, "Call-ID"));
  EXPECT_LE(ended.size(), invited.size());
  for (auto& c : ended) EXPECT_TRUE(invited.count(c)) << c;
}

}  // namespace
}  // namespace gbtest
