// The device server against real peers: sipp devices (our scenario files in testdata/sipp) over
// UDP and TCP, raw sockets for bad input and churn. Time moves only by the fake clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <functional>
#include <thread>

#include "lib/gbsdk/pkg/gosip/ptz.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/server_testing.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"
#include "lib/gbsdk/pkg/gosip/s/tshark_pcap.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/pkg/logger/capture.h"

namespace gosip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sip::testing::HaveSipp;
using sip::testing::ReadFile;
using sip::testing::Sipp;

using namespace test;
const std::string kDir = OMBRINO_GOSIP_SIPP_DIR;
const std::string kGb2312 = "\xc9\xe3\xcf\xf1\xbb\xfa\xd4\xda\xcf\xdf";  // 摄像机在线


// tshark's SIP dissector reads every message as SIP and marks none as malformed.
void ExpectWellFormed(const fs::path& dir, const std::vector<std::string>& msgs) {
  auto pcap = dir / "sent.pcap";
  sip::testing::WritePcap(pcap, msgs);
  auto base = "/usr/bin/tshark -n -r " + pcap.string() + " 2>/dev/null";
  auto all = sip::testing::Shell(base + " -Y sip -T fields -e frame.number");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(msgs.size())) << all;
  auto bad = sip::testing::Shell(base + " -Y '_ws.malformed || _ws.expert.severity >= error' -T fields -e "
                                        "frame.number -e _ws.expert.message");
  EXPECT_EQ(bad, "") << bad;
}

struct DeviceTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) not installed";
  }
};

TEST_P(DeviceTest, RegisterDigestReplayWrongPasswordLogout) {
  Harness h;
  h.Start();
  Sipp s(h.dir, h.SippArgs("register_cycle.xml", GetParam()));
  ASSERT_EQ(s.Wait(), 0) << s.Log();
  auto d = h.srv->GetDevice(kDev);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->RegisterOnline);
  EXPECT_EQ(d->RegisterStatus, "");  // the logout succeeded
  EXPECT_EQ(d->device.ConnNetwork, GetParam());
  ASSERT_TRUE(Eventually([&] { return h.Events().size() >= 2; }));
  auto ev = h.Events();
  EXPECT_TRUE(ev[0].online);
  EXPECT_EQ(ev[0].reason, "设备注册上线");
  EXPECT_FALSE(ev.back().online);
  EXPECT_EQ(ev.back().reason, "设备注销离线");
  // a replayed nonce got a fresh challenge, the wrong password 400: sipp checked both answers
  auto log = s.Messages();
  EXPECT_NE(log.find("stale=TRUE"), std::string::npos) << log;
  EXPECT_NE(log.find("SIP/2.0 400 Wrong password"), std::string::npos);
}

