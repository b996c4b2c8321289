// The bridge against sipp cameras: the device core's registration callback decides the
// password, and the device server's events reach the bridge's queues as the device core's
// and the alarm intake's records; the keep-alive's stops become device logs for live streams.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"
#include "lib/pkg/finder/finder.h"
#include "pkg/gbcms/sdk.h"
#include "lib/gbsdk/pkg/cascade/cascade.h"

namespace gbcms {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sip::testing::FreePort;
using sip::testing::ReadFile;
using sip::testing::Sipp;

const std::string kDev = "34020000001320000001";
const std::string kDevicePassword = "dev-secret-7";  // the device core's, not the server's

struct Bridge {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  fs::path dir = fs::temp_directory_path() / ("gbcms_e2e_" + std::to_string(getpid()) + "_" + std::to_string(rand()));
  std::shared_ptr<gosip::Config> cfg = std::make_shared<gosip::Config>();
  std::shared_ptr<conc::FakeClock> clock = std::make_shared<conc::FakeClock>();
  std::shared_ptr<media::StatusCh> status = std::make_shared<media::StatusCh>(64);
  std::shared_ptr<media::DeviceCh> devices = std::make_shared<media::DeviceCh>(64);
  std::shared_ptr<media::ChannelCh> channels = std::make_shared<media::ChannelCh>(64);
  std::shared_ptr<alarmcore::AlarmCh> alarms = std::make_shared<alarmcore::AlarmCh>(64);
  std::shared_ptr<media::LogsCh> logs = std::make_shared<media::LogsCh>(64);
  std::mutex mu;
  std::vector<gosip::RegisterInput> asked;
  std::shared_ptr<Clinet> client;
  std::function<void()> close;
  uint16_t port = 0;

  Bridge() {
    fs::create_directories(dir);
    cfg->Host = "127.0.0.1";
    cfg->Domain = "3402000000";
    cfg->ID = "34020000002000000001";
    cfg->Password = "12345678";
    cfg->UserAgent = "ombrino";
    cfg->CascadePort = "0";
    ClientOptions o;
    o.cfg = cfg;
    o.cmsURL = "http://127.0.0.1:9";
    o.statusCh = status;
    o.deviceCh = devices;
    o.channelCh = channels;
    o.alarmCh = alarms;
    o.logsCh = logs;
    o.onRegister = [this](const gosip::RegisterInput& in) {
      std::lock_guard l(mu);
      asked.push_back(in);
      gosip::RegisterOutput out;
      out.Password = kDevicePassword;
      out.AlarmSubscribe = 1;
      return std::pair{out, std::optional<gosip::Error>()};
    };
    o.core.server.clock = clock;
    o.core.server.snapshotFile = dir / "temporary" / ".devices.dat";
    o.core.server.streamSnapshotFile = dir / "temporary" / ".streams.dat";
    o.core.recordsDir = dir / "gbrecords";
    o.core.keepAliveFirst = std::chrono::hours(1);  // the tests run passes themselves
    o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(30000);
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
      cfg->Port = std::to_string(FreePort());
      std::tie(client, close) = NewClient(io.get_executor(), o);
      if (client->core->Listening()) port = client->core->DebugServer().GetSipServer()->Port();
      else close();
    }
  }
  ~Bridge() {
    if (close) close();
    guard.reset();
    auto done = std::async(std::launch::async, [this] { th.join(); });
    if (done.wait_for(5s) != std::future_status::ready) io.stop();  // retransmission timers left over
    done.wait();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept for a look at sipp's traces
  }
  template <class A>
  auto Run(A a) {
    return boost::asio::co_spawn(client->core->Executor(), std::move(a), boost::asio::use_future).get();
  }
  // A scenario of testdata with its marks filled in, run against the bridge.
  std::unique_ptr<Sipp> Camera(const std::string& scenario, const std::string& password,
                               const std::string& userAgent = "IP Camera") {
    auto fill = [&](const std::string& name) {
      std::string text = ReadFile(fs::path(OMBRINO_GBCMS_SIPP_DIR) / name);
      for (auto [mark, value] : {std::pair<std::string, std::string>{"@PASSWORD@", password}, {"@USER_AGENT@", userAgent}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
      std::ofstream(dir / name) << text;
      return (dir / name).string();
    };
    std::vector<std::string> args{"-sf", fill(scenario), "-oocsf", fill("camera_answers.xml"), "-m", "1", "-i",
                                  "127.0.0.1", "-p", std::to_string(FreePort()), "-t", "u1", "-timeout", "60s",
                                  "-timeout_error", "-trace_msg", "-message_file", (dir / "msg.log").string(),
                                  "-trace_err", "-error_file", (dir / "err.log").string(),
                                  "127.0.0.1:" + std::to_string(port)};
    return std::make_unique<Sipp>(dir, std::move(args));
  }
  std::string Log() const { return ReadFile(dir / "sipp.out") + ReadFile(dir / "err.log"); }
};

class BridgeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp not installed";
  }
};

