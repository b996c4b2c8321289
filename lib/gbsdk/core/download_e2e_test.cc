// Record download through the facade against a sipp camera and our PS-over-RTP sender at 4x,
// over UDP, TCP passive and TCP active: the file holds the span (ffprobe reads its duration),
// progress ends at 100 % only when the media reached the end, the dialog ends with a BYE; and
// the failures (no final answer, short media, nobody connecting, cancelling, bad ids), a churn
// of downloads, and the month summary asked from the device.
#include <boost/asio/co_spawn.hpp>

#include <regex>

#include "lib/gbsdk/core/testing/media_fixture.h"
#include "lib/pkg/conc/context.h"

namespace gbtest {
namespace {

using sip::testing::HaveSipp;

bool HaveTools() { return HaveSipp() && access("/usr/bin/ffprobe", X_OK) == 0; }

const int64_t kFrom = 1704067200;  // 2024-01-01 00:00:00 UTC

core::PlayInput DownloadInput(const std::string& name, const std::string& transport, int64_t seconds,
                              int64_t offset = 0) {
  core::PlayInput in;
  in.DeviceID = kDevice;
  in.ChannelID = kChannel;
  in.VAZStreamID = name;
  in.T = 2;
  in.StartAt = gosip::Time(std::chrono::seconds(kFrom + offset));
  in.EndAt = gosip::Time(std::chrono::seconds(kFrom + offset + seconds));
  in.MediaTransport = transport;
  return in;
}

struct Report {
  int64_t total, done;
  std::string err;
};

// One download running in its own task; its reports and result.
struct Download {
  std::mutex mu;
  std::vector<Report> reports;
  std::future<gosip::Result> result;
  std::pair<conc::Context, conc::CancelFunc> ctx = conc::WithCancel(conc::Background());