TEST_P(DeviceTest, CameraQueriesCommandsSweepAndRestart) {
  Harness h;
  h.Start();
  h.alarmFlag = 1;  // the application wants alarms of this device
  std::ofstream(h.dir / "fields.csv", std::ios::binary) << "SEQUENTIAL\n" << kGb2312 << ";\n";
  auto args = h.SippArgs("gb_device.xml", GetParam());
  args.insert(args.begin(), {"-inf", (h.dir / "fields.csv").string(), "-oocsf", kDir + "/gb_device_answers.xml"});
  Sipp cam(h.dir, args);

  // registration, device information (GB2312 name), status, a catalog of three in two MESSAGEs
  ASSERT_TRUE(Eventually([&] {
    auto d = h.srv->GetDevice(kDev);
    return d && d->Channels.size() == 3 && d->Info.contains("DeviceName") && d->Status.contains("Status") &&
           d->device.Longitude == "116.39";
  })) << ReadFile(h.dir / "err.log") << cam.Log();
  auto d = *h.srv->GetDevice(kDev);
  EXPECT_TRUE(d.IsOnline());
  EXPECT_EQ(d.Info["DeviceName"], "摄像机在线");
  EXPECT_EQ(d.GetChannel("34020000001310000001")->Status, "ON");
  EXPECT_EQ(d.GetChannel("34020000001310000002")->Status, "ON");  // "OK" as the device wrote it
  EXPECT_EQ(d.GetChannel("34020000001310000003")->Status, "OFF");
  EXPECT_EQ(d.GetChannel("34020000001310000001")->PTZType, 1);
  EXPECT_EQ(d.device.Latitude, "39.91");
  // the alarm subscription (SUBSCRIBE answered 200) and the alarm NOTIFY
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(h.mu);
    return !h.alarms.empty();
  })) << cam.Log();
  {
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.alarms[0].DeviceID, kDev);
    EXPECT_EQ(h.alarms[0].ChannelID, "34020000001310000002");
  }
  ASSERT_TRUE(Eventually([&] { return h.srv->GetDevice(kDev)->device.AlarmStatus; }));

  // commands: the camera answers only bodies that are exactly right
  auto ch = "34020000001310000001";
  auto [code, speed] = PTZCode("LEFT", 50);
  auto r = h.Run(h.srv->PTZControll(kDev, ch, CmdString(code, speed)));
  EXPECT_TRUE(r) << r.error() << cam.Log();
  r = h.Run(h.srv->DeviceControll(kDev, ch, PresetCmd("GOTO", 10)));
  EXPECT_TRUE(r) << r.error();
  r = h.Run(h.srv->GuardControl(kDev, ch, true));
  EXPECT_TRUE(r) << r.error();
  r = h.Run(h.srv->TeleBootControll(kDev));
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(h.Run(h.srv->PTZControll(kDev, "34020000001310000009", "A50F010280808037")).error(),
            ErrDeviceOfflineOrUnregistered);
  EXPECT_EQ(h.Run(h.srv->DeviceControll(kDev, "34020000001310000009", "A50F0182000A0041")).error(),
            ErrChannelOfflineOrMissing);
  auto cfgr = h.Run(h.srv->SipConfigDownloadQuery(kDev, kDev, "BasicParam"));
  ASSERT_TRUE(cfgr) << cfgr.error();
  EXPECT_EQ((*cfgr)["BasicParam"]["HeartBeatInterval"], "60");
  EXPECT_FALSE(h.Run(h.srv->SipConfigDownloadQuery(kDev, kDev, "basicparam")));
  auto presets = h.Run(h.srv->SipDevicePresetQuery(kDev, ch));
  ASSERT_TRUE(presets) << presets.error();
  ASSERT_EQ(presets->size(), 2u);
  EXPECT_EQ((*presets)[1].PresetID, 10);
  auto now = std::chrono::system_clock::now();
  auto recs = h.Run(h.srv->DeviceRecordQuery(kDev, ch, now - 24h, now));
  ASSERT_TRUE(recs) << recs.error();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].StartTime, "2026-12-10T08:30:00");  // sorted by start time
  r = h.Run(h.srv->SetDeviceCfgBasicParam(kDev, "大门", 3600, 60, 3));
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(h.srv->GetDevice(kDev)->Info["DeviceName"], "大门");

  // the alarm subscription is renewed before its hour runs out
  auto before = h.srv->GetDevice(kDev)->device.AlarmSubscribeTime;
  h.clock->Advance(3600s - 60s);
  h.srv->FlushSubscribeNow();
  EXPECT_GT(h.srv->GetDevice(kDev)->device.AlarmSubscribeTime, before);

  // keep-alives stop: online at exactly 255 s, offline after
  h.srv->SweepNow();  // the heartbeat is an hour old by now
  EXPECT_FALSE(h.srv->GetDevice(kDev)->RegisterOnline);
  auto ev = h.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().reason, "心跳超时离线");
  EXPECT_EQ(h.Run(h.srv->TeleBootControll(kDev)).error(), ErrDeviceNotOnline);

  // back online on its next REGISTER
  Sipp again(h.dir, h.SippArgs("register_once.xml", GetParam()));
  ASSERT_EQ(again.Wait(), 0) << again.Log();
  ASSERT_TRUE(Eventually([&] { return h.srv->GetDevice(kDev)->RegisterOnline; }));
  EXPECT_EQ(h.Events().back().reason, "设备注册上线");

  // tshark's SIP dissector marks nothing we sent as malformed
  if (access("/usr/bin/tshark", X_OK) == 0) {
    std::vector<std::string> msgs;
    {
      std::lock_guard l(h.mu);
      msgs = h.sent;
    }
    ASSERT_GT(msgs.size(), 10u);
    ExpectWellFormed(h.dir, msgs);
  }

  // the registry survives a restart, and the file is what a MessagePack reader sees
  h.Stop();
  auto file = (h.dir / "temporary" / ".devices.dat").string();
  std::string py =
      "import msgpack,json,sys\n"
      "m=msgpack.unpackb(open(sys.argv[1],'rb').read(),raw=False)\n"
      "d=json.loads(m['" + kDev + "'].decode())\n"
      "assert d['device']['deviceid']=='" + kDev + "', d\n"
      "assert len(d['channels'])==3\n"
      "assert d['info']['DeviceName']=='大门'\n"
      "print('ok')\n";
  std::ofstream(h.dir / "read.py") << py;
  auto cmd = "/usr/bin/python3 " + (h.dir / "read.py").string() + " " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "ok\n");
  h.Start();
  auto restored = h.srv->GetDevice(kDev);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->RegisterOnline);  // heard from just before the stop
  EXPECT_EQ(restored->Channels.size(), 3u);
  EXPECT_EQ(h.Events().back().reason, "设备注册上线");
  // stopped for longer than the keep-alive limit: offline from the start
  h.Stop();
  h.clock->Advance(Server::kHeartbeatLimit + 1s);
  h.Start();
  EXPECT_FALSE(h.srv->GetDevice(kDev)->IsOnline());
  EXPECT_EQ(h.Events().back().reason, "信令服务关闭");
}