TEST_F(BridgeE2e, ThePasswordOfTheRegisterCallbackDecides) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  {
    // the server's own password no longer applies to a device that has one of its own
    auto cam = b.Camera("register_refused.xml", b.cfg->Password);
    EXPECT_EQ(cam->Wait(), 0) << b.Log();
    EXPECT_FALSE(b.status->TryRecv());
    EXPECT_FALSE(b.client->core->Online(kDev));
  }
  auto cam = b.Camera("camera.xml", kDevicePassword);
  auto st = b.status->RecvFor(30s);
  ASSERT_TRUE(st) << b.Log();
  EXPECT_EQ(st->DeviceID, kDev);
  EXPECT_EQ(st->ChannelID, "");
  EXPECT_TRUE(st->IsOnline);
  EXPECT_EQ(st->Reason, "设备注册上线");
  EXPECT_TRUE(st->Addr.starts_with("127.0.0.1:")) << st->Addr;
  std::lock_guard l(b.mu);
  ASSERT_FALSE(b.asked.empty());
  EXPECT_EQ(b.asked.front().DeviceID, kDev);
}

TEST_F(BridgeE2e, DeviceDetailsCatalogAndAlarmsArriveAsRecords) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  auto cam = b.Camera("camera.xml", kDevicePassword, "LIVE-NVR 3.1");

  // device details: applied later, to the device core's own record
  auto info = b.devices->RecvFor(30s);
  ASSERT_TRUE(info) << b.Log();
  EXPECT_EQ(info->DeviceID, kDev);
  ASSERT_TRUE(info->Fn);
  media::Device fresh, named;
  named.Name = "kept";
  info->Fn(fresh);
  info->Fn(named);
  EXPECT_EQ(fresh.Name, "Gate Camera");
  EXPECT_EQ(named.Name, "kept");
  EXPECT_EQ(fresh.Version, "V1.0");
  EXPECT_EQ(fresh.Model, "IPC-1");
  EXPECT_EQ(fresh.GB.SIPTransport, "UDP");
  EXPECT_EQ(fresh.GB.SIPVersion, "2016");
  EXPECT_EQ(fresh.Ext.LanIP, "127.0.0.1");
  EXPECT_EQ(fresh.Ext.WanIP, "");
  EXPECT_TRUE(fresh.Ext.RemoteIP.starts_with("udp://127.0.0.1:")) << fresh.Ext.RemoteIP;
  EXPECT_EQ(fresh.Ext.Manufacturer, "LIVE-NVR 3.1");  // none in the device information
  EXPECT_TRUE(fresh.ISPlatform);

  // the catalog as one list in channel order, online only for the exact words
  auto list = b.channels->RecvFor(30s);
  ASSERT_TRUE(list) << b.Log();
  struct Want {
    std::string bid, name, ip;
    bool status;
    int64_t ptz, parental;
  } want[] = {
      {"34020000001310000001", "Door", "192.168.1.64", false, 1, 0},  // "OFF"
      {"34020000001310000002", "Yard", "192.168.1.65", true, 2, 1},   // "ON"
      {"34020000001310000003", "Hall", "", true, 0, 0},               // "ONLINE"
      {"34020000001310000004", "Roof", "", false, 0, 0},              // "on"
  };
  ASSERT_EQ(list->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& c = *(*list)[i];
    EXPECT_EQ(c.BID, want[i].bid);
    EXPECT_EQ(c.DeviceID, kDev) << want[i].bid;
    EXPECT_EQ(c.Name, want[i].name);
    EXPECT_EQ(c.Remark, "");  // a catalog's MeMo is not read
    EXPECT_EQ(c.IP, want[i].ip);
    EXPECT_EQ(c.Status, want[i].status) << want[i].bid;
    EXPECT_EQ(c.PTZType, want[i].ptz);
    EXPECT_EQ(c.Ext.Parental, want[i].parental);
    EXPECT_EQ(c.Ext.ParentID, i < 2 ? kDev : "");
    EXPECT_EQ(c.ID, "");  // the device core's to set
  }

  // alarms pass once the alarm subscription holds
  auto a = b.alarms->RecvFor(50s);
  ASSERT_TRUE(a) << b.Log();
  EXPECT_EQ((*a)->DeviceID, kDev);
  EXPECT_EQ((*a)->ChannelID, "34020000001310000002");
  EXPECT_EQ((*a)->Priority, 3);
  EXPECT_EQ((*a)->Method, 5);
  EXPECT_EQ((*a)->Type, "5-2");
  EXPECT_EQ((*a)->EventType, 1);
  EXPECT_EQ((*a)->AlarmTime, "2026-12-16T08:00:00");
  EXPECT_EQ((*a)->AlarmDescription, "intrusion");
  EXPECT_DOUBLE_EQ((*a)->Longitude, 116.39);
  EXPECT_DOUBLE_EQ((*a)->Latitude, 39.91);
}