  void Start(Facade& f, core::PlayInput in) {
    result = boost::asio::co_spawn(
        f.core->Executor(),
        f.core->GBPlaybackDownload(ctx.first, std::move(in),
                                   [this](int64_t total, int64_t done, const std::string&, const std::string& err) {
                                     std::lock_guard l(mu);
                                     reports.push_back({total, done, err});
                                   }),
        boost::asio::use_future);
  }
  gosip::Result Wait() {
    if (result.wait_for(90s) != std::future_status::ready) return std::unexpected(std::string("download did not end"));
    return result.get();
  }
  std::vector<Report> Reports() {
    std::lock_guard l(mu);
    return reports;
  }
};

// The media port our INVITE offered (the n-th INVITE).
int OfferedPort(Facade& f, size_t n = 0) {
  int port = 0;
  Eventually([&] {
    auto inv = f.Sent("INVITE");
    if (inv.size() <= n) return false;
    std::smatch m;
    if (std::regex_search(inv[n], m, std::regex("\r\nm=video ([0-9]+) "))) port = std::stoi(m[1]);
    return port > 0;
  });
  return port;
}

std::string Duration(const fs::path& file) {
  return RunOutput({"/usr/bin/timeout", "30", "ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=nw=1:nk=1", file.string()},
                   40s);
}

core::CoreOptions Options(const fs::path& dir) {
  core::CoreOptions o;
  o.recordsDir = dir / "gbrecords";
  o.server.inviteLimit = 4000ms;
  return o;
}

// The facade and a recording camera (our download_answers.xml) that registered.
struct World {
  explicit World(const std::string& name) : tmp(name) { f.Start(tmp.path, Options(tmp.path)); }
  ::testing::AssertionResult Up(int mediaPort = 15060) {
    cam = std::make_unique<Camera>(tmp.path, f.port, mediaPort, 100000, "u1", kDevice, kChannel, "download_answers.xml");
    if (Eventually([&] { return DeviceReady(f); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cam->Log();
  }
  TempDir tmp;
  Facade f;
  std::unique_ptr<Camera> cam;
};

struct DownloadE2e : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "sipp or ffprobe not installed";
  }
};

TEST_P(DownloadE2e, WritesTheSpanAt4xWithHonestProgressAndEndsTheDialog) {
  setenv("TZ", "UTC", 1);
  tzset();
  // "UDP_REORDERED": UDP with packets sent up to 3 places late, as a loaded network does
  const std::string param = GetParam();
  const std::string transport = param.substr(0, param.find('_'));
  World w("gb_download_" + param);
  auto& f = w.f;
  auto& tmp = w.tmp;
  const auto ps = MakeCameraPs(tmp.path, 10);

  std::unique_ptr<testsupport::ChildProcess> sender;
  int mediaPort = 15060;
  if (transport == "TCPA") {
    auto c = testsupport::ChildProcess::Start(
        {PS_RTP_SENDER, "--file", ps.string(), "--tcp", "--listen", "--port", "0", "--speed", "4"});
    ASSERT_TRUE(c.has_value());
    sender = std::move(*c);
    auto line = sender->WaitFor("listening ");
    ASSERT_TRUE(line);
    mediaPort = std::stoi(*line);
  }
  ASSERT_TRUE(w.Up(mediaPort));
  auto& cam = *w.cam;

  Download dl;
  dl.Start(f, DownloadInput("gbdl_" + transport, transport, 10));
  const int port = OfferedPort(f);
  ASSERT_GT(port, 0) << cam.Log();
  if (!sender) {
    std::vector<std::string> argv{PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(port), "--speed", "4"};
    if (transport == "TCP") argv.push_back("--tcp");
    if (param == "UDP_REORDERED") argv.insert(argv.end(), {"--reorder-rate", "0.05", "--seed", "7"});
    auto c = testsupport::ChildProcess::Start(argv);
    ASSERT_TRUE(c.has_value());
    sender = std::move(*c);
  }
  auto r = dl.Wait();
  ASSERT_TRUE(r.has_value()) << r.error() << cam.Log();

  auto invite = f.Sent("INVITE").at(0);
  EXPECT_NE(invite.find("\r\ns=Download\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\na=downloadspeed:4\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\nt=1704067200 1704067210\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\ny=1"), std::string::npos) << invite;
  EXPECT_NE(invite.find(transport == "UDP" ? " RTP/AVP 96 97 98\r\n" : " TCP/RTP/AVP 96 97 98\r\n"), std::string::npos);
  if (transport == "TCP") {
    EXPECT_NE(invite.find("a=setup:passive\r\n"), std::string::npos);
  }
  if (transport == "TCPA") {
    EXPECT_NE(invite.find("a=setup:active\r\n"), std::string::npos);
  }
  EXPECT_GE(port, static_cast<int>(f.cfg->PortStart));
  EXPECT_LT(port, static_cast<int>(f.cfg->PortEnd));

  auto reports = dl.Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().done, 0);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total, 10);
    EXPECT_TRUE(reports[i].err.empty()) << reports[i].err;
    if (i > 0) {
      EXPECT_GE(reports[i].done, reports[i - 1].done);
    }
    if (i + 1 < reports.size()) {
      EXPECT_LT(reports[i].done, 10) << "100 % only at the end";
    }
  }
  EXPECT_EQ(reports.back().done, 10);

  const auto file = tmp.path / "gbrecords" / "34020000001310000001_20240101000000_20240101000010.mp4";
  ASSERT_TRUE(fs::exists(file));
  const auto duration = Duration(file);
  ASSERT_FALSE(duration.empty());
  EXPECT_NEAR(std::stod(duration), 10.0, 1.0) << duration;
  // the payloads in order are the device's program stream itself (UDP may lose some on a busy
  // machine, which only makes the file shorter)
  const auto got = ReadBytes(file), sent = ReadBytes(ps);
  if (transport != "UDP" || got.size() == sent.size()) {
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  } else {
    EXPECT_LT(got.size(), sent.size());
  }