// The commands whose answers are not read, and the settings: the bodies as the device gets them,
// and which error an unknown or offline device gives.
TEST_P(DeviceTest, PositionCruiseSvacCardAndConfigCommands) {
  Harness h;
  h.Start();
  // The cascade's relay check is asked for every MESSAGE of a registered device; here it takes
  // the catalog over (and answers it), so the device server stores no channel.
  std::vector<std::string> asked;
  h.srv->ScanUacTask = [&](const std::string& from, const std::string& bodyID, const std::string& cmd,
                           const sip::RequestPtr& req, const sip::TransactionPtr& tx) {
    {
      std::lock_guard l(h.mu);
      asked.push_back(from + " " + bodyID + " " + cmd);
    }
    if (cmd != "Catalog") return false;
    (void)tx->Respond(sip::NewResponseFromRequest("", *req, 200, "OK", ""));
    return true;
  };
  auto args = h.SippArgs("register_stay.xml", GetParam());
  args.insert(args.begin(), {"-oocsf", kDir + "/accept_messages.xml"});
  Sipp cam(h.dir, args);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(h.mu);
    return asked.size() == 2;
  })) << ReadFile(h.dir / "err.log") << cam.Log();
  {
    std::lock_guard l(h.mu);
    EXPECT_EQ(asked[0], kDev + " " + kDev + " Keepalive");
    EXPECT_EQ(asked[1], kDev + " " + kDev + " Catalog");
  }
  ASSERT_TRUE(h.srv->GetDevice(kDev)->IsOnline());
  const std::string ch = "34020000001310000001";
  const std::string decl = "<\\?xml version=\"1\\.0\" encoding=\"GB2312\"\\?>\n";  // as a pattern
  const std::string sn = "<SN>[1-9][0-9]{9}</SN>\n";

  struct Case {
    const char* name;
    std::function<Result()> run;
    std::string body;  // a pattern of the whole body
  };
  std::vector<ROIInfo> two = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  std::vector<Case> cases = {
      {"PTZPostioinQuery", [&] { return h.Run(h.srv->PTZPostioinQuery(kDev, ch)); },
       decl + "<Query>\n<CmdType>PTZPostion</CmdType>\n<DeviceID>" + ch + "</DeviceID>\n" + sn + "</Query>\n"},
      {"PTZPrecisCtrl", [&] { return h.Run(h.srv->PTZPrecisCtrl(kDev, ch, 10, -20, 3)); },
       decl + "<Control>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>DeviceControl</CmdType>\n<PTZPreciseCtrl>\n<Pan>10</Pan>\n<Title>-20</Title>\n<Zoom>3</Zoom>\n"
           "</PTZPreciseCtrl>\n</Control>\n"},
      {"CruiseListQuery", [&] { return h.Run(h.srv->CruiseListQuery(kDev, ch)); },
       decl + "<Query>\n<DeviceID>" + ch + "</DeviceID>\n" + sn + "<CmdType>CruiseTrackListQuery</CmdType>\n</Query>\n"},
      {"CruiseQuery", [&] { return h.Run(h.srv->CruiseQuery(kDev, ch, 2)); },
       decl + "<Query>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>CruiseTrackQuery</CmdType>\n<Number>2</Number>\n</Query>\n"},
      {"ConfigQuery", [&] { return h.Run(h.srv->ConfigQuery(kDev, ch, "BASE")); },
       decl + "<Query>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>ConfigDownload</CmdType>\n<ConfigType>BasicParam</ConfigType>\n</Query>\n"},
      {"ConfigSvacEncode",
       [&] { return h.Run(h.srv->ConfigSvacEncode(kDev, ch, 1, two, SVCEncodeParam{2, 3, "4:1"})); },
       decl + "<Control>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>DeviceConfig</CmdType>\n<SVACEncodeCfgType>\n<ROIParam>\n<ROIFlag>1</ROIFlag>\n"
           "<ROINumber>2</ROINumber>\n<Item>\n<ROISeq>1</ROISeq>\n<TopLeft>2</TopLeft>\n<BottomRight>3</BottomRight>\n"
           "<ROIQP>4</ROIQP>\n</Item>\r\n<Item>\n<ROISeq>5</ROISeq>\n<TopLeft>6</TopLeft>\n<BottomRight>7</BottomRight>\n"
           "<ROIQP>8</ROIQP>\n</Item>\n</ROIParam>\n<SVCParam>\n<SVCSpaceDomainMode>2</SVCSpaceDomainMode>\n"
           "<SVCTimeDomainMode>3</SVCTimeDomainMode>\n<SSVCRatioValue>4:1</SSVCRatioValue>\n</SVCParam>\n"
           "</SVACEncodeCfgType>\n</Control>\n"},
      {"ConfigSvacEncode no regions",
       [&] { return h.Run(h.srv->ConfigSvacEncode(kDev, ch, 0, {}, SVCEncodeParam{})); },
       decl + "<Control>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>DeviceConfig</CmdType>\n<SVACEncodeCfgType>\n<ROIParam>\n<ROIFlag>0</ROIFlag>\n"
           "<ROINumber>0</ROINumber>\n\n</ROIParam>\n<SVCParam>\n<SVCSpaceDomainMode>0</SVCSpaceDomainMode>\n"
           "<SVCTimeDomainMode>0</SVCTimeDomainMode>\n<SSVCRatioValue></SSVCRatioValue>\n</SVCParam>\n"
           "</SVACEncodeCfgType>\n</Control>\n"},
      {"ConfigSvacDecode",
       [&] { return h.Run(h.srv->ConfigSvacDecode(kDev, ch, SVCDecodeParam{1, 1, 2}, SurveillanceParam{1, 0, 1, 0})); },
       decl + "<Control>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<CmdType>DeviceConfig</CmdType>\n<SVACDecodeCfgType>\n<SVCParam>\n<SVCSTMMode>1</SVCSTMMode>\n"
           "<SVCTimeSupportMode>2</SVCTimeSupportMode>\n<SVCSpaceSupportMode>1</SVCSpaceSupportMode>\n</SVCParam>\n"
           "<SurveillanceParam>\n<TimeShowFlag>1</TimeShowFlag>\n<OSDShowFlag>0</OSDShowFlag>\n<AlShowFlag>1</AlShowFlag>\n"
           "<GISShowFlag>0</GISShowFlag>\n</SurveillanceParam>\n</SVACDecodeCfgType>\n</Control>\n"},
      {"SdCardQuery", [&] { return h.Run(h.srv->SdCardQuery(kDev, ch)); },
       decl + "<Query>\n<CmdType>SDCardStatus</CmdType>\n<DeviceID>" + ch + "</DeviceID>\n<SN>[0-9]+</SN>\n</Query>\n"},
      {"SdCardReset", [&] { return h.Run(h.srv->SdCardReset(kDev, ch, 1)); },
       decl + "<Control>\n<CmdType>DeviceControl</CmdType>\n<DeviceID>" + ch + "</DeviceID>\n" + sn +
           "<FormatSDCard>1</FormatSDCard>\n</Control>\n"},
  };
  auto lastMessageBody = [&]() -> std::string {
    std::lock_guard l(h.mu);
    for (auto it = h.sent.rbegin(); it != h.sent.rend(); ++it)
      if (it->rfind("MESSAGE ", 0) == 0) return it->substr(it->find("\r\n\r\n") + 4);
    return "";
  };
  for (auto& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(r) << c.name << ": " << r.error() << cam.Log();
    auto body = lastMessageBody();
    EXPECT_TRUE(std::regex_match(body, std::regex(c.body))) << c.name << ":\n" << body;
  }
  {
    // The own path sends the To header with the tag of the device's registration.
    std::lock_guard l(h.mu);
    auto& msg = h.sent.back();
    auto to = msg.substr(msg.find("\r\nTo: "), msg.find("\r\n", msg.find("\r\nTo: ") + 2) - msg.find("\r\nTo: "));
    EXPECT_NE(to.find(";tag="), std::string::npos) << to;
  }
  EXPECT_EQ(h.Run(h.srv->ConfigQuery(kDev, ch, "nothing")).error(), ErrDeviceUnsupported);
  auto cfg = h.Run(h.srv->GetDeviceCfgBasicParam(kDev));  // nobody answers: the stored sections after the wait
  ASSERT_TRUE(cfg) << cfg.error();

  // Channel lookups and the notification address.
  EXPECT_FALSE(h.srv->GetChannel(kDev, ch));
  auto found = h.Run(h.srv->FindChannels(kDev));  // the catalog is never answered: the channels as they are
  EXPECT_TRUE(found.second);
  EXPECT_TRUE(found.first.empty());
  EXPECT_FALSE(h.Run(h.srv->FindChannels("34020000001320000099")).second);
  EXPECT_TRUE(h.srv->SetDeviceNotfiyAddr(kDev, "http://10.0.0.1:9000/notify"));
  EXPECT_EQ(h.srv->GetDevice(kDev)->device.NotfyAddr, "http://10.0.0.1:9000/notify");
  EXPECT_EQ(h.srv->SetDeviceNotfiyAddr("34020000001320000099", "x").error(), ErrDeviceOfflineOrUnregistered);

  // Unknown and offline devices: nothing is sent.
  const std::string unknown = "34020000001320000099";
  struct Refusal {
    const char* name;
    std::function<Result(const std::string&)> run;
    std::string ifUnknown, ifOffline;
  } refusals[] = {
      {"PTZPostioinQuery", [&](auto id) { return h.Run(h.srv->PTZPostioinQuery(id, ch)); }, ErrDeviceNotOnline,
       ErrDeviceNotOnline},
      {"PTZPrecisCtrl", [&](auto id) { return h.Run(h.srv->PTZPrecisCtrl(id, ch, 1, 1, 1)); }, ErrDeviceNotOnline,
       ErrDeviceNotOnline},
      {"CruiseListQuery", [&](auto id) { return h.Run(h.srv->CruiseListQuery(id, ch)); },
       ErrDeviceOfflineOrUnregistered, ErrDeviceNotOnline},
      {"CruiseQuery", [&](auto id) { return h.Run(h.srv->CruiseQuery(id, ch, 1)); }, ErrDeviceOfflineOrUnregistered,
       ErrDeviceNotOnline},
      {"ConfigQuery", [&](auto id) { return h.Run(h.srv->ConfigQuery(id, ch, "base")); }, ErrDeviceNotOnline,
       ErrDeviceNotOnline},
      {"ConfigSvacEncode", [&](auto id) { return h.Run(h.srv->ConfigSvacEncode(id, ch, 0, {}, {})); },
       ErrDeviceNotOnline, ErrDeviceNotOnline},
      {"ConfigSvacDecode", [&](auto id) { return h.Run(h.srv->ConfigSvacDecode(id, ch, {}, {})); },
       ErrDeviceNotOnline, ErrDeviceNotOnline},
      {"SdCardQuery", [&](auto id) { return h.Run(h.srv->SdCardQuery(id, ch)); }, ErrDeviceOfflineOrUnregistered,
       ErrDeviceNotOnline},
      {"SdCardReset", [&](auto id) { return h.Run(h.srv->SdCardReset(id, ch, 1)); }, ErrDeviceOfflineOrUnregistered,
       ErrDeviceNotOnline},
  };
  auto err = [](const Result& r) { return r ? std::string() : r.error(); };
  for (auto& r : refusals) EXPECT_EQ(err(r.run(unknown)), r.ifUnknown) << r.name;
  h.clock->Advance(3600s);
  h.srv->SweepNow();
  ASSERT_FALSE(h.srv->GetDevice(kDev)->RegisterOnline);
  size_t sentBefore;
  {
    std::lock_guard l(h.mu);
    sentBefore = h.sent.size();
  }
  for (auto& r : refusals) EXPECT_EQ(err(r.run(kDev)), r.ifOffline) << r.name;
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.sent.size(), sentBefore);
}