// No device needed: streams in the store that the keep-alive pass finds silent or unwatched.
TEST(BridgeKeepAlive, OnlyLiveStreamsItStopsBecomeDeviceLogs) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  const auto now = b.clock->WallNow();
  struct Case {
    std::string channel;
    int64_t kind;
    bool silent;  // else watched by nobody for too long
    std::string remark;  // "" when no log may come
  } cases[] = {
      {"34020000001310000011", 0, true, std::string(core::kReasonSilent)},
      {"34020000001310000012", 0, false, std::string(core::kReasonIdle)},
      {"34020000001310000013", 1, true, ""},
      {"34020000001310000014", 1, false, ""},
      {"34020000001310000015", 2, true, ""},
  };
  b.Run([](std::shared_ptr<gosip::Server> srv, std::vector<Case> cs, gosip::Time now) -> boost::asio::awaitable<void> {
    for (const auto& c : cs) {
      auto s = std::make_shared<gosip::Stream>();
      s->T = c.kind;
      s->DeviceID = kDev;
      s->ChannelID = c.channel;
      s->VAZStreamName = kDev + "_" + c.channel;
      s->KeepAliveURL = "127.0.0.1:9";
      s->CreatedAt = s->ActiveTime = now - 10min;
      s->LastKeepaliveAt = c.silent ? now - 10min : now;
      s->IdleStartAt = c.silent ? gosip::Time{} : now - 10min;
      s->Key = c.kind == 0 ? gosip::LiveKey(c.channel, kDev) : gosip::PlaybackKey(s->VAZStreamName, kDev);
      srv->Streams().Store(s->Key, s);
    }
    co_return;
  }(b.client->core->Server(), std::vector<Case>(std::begin(cases), std::end(cases)), now));
  b.Run(b.client->core->KeepAliveOnce());
  EXPECT_TRUE(b.client->core->GetAllStreams().empty());
  std::map<std::string, std::shared_ptr<media::DeviceLog>> got;
  while (auto l = b.logs->RecvFor(got.size() < 2 ? 20s : 1s)) got[(*l)->BID] = *l;
  for (const auto& c : cases) {
    auto it = got.find(c.channel);
    if (c.remark.empty()) {
      EXPECT_EQ(it, got.end()) << c.channel << " (kind " << c.kind << ") left a log";
      continue;
    }
    ASSERT_NE(it, got.end()) << c.channel;
    EXPECT_EQ(it->second->DeviceID, kDev);
    EXPECT_EQ(it->second->Status, "LIVE:OFF");
    EXPECT_EQ(it->second->Remark, c.remark);
    EXPECT_FALSE(it->second->CreatedAt.IsZero());
    EXPECT_EQ(it->second->CreatedAt, it->second->UpdatedAt);
  }
}