  // the session ended in the INVITE's dialog, and is gone
  ASSERT_TRUE(Eventually([&] { return f.Sent("BYE").size() == 1; })) << cam.Messages();
  EXPECT_EQ(Header(f.Sent("BYE")[0], "Call-ID"), Header(invite, "Call-ID"));
  EXPECT_EQ(f.Run(f.core->RecordDownloadStop(kDevice, "gbdl_" + transport)).error(), gosip::ErrStreamNotFound);
  EXPECT_EQ(f.Sent("BYE").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DownloadE2e, ::testing::Values("UDP", "UDP_REORDERED", "TCP", "TCPA"),
                         [](const auto& i) { return i.param; });

struct DownloadSessions : ::testing::Test {
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp not installed";
  }
};

// Every way a download fails is reported as a failure, and every dialog the device opened is
// ended with a BYE.
TEST_F(DownloadSessions, FailuresAreReportedAndEndTheirDialog) {
  World w("gb_download_fail");
  auto& f = w.f;
  const auto ps = MakeCameraPs(w.tmp.path, 4);
  ASSERT_TRUE(w.Up());

  {
    // 100 Trying and nothing more: the invitation's time limit ends it; nothing to BYE
    Download dl;
    dl.Start(f, DownloadInput("gbdl_trying_only", "UDP", 10));
    auto r = dl.Wait();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(dl.Reports().empty());
    EXPECT_TRUE(f.Sent("BYE").empty());
    // its socket was closed: the port can be taken again
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    s.bind({boost::asio::ip::udp::v4(), static_cast<uint16_t>(OfferedPort(f, 0))}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  {
    // media of 4 s for a span of 30 s: not complete, never 100 %
    Download dl;
    dl.Start(f, DownloadInput("gbdl_short", "UDP", 30));
    const int port = OfferedPort(f, 1);
    ASSERT_GT(port, 0);
    auto c = testsupport::ChildProcess::Start({PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(port), "--speed", "4"});
    ASSERT_TRUE(c.has_value());
    auto r = dl.Wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("录像下载不完整"), std::string::npos) << r.error();
    auto reports = dl.Reports();
    ASSERT_FALSE(reports.empty());
    for (auto& rep : reports) EXPECT_LT(rep.done, 30);
    EXPECT_FALSE(reports.back().err.empty());
    EXPECT_TRUE(Eventually([&] { return f.Sent("BYE").size() == 1; }));
  }
  {
    // TCP passive and the device never connects: the wait ends, the dialog gets its BYE
    Download dl;
    dl.Start(f, DownloadInput("gbdl_noconnect", "TCP", 10));
    auto r = dl.Wait();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(dl.Reports().empty());
    EXPECT_TRUE(Eventually([&] { return f.Sent("BYE").size() == 2; }));
  }
  {
    // cancelled while waiting for media: no error, no 100 %, the dialog ended
    Download dl;
    dl.Start(f, DownloadInput("gbdl_cancel", "UDP", 10));
    ASSERT_GT(OfferedPort(f, 3), 0);
    ASSERT_TRUE(Eventually([&] { return !dl.Reports().empty(); }));
    dl.ctx.second();
    auto r = dl.Wait();
    EXPECT_TRUE(r.has_value()) << r.error();
    for (auto& rep : dl.Reports()) EXPECT_LT(rep.done, 10);
    EXPECT_TRUE(Eventually([&] { return f.Sent("BYE").size() == 3; }));
  }
  // ids that would shape another path, unknown transports and unknown sessions invite nothing
  const size_t invites = f.Sent("INVITE").size();
  auto bad = DownloadInput("gbdl_bad", "UDP", 10);
  bad.ChannelID = "../../../../tmp/x";
  Download d1;
  d1.Start(f, bad);
  EXPECT_FALSE(d1.Wait().has_value());
  Download d2;
  d2.Start(f, DownloadInput("gbdl_bad", "SCTP", 10));
  EXPECT_EQ(d2.Wait().error(), "不支持的协议");
  EXPECT_EQ(f.Sent("INVITE").size(), invites);
  EXPECT_EQ(f.Run(f.core->RecordDownloadStop(kDevice, "never")).error(), gosip::ErrStreamNotFound);
  EXPECT_EQ(f.Sent("BYE").size(), 3u);
  EXPECT_FALSE(fs::exists(w.tmp.path / "tmp"));
}

// The device ends the download's dialog itself: it gets no BYE back when the download ends.
TEST_F(DownloadSessions, DeviceByeEndsTheDialog) {
  World w("gb_download_bye");
  auto& f = w.f;
  w.cam = std::make_unique<Camera>(w.tmp.path, f.port, 15060, 300, "u1", kDevice, kChannel, "download_answers.xml");
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << w.cam->Log();
  Download dl;
  dl.Start(f, DownloadInput("gbdl_devbye", "UDP", 10));
  ASSERT_GT(OfferedPort(f), 0);
  // the camera's log holds its BYE and our answer to it
  ASSERT_TRUE(Eventually([&] {
    const auto m = w.cam->Messages();
    const auto first = m.find("\r\nCSeq: 1 BYE\r\n");
    return first != std::string::npos && m.find("\r\nCSeq: 1 BYE\r\n", first + 1) != std::string::npos;
  })) << w.cam->Messages();
  dl.ctx.second();
  auto r = dl.Wait();
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(f.Sent("BYE").empty());
  EXPECT_EQ(f.Run(f.core->RecordDownloadStop(kDevice, "gbdl_devbye")).error(), gosip::ErrStreamNotFound);
}

// Many downloads at once, half cancelled at once: each ends, each dialog gets exactly one BYE.
TEST_F(DownloadSessions, ChurnOfDownloadsAndCancels) {
  World w("gb_download_churn");
  auto& f = w.f;
  ASSERT_TRUE(w.Up());
  constexpr int kN = 8;
  std::vector<std::unique_ptr<Download>> dls;
  for (int i = 0; i < kN; ++i) {
    dls.push_back(std::make_unique<Download>());
    dls.back()->Start(f, DownloadInput("gbdl_churn_" + std::to_string(i), "UDP", 10, 10 * i));
    if (i % 2) dls.back()->ctx.second();
  }
  int ended = 0;
  for (auto& d : dls) {
    ASSERT_EQ(d->result.wait_for(90s), std::future_status::ready);
    (void)d->result.get();
    ++ended;
  }
  EXPECT_EQ(ended, kN);
  const auto invites = f.Sent("INVITE").size();
  EXPECT_LE(invites, static_cast<size_t>(kN));
  EXPECT_TRUE(Eventually([&] { return f.Sent("BYE").size() == invites; })) << f.Sent("BYE").size() << "/" << invites;
  for (int i = 0; i < kN; ++i)
    EXPECT_EQ(f.Run(f.core->RecordDownloadStop(kDevice, "gbdl_churn_" + std::to_string(i))).error(),
              gosip::ErrStreamNotFound);
}

// The month summary asks the device for each month and marks the days its records cover.
TEST_F(DownloadSessions, MonthSummaryAsksTheDevice) {
  World w("gb_download_month");
  auto& f = w.f;
  ASSERT_TRUE(w.Up());
  auto r = f.Run(f.core->QueryRecordByMonth(kDevice, kChannel, {"202402", "2024-03", "202303"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  std::string feb(29, '0'), mar(31, '0');
  for (int d : {3, 15, 16}) feb[d - 1] = mar[d - 1] = '1';
  EXPECT_EQ(r->at("202402"), feb);
  EXPECT_EQ(r->at("202303"), mar);
  size_t queries = 0;
  for (auto& m : f.Sent("MESSAGE"))
    if (m.find("<CmdType>RecordInfo</CmdType>") != std::string::npos) ++queries;
  EXPECT_EQ(queries, 2u);
  EXPECT_EQ(f.Run(f.core->QueryRecordByMonth("34020000001320000099", kChannel, {"202402"})).error(),
            core::ErrDeviceIsOffline);
}

}  // namespace
}  // namespace gbtest