// The end of a download: the device reports it, and after a pause the server sends a BYE in the
// MESSAGE's dialog; a keep-alive during the pause is answered at once (sipp checks the order).
TEST_P(DeviceTest, MediaStatusEndsTheSessionWithABye) {
  auto logs = std::make_shared<slog::CaptureHandler>();
  struct Restore {
    slog::Logger saved = slog::Default();
    ~Restore() { slog::SetDefault(saved); }
  } restore;
  slog::SetDefault(slog::Logger(logs));
  Harness h;
  h.Start();
  auto args = h.SippArgs("media_status.xml", GetParam());
  args.insert(args.begin(), {"-oocsf", kDir + "/accept_messages.xml"});
  Sipp cam(h.dir, args);
  ASSERT_EQ(cam.Wait(), 0) << ReadFile(h.dir / "err.log") << cam.Log();
  auto logged = [&](const std::string& text) {
    std::lock_guard l(logs->mu);
    for (size_t i = 0; i < logs->lines.size(); ++i)
      if (logs->lines[i].find(text) == 0) return logs->levels[i];
    return slog::Level::kDebug;
  };
  // the device's 200 was taken as the BYE's answer
  ASSERT_TRUE(Eventually([&] { return logged("MediaStatus err=") == slog::Level::kWarn; })) << cam.Log();
  EXPECT_EQ(logged("MediaStatus err=null"), slog::Level::kWarn);
  EXPECT_EQ(logged("MediaStatus body=<?xml"), slog::Level::kInfo);

  std::vector<std::string> sent;
  {
    std::lock_guard l(h.mu);
    sent = h.sent;
  }
  auto find = [&](auto pred) {
    for (size_t i = 0; i < sent.size(); ++i)
      if (pred(sent[i])) return static_cast<long>(i);
    return -1L;
  };
  long ok = find([](auto& m) { return m.starts_with("SIP/2.0 200") && HeaderOf(m, "CSeq") == "3 MESSAGE"; });
  long alive = find([](auto& m) { return m.starts_with("SIP/2.0 200") && HeaderOf(m, "CSeq") == "4 MESSAGE"; });
  long bye = find([](auto& m) { return m.starts_with("BYE "); });
  ASSERT_GE(ok, 0);
  ASSERT_GE(alive, 0);
  ASSERT_GE(bye, 0);
  EXPECT_LT(ok, alive);
  EXPECT_LT(alive, bye);  // not queued behind the pause
  const std::string& msgOK = sent[ok];
  const std::string& b = sent[bye];
  SCOPED_TRACE(b);
  EXPECT_TRUE(b.starts_with("BYE sip:34020000002000000001@3402000000 SIP/2.0\r\n"));
  // the dialog turned round: our address with the device's tag, the device's without a tag
  auto tag = HeaderOf(msgOK, "From").substr(HeaderOf(msgOK, "From").find(";tag="));
  EXPECT_NE(tag.find("media"), std::string::npos) << tag;
  EXPECT_EQ(HeaderOf(b, "From"), "<sip:34020000002000000001@3402000000>" + tag);
  EXPECT_EQ(HeaderOf(b, "To"), "<sip:34020000001320000001@3402000000>");
  EXPECT_EQ(HeaderOf(b, "Call-ID"), HeaderOf(msgOK, "Call-ID"));
  EXPECT_TRUE(HeaderOf(b, "CSeq").ends_with(" BYE")) << HeaderOf(b, "CSeq");
  EXPECT_EQ(HeaderOf(b, "Content-Type"), "Application/MANSCDP+xml");
  EXPECT_EQ(HeaderOf(b, "X-GB-Ver"), "3.0");
  EXPECT_EQ(HeaderOf(b, "Content-Length"), "0");
  EXPECT_TRUE(HeaderOf(b, "Contact").starts_with("<sip:34020000002000000001@127.0.0.1")) << HeaderOf(b, "Contact");
  // the MESSAGE's hop with our own address and transport
  auto via = HeaderOf(b, "Via");
  EXPECT_TRUE(via.starts_with("SIP/2.0/" + GetParam() + " 127.0.0.1:" + std::to_string(h.port) + ";")) << via;
  auto branchOf = [](const std::string& v) {
    auto at = v.find(";branch=");
    if (at == std::string::npos) return std::string();
    at += 8;
    return v.substr(at, v.find(';', at) - at);
  };
  EXPECT_FALSE(branchOf(HeaderOf(msgOK, "Via")).empty());
  EXPECT_EQ(branchOf(via), branchOf(HeaderOf(msgOK, "Via")));
  if (access("/usr/bin/tshark", X_OK) == 0) ExpectWellFormed(h.dir, {b});
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceTest, ::testing::Values("UDP", "TCP"));

