// The device operations of the facade against a sipp camera (our scenarios in testdata): each
// command's MANSCDP body as the camera received it and the parsed answers; the offline checks
// that keep a device whose registration flag is off from being contacted; the key-frame fetch
// from a stand-in of the stream server's snapshot route; the keep-alive floor and the trace
// channel of NewCore.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "lib/gbsdk/core/testing/media_fixture.h"
#include "lib/pkg/web/jsonx.h"

namespace gbtest {
namespace {

using sip::testing::HaveSipp;
namespace asio = boost::asio;
using Call = std::function<asio::awaitable<std::string>(core::Core&)>;

// Turns an outcome into one string, so that success and each error can be compared with the same
// pattern.
std::string Text(const core::Result& r) { return r ? "ok" : r.error(); }
// The same for results that carry a value: f formats it and is called on success alone, so it can
// rely on a value being there.
template <class T, class F>
std::string Text(const std::expected<T, core::Error>& r, F f) {
  return r ? f(*r) : r.error();
}

// The camera registered and its channel is known; the device keeps its address while the
// test turns its registration flag.
struct World {
  // The order of the members matters: they are destroyed in reverse, so the camera goes before the
  // facade it talks to, and the directory both use goes last.
  TempDir tmp{"gb_facade"};
  Facade f;
  std::unique_ptr<Camera> cam;
  explicit World(core::CoreOptions o = {}) {
    // The facade starts first because the camera needs its port to register.
    f.Start(tmp.path, std::move(o));
    cam = std::make_unique<Camera>(tmp.path, f.port, FreeMediaPort(), 100000, "u1", kDevice, kChannel,
                                   "facade_answers.xml");
  }
  // Waits for a registered device that has also sent a heartbeat; HeartbeatAt keeps its default
  // value until then. False means the wait ran out, and the tests print the camera's log in that
  // case.
  bool Ready() {
    return Eventually([&] {
      auto d = f.core->GetDevice(kDevice);
      return DeviceReady(f) && d && d->HeartbeatAt != gosip::Time{};
    });
  }
  std::string Run(const Call& c) {
    // The lambda captures nothing and takes the core and the call as parameters. Parameters are
    // kept in the coroutine frame, while captures would stay in the lambda object, which must then
    // outlive every suspension.
    return f.Run([](std::shared_ptr<core::Core> core, Call c) -> asio::awaitable<std::string> {
      co_return co_await c(*core);
    }(f.core, c));
  }
  void SetRegistered(bool on) {
    f.Run([](std::shared_ptr<core::Core> c, bool on) -> asio::awaitable<void> {
      // Changes the flag of the stored device and nothing else. The camera is not told and goes on
      // running, so a request sent by mistake would still have somewhere to go. The loaded device
      // is used unchecked, so call this after Ready has succeeded.
      c->DebugServer().Store().Load(kDevice)->RegisterOnline = on;
      co_return;
    }(f.core, on));
  }
};

// One row of the command table. The body is searched for, so a fragment is enough; want must match
// the whole outcome, so special characters such as the brackets of "ok[]" need escaping.
struct CommandCase {
  std::string name;
  Call call;
  std::string body;  // regexp on the MESSAGE the camera received
  std::string want;  // regexp on the outcome
};

// Held as std::string so that + joins them with literals into patterns. At namespace scope the
// lambdas below can use them without capturing.
const std::string D = kDevice, C = kChannel;

// Builds the table of calls, each with the request the camera must receive and the outcome the
// caller must see. Where a call takes several numbers of the same type, the rows mostly use
// different values, so that swapped arguments change the body.
std::vector<CommandCase> CommandCases() {
  // Makes a call that sends one movement command. The row with "stop" in lower case and speed 80
  // expects the same command string as PTZStopControll, so neither the letter case nor the speed
  // may matter for a stop.
  auto ptz = [](std::string cmd, int speed) -> Call {
    // Captures by value, since the call runs after this helper has returned. World::Run keeps the
    // call as a coroutine parameter while it is awaited, which keeps these captures alive too.
    return [=](core::Core& c) -> asio::awaitable<std::string> {
      co_return Text(co_await c.PTZControll(D, C, cmd, speed));
    };
  };
  // Checks the command string together with its neighbours: the channel's id before it and a
  // control priority of 5 after it. The pattern stops in the middle of the number's element
  // because the body is only searched.
  auto ptzBody = [](const std::string& hex) {
    return "<DeviceID>" + C + "</DeviceID>\n<PTZCmd>" + hex + "</PTZCmd>\n<Info>\n<ControlPriority>5";
  };
  // Makes a preset call. The name "ignored" must have no effect: PresetControl passes on the ids,
  // the command and the preset number.
  auto preset = [](std::string cmd, int n) -> Call {
    return [=](core::Core& c) -> asio::awaitable<std::string> {
      // built outside the co_await: g++ 12 copies an argument made inside it bitwise
      auto op = c.PresetControl(core::PresetControlInput{D, C, cmd, "ignored", n});
      // The operation was given a name above, and an awaitable can only be moved, hence the move.
      auto r = co_await std::move(op);
      // The brackets make the returned text visible: "ok[]" means success with an empty string.
      co_return Text(r, [](const std::string& t) { return "ok[" + t + "]"; });
    };
  };
  // Writes the JSON on a single line, which the patterns need because a dot does not match a line
  // break. The ordered type keeps the fields in their order of insertion, so a pattern may expect
  // Name before HeartBeatCount.
  auto record = [](const nlohmann::ordered_json& j) { return j.dump(); };
  return {
      {"LeftHalfSpeed", ptz("LEFT", 50), ptzBody("A50F010280808037"), "ok"},
      {"TopFullSpeed", ptz("TOP", 100), ptzBody("A50F0108FFFFF0AB"), "ok"},
      {"ZoomInTenPercent", ptz("ZOOM_IN", 10), ptzBody("A50F01101A1A1009"), "ok"},
      {"FocusInOnePercent", ptz("FOCUS_IN", 1), ptzBody("A50F0142030300FD"), "ok"},
      {"StopInLowerCase", ptz("stop", 80), ptzBody("A50F0100000000B5"), "ok"},
      {"Stop",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.PTZStopControll(D, C)); },
       ptzBody("A50F0100000000B5"), "ok"},
      {"PresetSet1", preset("SET", 1), ptzBody("A50F018100010037"), "ok\\[\\]"},
      {"PresetGoto10", preset("GOTO", 10), ptzBody("A50F0182000A0041"), "ok\\[\\]"},
      {"PresetDelete255", preset("DELETE", 255), ptzBody("A50F018300FF0037"), "ok\\[\\]"},
      {"PresetQuery",
       [](core::Core& c) -> asio::awaitable<std::string> {
         auto r = co_await c.PresetQuery(D, C);
         co_return Text(r, [](const std::vector<core::PresetQueryOutput>& l) {
           std::string out;
           for (auto& p : l)
             out += p.Token + "=" + p.Name + "@" + std::to_string(p.PTZPosition.PanX + p.PTZPosition.TiltY +
                                                                   p.PTZPosition.ZoomX) + ";";
           return out;
         });
       },
       "<CmdType>PresetQuery</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + C + "</DeviceID>",
       "1=Gate@0\\.000000;12=Yard@0\\.000000;"},
      {"CruiseAdd",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.VerbControll(D, C, "ADD", 1, 2, 0)); },
       ptzBody("A50F01840102003C"), "ok"},
      {"CruiseStart",
       [](core::Core& c) -> asio::awaitable<std::string> {
         co_return Text(co_await c.VerbControll(D, C, "START", 1, 0, 0));
       },
       ptzBody("A50F01880100003E"), "ok"},
      {"ScanLeft",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ScanControll(D, C, "LEFT", 1, 0)); },
       ptzBody("A50F018901010040"), "ok"},
      {"ScanSpeed",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ScanControll(D, C, "SPEED", 1, 30)); },
       ptzBody("A50F018A01001E5E"), "ok"},
      {"HomePositionSet",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // The three numbers differ so that each can be told apart in the body: 1 is the enable
         // flag, 30 the reset time and 12 the preset index.
         co_return Text(co_await c.HomePositionControll(D, C, 1, 30, 12));
       },
       "<DeviceID>" + C + "</DeviceID>\n<HomePosition>\n<Enable>1</Enable>\n<ResetTime>30</ResetTime>\n"
       "<PresetIndex>12</PresetIndex>\n</HomePosition>",
       "ok"},
      {"HomePositionQuery",
       [](core::Core& c) -> asio::awaitable<std::string> {
         auto r = co_await c.HomePositionQuery(D, C);
         // Success can come without a home position. That becomes "none", which is neither an
         // error text nor the expected "1/30/12", so a lost answer fails the row.
         co_return Text(r, [](const std::optional<gosip::HomePosition>& h) {
           return h ? std::to_string(h->Enable) + "/" + std::to_string(h->ResetTime) + "/" +
                          std::to_string(h->PresetIndex)
                    : std::string("none");
         });
       },
       "<CmdType>HomePositionQuery</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + C + "</DeviceID>", "1/30/12"},
      {"CruiseList",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.CruiseListQuery(D, C)); },
       "<DeviceID>" + C + "</DeviceID>\n<SN>[0-9]+</SN>\n<CmdType>CruiseTrackListQuery</CmdType>", "ok"},
      {"CruiseTrack3",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.CruiseQuery(D, C, 3)); },
       "<CmdType>CruiseTrackQuery</CmdType>\n<Number>3</Number>", "ok"},
      {"PrecisePTZ",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.PTZPrecisCtrl(D, C, 10, 20, 3)); },
       "<PTZPreciseCtrl>\n<Pan>10</Pan>\n<Title>20</Title>\n<Zoom>3</Zoom>\n</PTZPreciseCtrl>", "ok"},
      {"PTZPosition",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.QueryPTZPostion(D, C)); },
       "<CmdType>PTZPostion</CmdType>\n<DeviceID>" + C + "</DeviceID>", "ok"},
      {"ConfigQueryBase",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ConfigQuery(D, C, "base")); },
       "<CmdType>ConfigDownload</CmdType>\n<ConfigType>BasicParam</ConfigType>", "ok"},
      {"ConfigDownloadBasic",
       [=](core::Core& c) -> asio::awaitable<std::string> {
         // The pattern stays inside the BasicParam object by using [^}]*, and accepts the
         // heartbeat count as a number or as a quoted string.
         co_return Text(co_await c.ConfigDownloadQuery(D, C, "BasicParam"), record);
       },
       "<CmdType>ConfigDownload</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + C +
           "</DeviceID>\n<ConfigType>BasicParam</ConfigType>",
       ".*\"BasicParam\":\\{[^}]*\"Name\":\"Gate Camera\"[^}]*\"HeartBeatCount\":\"?3.*"},
      {"GetBasicParam",
       [=](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.GetDeviceCfgBasicParam(D), record); },
       "<DeviceID>" + D + "</DeviceID>\n<ConfigType>BasicParam</ConfigType>",
       ".*\"BasicParam\":\\{[^}]*\"Expiration\":\"?3600.*"},
      {"SetBasicParam",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // Expiration, interval and count share one type and would compile in any order; 7200, 30
         // and 5 show in the body which went where.
         co_return Text(co_await c.SetDeviceCfgBasicParam(D, "Yard Camera", 7200, 30, 5));
       },
       "<CmdType>DeviceConfig</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + D +
           "</DeviceID>\n<BasicParam>\n<Name>Yard Camera</Name>\n<Expiration>7200</Expiration>\n"
           "<HeartBeatInterval>30</HeartBeatInterval>\n<HeartBeatCount>5</HeartBeatCount>\n</BasicParam>",
       "ok"},
      {"SnapShotSettings",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // The number of pictures comes before the interval; both are plain integers, so 3 and 5
         // guard the order.
         co_return Text(co_await c.SnapShotConfigControl(D, C, 3, 5, "http://127.0.0.1/up", "s1"));
       },
       "<SnapNum>3</SnapNum>\n<Interval>5</Interval>\n<UploadURL>http://127.0.0.1/up</UploadURL>\n"
       "<SessionID>s1</SessionID>",
       "ok"},
      {"AlarmReport",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // One flag on and one off, so that exchanging motion and field detection would be seen.
         core::AlarmReport report{1, 0};
         co_return Text(co_await c.AlarmReportControl(D, C, report));
       },
       "<AlarmReport>\n<MotionDetection>1</MotionDetection>\n<FieldDetection>0</FieldDetection>", "ok"},
      {"SvacEncodeRegionFlag",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // The parentheses ask for one copy of the region. The pattern checks the flag, which the
         // facade turns from true into 1, and the region count, and ends before the region itself.
         std::vector<gosip::ROIInfo> regions(1, gosip::ROIInfo{1, 2, 3, 4});
         gosip::SVCEncodeParam svc{1, 2, "1:2"};
         co_return Text(co_await c.ConfigSvacEncode(D, C, true, regions, svc));
       },
       "<ROIFlag>1</ROIFlag>\n<ROINumber>1</ROINumber>\n", "ok"},
      {"SdCardStatus",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SdCardQuery(D, C)); },
       "<CmdType>SDCardStatus</CmdType>\n<DeviceID>" + C + "</DeviceID>", "ok"},
      {"SdCardFormat",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SdCardReset(D, C, 1)); },
       "<DeviceID>" + C + "</DeviceID>\n<SN>[0-9]+</SN>\n<FormatSDCard>1</FormatSDCard>", "ok"},
      {"RecordInfo",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // The clock is read once, so both ends of the range come from the same moment and lie
         // exactly 24 hours apart. The pattern checks the form of the two times, not their values.
         const auto end = std::chrono::system_clock::now();
         auto r = co_await c.RecordInfo(D, C, end - std::chrono::hours(24), end);
         co_return Text(r, [](const std::vector<gosip::Record>& l) {
           // Starts with the count, so an empty list reads "0" and cannot be taken for an error.
           std::string out = std::to_string(l.size());
           for (auto& x : l) out += ":" + x.FilePath + "," + x.StartTime;
           return out;
         });
       },
       "<CmdType>RecordInfo</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + C +
           "</DeviceID>\n<StartTime>[0-9-]+T[0-9:]+</StartTime>\n<EndTime>[0-9-]+T[0-9:]+</EndTime>",
       "1:/rec/1.ps,2026-12-01T08:00:00"},
      {"KeyFrame",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ForeIFrame(D, C)); },
       "<CmdType>DeviceControl</CmdType>\n<SN>[0-9]+</SN>\n<DeviceID>" + C + "</DeviceID>\n<IFameCmd>Send</IFameCmd>",
       "ok"},
      {"TeleBoot",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.TeleBootControll(D)); },
       "<DeviceID>" + D + "</DeviceID>\n<TeleBoot>Boot</TeleBoot>", "ok"},
  };
}

class FacadeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test here needs its own check
    // for sipp.
    if (!HaveSipp()) GTEST_SKIP() << "sipp missing";
  }
};

TEST_F(FacadeCommandTest, EachCommandReachesTheCameraAsItsBody) {
  // One camera and one registration serve the whole table, so the camera's log grows from row to
  // row.
  World w;
  ASSERT_TRUE(w.Ready()) << w.cam->Log();
  for (const auto& tc : CommandCases()) {
    SCOPED_TRACE(tc.name);
    // Marks the end of the log before the call. Both stop rows expect the same body; without this
    // mark the second would be satisfied by the request of the first.
    const size_t before = w.cam->Messages().size();
    const auto got = w.Run(tc.call);
    EXPECT_TRUE(std::regex_match(got, std::regex(tc.want))) << got;
    const std::regex body(tc.body);
    // The call may return before the camera's log shows the request, so the log is polled for up
    // to 10 seconds. The size is compared first, so the pattern is tried only on text that is new
    // since the mark.
    EXPECT_TRUE(Eventually([&] {
      const auto m = w.cam->Messages();
      return m.size() > before && std::regex_search(m.substr(before), body);
    }, 10s)) << w.cam->Messages().substr(before);
  }
  EXPECT_TRUE(w.f.core->GetChannelStatus(D, C));
  // A channel the device does not have reads as offline rather than as an error.
  EXPECT_FALSE(w.f.core->GetChannelStatus(D, "34020000001310000099"));
  auto [channels, found] = w.f.Run(w.f.core->FindChannels(D));
  EXPECT_TRUE(found);
  // Asserted, not expected, because the next line reads the first element.
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].ChannelID, C);
}