// Runs a tool with its arguments (no shell); its exit status.
int RunTool(std::vector<std::string> args, const fs::path& out) {
  auto pid = sip::testing::SpawnIn(fs::temp_directory_path(), args[0], {args.begin() + 1, args.end()}, out);
  int st = -1;
  if (pid > 0) waitpid(pid, &st, 0);
  return pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BridgeFfmpeg, AProgramStreamOfTheDownloadFolderBecomesMP4) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  Bridge b;
  ASSERT_NE(b.port, 0);
  const fs::path folder = b.client->core->Records->Prefix();
  const std::string name = "34020000001310000001_20260101000000_20260101000002.mp4";  // PS inside, as downloads are
  ASSERT_EQ(RunTool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=size=160x120:rate=10:duration=2", "-c:v", "mpeg2video", "-f", "mpeg", "-y",
                 (folder / name).string()},
                b.dir / "make.out"),
            0)
      << ReadFile(b.dir / "make.out");
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {name, "converted.mp4", true},
      {"../" + name, "x.mp4", false},
      {name, "../escaped.mp4", false},
      {name, name, false},
      {"missing.mp4", "y.mp4", false},
  };
  for (const auto& c : cases) {
    auto r = b.client->PSToMP4(conc::Background(), c.in, c.out);
    EXPECT_EQ(r.has_value(), c.ok) << c.in << " -> " << c.out << ": " << (r ? "" : r.error());
  }
  EXPECT_FALSE(fs::exists(folder.parent_path() / "escaped.mp4"));
  ASSERT_EQ(RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0",
                 (folder / "converted.mp4").string()},
                b.dir / "probe.out"),
            0);
  EXPECT_NE(ReadFile(b.dir / "probe.out").find("mp4"), std::string::npos) << ReadFile(b.dir / "probe.out");
}

// What the device core gets when it asks the bridge for a capability.
struct NotOffered {
  virtual ~NotOffered() = default;
};

TEST(BridgeCapabilities, TheGB28181SetAndNothingElse) {
  Bridge b;
  media::Controler* c = b.client.get();
  EXPECT_TRUE(media::Capability<media::Liver>(c));
  EXPECT_TRUE(media::Capability<media::Recorder>(c));
  EXPECT_TRUE(media::Capability<media::Subscriber>(c));
  EXPECT_TRUE(media::Capability<media::DeviceControler>(c));
  EXPECT_TRUE(media::Capability<media::Broadcaster>(c));
  auto none = media::Capability<NotOffered>(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "该协议不支持的功能");
  // the month summary asks the device: one that is not registered answers no month
  auto months = (*media::Capability<media::Recorder>(c))->QueryRecordByMonth(kDev, "ch", {"202402"});
  EXPECT_TRUE(months.empty());
}

// The application's cascade records reach the cascade server that the facade built.
TEST(BridgeCascade, PlatformsAndSharesReachTheCascadeServer) {
  Bridge b;
  cascade::GB28181Cascade* g = b.client.get();
  ASSERT_TRUE(b.client->core->CascadeServer());
  EXPECT_NE(b.client->core->CascadeServer()->Port(), 0) << "the cascade port is bound";
  EXPECT_TRUE(g->GetCascades().empty());
  EXPECT_EQ(g->AddChannelWithCascade("34020000002000000009", {}).error(), cascade::ErrPlatformNotStored);

  auto up = std::make_shared<cascade::Cascade>();
  up->ID = "34020000002000000009";
  up->RHost = "127.0.0.1";
  up->RPort = "9";
  ASSERT_TRUE(g->NewCascade(up).has_value());
  ASSERT_EQ(g->GetCascades().size(), 1u);
  cascade::ShareChannel ch;
  ch.PlatformChannelID = "c1";
  ch.DeviceID = kDev;
  ch.ChannelID = "34020000001310000001";
  ch.Enabled = true;
  EXPECT_TRUE(g->AddChannelWithCascade(up->ID, ch).has_value());
  EXPECT_TRUE(g->EditCustomIDWithCascade(up->ID, "c1", "34020000001310000099").has_value());
  EXPECT_EQ(g->PushChannelsWithCascade(up->ID).error(), cascade::ErrPlatformOffline);
  auto [found, ok] = b.client->core->GetCascade(up->ID);
  ASSERT_TRUE(ok);
  auto sel = found->WithSelection([](auto& list, bool) { return list; });
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].CustomID, "34020000001310000099");
  g->DelCascade(up->ID);
  EXPECT_TRUE(g->GetCascades().empty());
}

}  // namespace
}  // namespace gbcms