TEST(DeviceBadInput, RefusedWithAnErrorAndNothingStored) {
  Harness h;
  h.cfg->Password = "";
  h.cfg->AllowRegisterWithoutPassword = true;
  h.Start();
  // short and malformed ids
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("REGISTER", "3402", 5999, "", "Expires: 3600\r\n"))),
            "SIP/2.0 400 Bad Request");
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("REGISTER", "3402000000132000'0", 5999, "", "Expires: 3600\r\n"))),
            "SIP/2.0 400 Bad Request");
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("MESSAGE", "12", 5999, Keepalive("12")))), "SIP/2.0 400 Bad Request");
  // a keep-alive of a device that never registered registers nothing
  const std::string stranger = "34020000001320000077";
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("MESSAGE", stranger, 5999, Keepalive(stranger)))),
            "SIP/2.0 401 设备需要重新注册");
  EXPECT_FALSE(h.srv->GetDevice(stranger));

  // a registered device (no password, as configured) from one address
  const std::string id = "34020000001320000042";
  Peer dev;
  auto ok = dev.Register(h.port, id, "");  // open registration still answers one challenge
  EXPECT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  EXPECT_NE(ok.find("\r\nDate: "), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return h.srv->GetDevice(id) && h.srv->GetDevice(id)->RegisterOnline; }));
  // another address using its id can neither keep it alive nor edit it
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("MESSAGE", id, 5999, Keepalive(id)))), "SIP/2.0 401 设备需要重新注册");
  std::string pos = "<?xml version=\"1.0\"?>\n<Notify>\n<CmdType>MobilePosition</CmdType>\n<SN>2</SN>\n<DeviceID>" + id +
                    "</DeviceID>\n<Longitude>1.0</Longitude>\n<Latitude>2.0</Latitude>\n</Notify>\n";
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("NOTIFY", id, 5999, pos))), "SIP/2.0 401 设备需要重新注册");
  EXPECT_EQ(h.srv->GetDevice(id)->device.Longitude, "");
  // a body that does not decode
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("MESSAGE", id, 5999, "<Notify><CmdType>"))), "SIP/2.0 400 Bad Request");
}