// A device whose registration flag is off is not contacted by an operation that needs it
// online; the operations that only need it known still act on it.
TEST_F(FacadeCommandTest, OfflineDeviceIsNotContacted) {
  World w;
  ASSERT_TRUE(w.Ready()) << w.cam->Log();
  w.SetRegistered(false);
  // what the server sends on its own after a registration (information, status, catalog) does not count
  auto contacts = [&] {
    // Counts the requests the server sent, by method. A text adds one when it does not contain one
    // of the three command types that the server sends by itself.
    size_t n = 0;
    for (auto m : {"MESSAGE", "SUBSCRIBE", "INFO", "BYE"})
      for (auto& t : w.f.Sent(m))
        n += !std::regex_search(t, std::regex("<CmdType>(DeviceInfo|DeviceStatus|Catalog)</CmdType>"));
    return n;
  };
  // Taken after the flag was turned off. The same count after the loop shows that none of the
  // calls sent anything.
  const size_t sent = contacts();
  // The operations that must be refused while the flag is off. The test picks a row by position
  // further down, so a row added before PTZ changes which call is repeated there.
  const std::vector<std::pair<std::string, Call>> online = {
      {"RefreshCatalog", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.RefreshCatalog(D)); }},
      {"TeleBoot", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.TeleBootControll(D)); }},
      {"SubscribeCatalog",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SubscribeCatalog(D, true)); }},
      {"SubscriteAlarm",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SubscriteAlarm(D, C, true)); }},
      {"SubscribePosition",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SubscribePosition(D, true)); }},
      {"PTZ", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.PTZControll(D, C, "LEFT", 50)); }},
      {"PTZStop", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.PTZStopControll(D, C)); }},
      {"PTZPrecise",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.PTZPrecisCtrl(D, C, 1, 2, 3)); }},
      {"Preset",
       [](core::Core& c) -> asio::awaitable<std::string> {
         core::PresetControlInput in{D, C, "GOTO", "", 1};
         // The operation is built before it is awaited, for the same compiler reason as in the
         // command table.
         auto op = c.PresetControl(std::move(in));
       auto r = co_await std::move(op);
         co_return r ? "ok" : r.error();
       }},
      {"PresetQuery",
       [](core::Core& c) -> asio::awaitable<std::string> {
         auto r = co_await c.PresetQuery(D, C);
         co_return r ? "ok" : r.error();
       }},
      {"Cruise",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.VerbControll(D, C, "ADD", 1, 2, 0)); }},
      {"Scan", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ScanControll(D, C, "LEFT", 1, 0)); }},
      {"HomePosition",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.HomePositionControll(D, C, 1, 2, 3)); }},
      {"HomePositionQuery",
       [](core::Core& c) -> asio::awaitable<std::string> {
         auto r = co_await c.HomePositionQuery(D, C);
         co_return r ? "ok" : r.error();
       }},
      {"SdCard", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.SdCardQuery(D, C)); }},
      {"RecordInfo",
       [](core::Core& c) -> asio::awaitable<std::string> {
         // The range does not matter here, since the online check comes before the query.
         auto r = co_await c.RecordInfo(D, C, gosip::Time{}, std::chrono::system_clock::now());
         co_return r ? "ok" : r.error();
       }},
      {"KeyFrame", [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.ForeIFrame(D, C)); }},
      {"RecordPlaySpeed",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.RecordPlaySpeed(D, C, "s", 2)); }},
      {"RecordPlayStop",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.RecordPlayStop(D, "s")); }},
      {"RecordDownloadStop",
       [](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.RecordDownloadStop(D, "s")); }},
      {"FindChannels",
       [](core::Core& c) -> asio::awaitable<std::string> {
         auto [l, found] = co_await c.FindChannels(D);
         // FindChannels has no error to return. Offline shows as an empty list with found false,
         // so that pair is translated into the text the loop expects.
         co_return found || !l.empty() ? std::string("found") : core::ErrDeviceIsOffline;
       }},
  };
  for (const auto& [name, call] : online) {
    SCOPED_TRACE(name);
    // The text is written out rather than taken from the constant, so a change to the message is
    // noticed here.
    EXPECT_EQ(w.Run(call), "device is offline");
  }
  // The channel is still known, but the state of the device comes first.
  EXPECT_FALSE(w.f.core->GetChannelStatus(D, C));
  EXPECT_FALSE(w.f.core->Living(D, C));
  EXPECT_EQ(contacts(), sent);

  // known is enough for these: the notify address is stored, and the talk gets as far as
  // the missing talk session
  EXPECT_EQ(Text(w.f.core->SetDeviceNotifyAddr(D, "127.0.0.1:9000")), "ok");
  // Reads the address back through GetDevice to show that it was stored, not merely accepted.
  EXPECT_EQ(w.f.core->GetDevice(D)->device.NotfyAddr, "127.0.0.1:9000");
  auto talk = [&](std::string device) {
    return w.Run([device](core::Core& c) -> asio::awaitable<std::string> {
      co_return Text(co_await c.Talk(device, C, nullptr));
    });
  };
  // A known device passes the first check although it is offline and fails at the next step; the
  // unknown device below gets a different text. The two messages together show how far each call
  // got.
  EXPECT_EQ(talk(D), "设备响应超时");
  EXPECT_EQ(talk("34020000001320000099"), "设备离线或未注册");
  EXPECT_EQ(Text(w.f.core->SetDeviceNotifyAddr("34020000001320000099", "x")), "设备离线或未注册");
  // no check of the facade: the device server's own answer
  EXPECT_EQ(w.Run([](core::Core& c) -> asio::awaitable<std::string> { co_return Text(co_await c.QueryPTZPostion(D, C)); }),
            "设备不在线");

  w.SetRegistered(true);
  // Row 5 is PTZ. That it succeeds again shows the refusals came from the flag and not from a lost
  // camera.
  EXPECT_EQ(w.Run(online[5].second), "ok");
}