TEST(DeviceBadInput, NoPasswordAndNoSwitchRefusesEveryone) {
  Harness h;
  h.cfg->Password = "";
  h.Start();
  auto first = Exchange(h.port, Request("REGISTER", kDev, 0, "", "Expires: 3600\r\n"));
  EXPECT_EQ(StatusLine(first), "SIP/2.0 401 Unauthorized");
  auto nonceAt = first.find("nonce=\"");
  ASSERT_NE(nonceAt, std::string::npos);
  auto nonce = first.substr(nonceAt + 7, 24);
  std::string auth = "Authorization: Digest username=\"" + kDev + "\", realm=\"3402000000\", nonce=\"" + nonce +
                     "\", uri=\"sip:34020000002000000001@3402000000\", response=\"00000000000000000000000000000000\", "
                     "algorithm=MD5\r\n";
  EXPECT_EQ(StatusLine(Exchange(h.port, Request("REGISTER", kDev, 0, "", "Expires: 3600\r\n" + auth))),
            "SIP/2.0 400 Wrong password");
  EXPECT_FALSE(h.srv->GetDevice(kDev));
}

// Many devices register, keep alive, log out and drop their TCP connections at once.
TEST(DeviceChurn, ManyDevicesAtOnce) {
  Harness h;
  h.cfg->Password = "";
  h.cfg->AllowRegisterWithoutPassword = true;
  h.Start();
  constexpr int kThreads = 4, kPer = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "340200000013%02d%06d", t, i);
        if (i % 4 == 3) {
          // TCP: register and drop the connection at once
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({boost::asio::ip::make_address("127.0.0.1"), h.port}, ec);
          if (ec) continue;
          // the challenge is answered, then the connection goes before the 200 is read
          auto m = Request("REGISTER", id, s.local_endpoint().port(), "", "Expires: 3600\r\n");
          boost::asio::write(s, boost::asio::buffer(m), ec);
          boost::asio::streambuf in;
          boost::asio::read_until(s, in, "\r\n\r\n", ec);
          std::string challenge(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
          m = Request("REGISTER", id, s.local_endpoint().port(), "",
                      "Expires: 3600\r\n" + AnswerChallenge(challenge, id, ""));
          boost::asio::write(s, boost::asio::buffer(m), ec);
          s.close();
          continue;
        }
        if (StatusLine(RegisterOnce(h.port, id, "")) == "SIP/2.0 200 OK") ++answered;
        if (i % 4 == 1) (void)RegisterOnce(h.port, id, "", "Expires: 0\r\n");
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), kThreads * kPer * 3 / 4);
  // the server still serves, and everyone who reached it is known
  EXPECT_TRUE(Eventually([&] { return h.srv->Store().Len() >= size_t(kThreads * kPer * 3 / 4); }));
  EXPECT_EQ(StatusLine(RegisterOnce(h.port, kDev, "")), "SIP/2.0 200 OK");
  // dropped TCP peers were read to their end: every device is known before time moves
  EXPECT_TRUE(Eventually([&] { return h.srv->Store().Len() == size_t(kThreads * kPer + 1); }));
  // Len is read off the server's strand: one trip through it lets the last handler finish
  // (it stores the record and marks it online without pausing in between)
  (void)h.srv->Devices();
  h.clock->Advance(300s);
  h.srv->SweepNow();
  size_t online = 0;
  std::string which;
  for (auto& d : h.srv->Devices())
    if (d.RegisterOnline) {
      ++online;
      which += d.device.DeviceID + " " + TimeText(d.HeartbeatAt) + " " + TimeText(d.RegisterAt) + "; ";
    }
  EXPECT_EQ(online, 0u) << which << " now " << TimeText(h.clock->WallNow());
}

}  // namespace
}  // namespace gosip