// The stream server's snapshot route, answered with the reply the test sets; it keeps the
// request lines it saw.
struct SnapshotStandIn {
  int fd = -1;
  uint16_t port = 0;
  std::thread th;
  // Guards status, body and requests, which the server thread and the test thread share.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<std::string> requests;
  SnapshotStandIn() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The port in the address is still zero, so the system picks a free one, and getsockname then
    // tells which.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Listening starts before the thread does. A client can connect from here on and waits in the
    // queue until accept is reached.
    listen(fd, 8);
    th = std::thread([this] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        // Accept fails once the destructor has shut the socket down, and that is how the thread
        // ends.
        if (c < 0) return;
        std::string in;
        char buf[2048];
        // Reads until the blank line that ends the request head; a GET has no body to wait for. A
        // client that hangs up early ends the loop as well, and what arrived is still recorded.
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        std::string out;
        {
          std::lock_guard l(mu);
          requests.push_back(in.substr(0, in.find("\r\n")));
          // Built under the lock so that status and body belong to the same Reply. The reason
          // phrase is a plain "X", so the "Internal Server Error" and "Not Found" expected by the
          // test must come from the client's own knowledge of the codes.
          out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }
        (void)write(c, out.data(), out.size());
        close(c);
      }
    });
  }
  void Reply(int s, std::string b) {
    // Both values change under one lock, so no answer can mix an old status with a new body.
    std::lock_guard l(mu);
    status = s;
    body = std::move(b);
  }
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, which stays valid while the thread records more
    // requests.
    std::lock_guard l(mu);
    return requests;
  }
  ~SnapshotStandIn() {
    // The shutdown wakes the thread out of a blocking accept; on Linux closing the descriptor
    // alone would not do that, and the join could wait forever.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    th.join();
  }
};

TEST(FacadeKeyFrame, FetchedFromTheStreamServerOfTheLiveStream) {
  TempDir tmp("gb_facade_frame");
  Facade f;
  f.Start(tmp.path);
  SnapshotStandIn vaz;
  const std::string key = gosip::LiveKey(C, D);
  // Stores a new stream under the same key, replacing the one before. The tests vary KeepAliveURL,
  // which names the stream server to ask: an empty one counts as no stream, and a host with a port
  // receives the request.
  auto put = [&](std::string url) {
    f.Run([](std::shared_ptr<core::Core> c, std::string key, std::string url) -> asio::awaitable<void> {
      auto s = std::make_shared<gosip::Stream>();
      s->Key = key;
      s->DeviceID = D;
      s->ChannelID = C;
      s->VAZStreamName = "cam1";
      s->KeepAliveURL = url;
      s->Status = true;
      c->DebugServer().Streams().Store(key, s);
      co_return;
    }(f.core, key, std::move(url)));
  };
  // The prefixes keep an empty frame apart from a failure: "data":null gives "bytes:".
  auto frame = [&] {
    auto r = f.Run(f.core->GetIFrame(D, C, 1765950000));
    return r ? "bytes:" + *r : "err:" + r.error();
  };
  EXPECT_EQ(frame(), "err:流不存在");  // no live stream
  put("");
  EXPECT_EQ(frame(), "err:流不存在");  // no stream server known
  // Neither of the two refusals above sent a request.
  EXPECT_TRUE(vaz.Requests().empty());

  put("127.0.0.1:" + std::to_string(vaz.port));
  // The length of 8 is given because the text begins with zero bytes, which would end an ordinary
  // C string. The literal is split after \x01 because the following e is a hex digit and would be
  // read as part of the escape.
  const std::string kFrame("\x00\x00\x00\x01" "e" "key", 8);
  struct Case {
    int status;
    std::string body, want;
  };
  // What decides the outcome: a reply that cannot be parsed, including a msg of the wrong type or
  // broken Base64, gives the parse error whatever the status. Otherwise a failing status gives
  // msg, or the status line when msg is empty or absent.
  const std::vector<Case> cases = {
      {200, "{\"msg\":\"\",\"data\":\"" + jsonx::Base64Encode(kFrame, false, true) + "\"}", "bytes:" + kFrame},
      {200, "{\"data\":null}", "bytes:"},
      {500, "{\"msg\":\"no frame\"}", "err:no frame"},
      {500, "{}", "err:500 Internal Server Error"},
      {404, "{\"msg\":\"\"}", "err:404 Not Found"},
      {200, "not json", "err:数据解析异常 .*"},
      {500, "", "err:数据解析异常 .*"},
      {200, "{\"data\":\"%%%\"}", "err:数据解析异常 .*"},
      {200, "{\"msg\":3}", "err:数据解析异常 .*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    vaz.Reply(c.status, c.body);
    const auto got = frame();
    // Only the expectations with ".*" are patterns. The others are compared byte for byte, which
    // the frame with its zero bytes needs.
    if (c.want.find(".*") == std::string::npos) EXPECT_EQ(got, c.want);
    else EXPECT_TRUE(std::regex_match(got, std::regex(c.want))) << got;
  }
  // nobody listens there
  put("127.0.0.1:" + std::to_string(FreePort()));
  // A refused connection must give some text after "err:", and not the parse error, since there
  // was no reply to parse.
  const auto down = frame();
  EXPECT_EQ(down.rfind("err:", 0), 0u) << down;
  EXPECT_GT(down.size(), 4u);
  EXPECT_EQ(down.find("数据解析异常"), std::string::npos) << down;
  auto reqs = vaz.Requests();
  // One request per row: the calls without a usable stream sent none, and the failing replies were
  // not tried again.
  ASSERT_EQ(reqs.size(), cases.size());
  // The path holds the stream's name, not its key or the channel id, and the timestamp passes
  // through unchanged.
  EXPECT_EQ(reqs[0], "GET /api/groups/cam1/snapshot?timestamp=1765950000 HTTP/1.1");
  f.Run([](std::shared_ptr<core::Core> c, std::string key) -> asio::awaitable<void> {
    c->DebugServer().Streams().Delete(key);
    co_return;
  }(f.core, key));
}

// The floor of the longest unwatched time is written into the shared value itself.
TEST(FacadeNewCore, KeepaliveFloorIsThirtySeconds) {
  // Covers a value far below the floor, one just below it, the floor itself and a larger value,
  // which must stay as it is.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{10000, 30000}, {29999, 30000}, {30000, 30000},
                                                          {60000, 60000}};
  for (auto [given, want] : cases) {
    SCOPED_TRACE(given);
    TempDir tmp("gb_facade_keep");
    Facade f;
    core::CoreOptions o;
    o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(given);
    // Keeps a second handle on the same atomic, so the test sees what the start wrote into it.
    auto shared = o.maxKeepaliveMs;
    f.Start(tmp.path, o);
    EXPECT_EQ(shared->load(), want);
  }
}

// The trace channel gets the SIP texts without ever holding up the transport: once it is full
// the device still registers and answers.
TEST_F(FacadeCommandTest, TraceChannelFillsWithoutBlocking) {
  // Room for three texts, fewer than a registration with its answers and a heartbeat produces.
  auto ch = std::make_shared<core::TraceChan>(3);
  core::CoreOptions o;
  o.traceCh = ch;
  World w(o);
  ASSERT_TRUE(w.Ready()) << w.cam->Log();
  EXPECT_EQ(ch->Len(), 3u);
  // The oldest text is still a REGISTER, so what came once the channel was full did not push the
  // first entries out.
  auto first = ch->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("REGISTER sip:", 0), 0u) << *first;
}

}  // namespace
}  // namespace gbtest
