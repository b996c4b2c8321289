#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>

#include "lib/onvifsdk/pkg/onvif/client/calls.h"
#include "tests/support/onvif_standin.h"

namespace onvif {
namespace {

namespace asio = boost::asio;

// One loop for the test's coroutines.
class Loop {
 public:
  // The thread starts in the constructor and runs the context until the guard is released.
  Loop() : th_([this] { io_.run(); }) {}
  ~Loop() {
    // The guard has to go before the join: while it exists io_.run() does not return, and the join
    // would wait forever.
    guard_.reset();
    th_.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    // Blocks the test's thread until the coroutine has finished and rethrows an exception that
    // left it. It must not be called from the loop's own thread, which would then wait for itself.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning while no coroutine is pending, as between two calls of Run.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  // Declared last, because members are constructed in the order of declaration and the thread uses
  // io_ as soon as it starts.
  std::thread th_;
};

// Holds the loop, the camera and the address under which the camera is reached.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password contains '@', ':' and '/', characters that have a meaning inside a URL, so a
    // mix-up of credentials and address would show.
    auto s = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--user", "admin", "--password", "p@ss:w/rd",
                                                                    "--profiles", "3", "--dead", "1"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may assume a
    // running camera.
    ASSERT_TRUE(s) << s.error();
    cam_ = std::move(*s);
    addr_ = "127.0.0.1:" + std::to_string(cam_.ports.at(0));
  }
  // An empty address stands for the fixture's own camera; another one is passed to reach a port
  // that does not answer.
  Result<Device> Connect(std::string user, std::string pass, std::string addr = {}) {
    return loop_.Run(Device::NewDevice({addr.empty() ? addr_ : addr, user, pass, nullptr}));
  }
  // Returns the whole records of one action, not just their bodies, in the order in which the
  // camera lists them. Tests read "path", "auth" and "body" from them.
  std::vector<nlohmann::json> Bodies(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (auto& r : cam_.Records())
      if (r["action"] == action) out.push_back(r);
    return out;
  }
  Loop loop_;
  testsupport::OnvifStandIn cam_;
  std::string addr_;
};

// Connecting already asks for the capabilities, and the service addresses come out of that answer.
TEST_F(Client, LearnsServicesAtTheAddressItWasGiven) {
  auto d = Connect("admin", "p@ss:w/rd");
  ASSERT_TRUE(d) << d.error().text;
  // The camera reports its media service at another host: it is called where we reach it.
  EXPECT_EQ(d->GetEndpoint("media"), "http://" + addr_ + "/onvif/media_service");
  EXPECT_EQ(d->GetEndpoint("ptz"), "http://" + addr_ + "/onvif/ptz_service");
  EXPECT_EQ(d->GetEndpoint("device"), "http://" + addr_ + "/onvif/device_service");
  // Service names are matched with their case, so "Media" finds nothing and gives an empty
  // address.
  EXPECT_EQ(d->GetEndpoint("Media"), "");
  auto caps = Bodies("GetCapabilities");
  // Counted before the explicit call further down, so the single record is the one that connecting
  // sent.
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_TRUE(caps[0]["auth"].get<bool>());
  EXPECT_EQ(caps[0]["path"], "/onvif/device_service");
  auto c = loop_.Run(sdkdevice::Call_GetCapabilities(*d, "All"));
  ASSERT_TRUE(c) << c.error().text;
  // The decoded reply keeps the address exactly as the camera reported it; the host is replaced
  // only in what GetEndpoint returns.
  EXPECT_EQ(c->Media.XAddr, "http://10.255.255.1:8999/onvif/media_service");
  EXPECT_TRUE(c->Media.StreamingCapabilities.RTP_RTSP_TCP);
}

// Covers a wrong password, a wrong user, an empty password and no credentials at all.
TEST_F(Client, WrongOrMissingCredentialsAreReportedAsSuch) {
  struct Case {
    const char* user;
    const char* pass;
  } cases[] = {{"admin", "wrong"}, {"other", "p@ss:w/rd"}, {"admin", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto d = Connect(c.user, c.pass);
    ASSERT_FALSE(d) << c.user << "/" << c.pass;
    // The flag is what tells this failure apart: the text is the same as for a camera that cannot
    // be reached, which the next test checks.
    EXPECT_TRUE(d.error().unauthorized) << c.user << "/" << c.pass;
    EXPECT_EQ(d.error().text, "camera is not available at " + addr_ + " or it does not support ONVIF services");
  }
  for (auto& r : Bodies("GetCapabilities")) EXPECT_FALSE(r["auth"].get<bool>());
  // An empty password sends no security header at all.
  auto recs = Bodies("GetCapabilities");
  // One request for each of the four cases, so a refused connection is not tried again. Index 2 is
  // then the case with a user and an empty password.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[2]["body"].get<std::string>().find("Security"), std::string::npos);
}

TEST_F(Client, UnreachableAndSilentCamerasFailWithinTheLimit) {
  for (std::string addr : {"127.0.0.1:" + std::to_string(cam_.dead.at(0)), std::string("127.0.0.1:1")}) {
    auto d = Connect("admin", "p@ss:w/rd", addr);
    ASSERT_FALSE(d) << addr;
    // No answer says nothing about the credentials, so the flag must stay unset here.
    EXPECT_FALSE(d.error().unauthorized);
    EXPECT_EQ(d.error().text, "camera is not available at " + addr + " or it does not support ONVIF services");
  }
}

// First makes the calls and checks what they return, then goes through the recorded requests. The
// assertions on presets build on one another, as the camera keeps its state between calls.
TEST_F(Client, TypedCallsSendTheirBodiesAndReadTheReplies) {
  auto d = Connect("admin", "p@ss:w/rd");
  ASSERT_TRUE(d) << d.error().text;

  auto info = loop_.Run(sdkdevice::Call_GetDeviceInformation(*d));
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->Manufacturer, "Stand-in");

  auto profiles = loop_.Run(sdkmedia::Call_GetProfiles(*d));
  ASSERT_TRUE(profiles) << profiles.error().text;
  ASSERT_EQ(profiles->size(), 3u);
  EXPECT_EQ((*profiles)[0].Token, "profile_1");
  EXPECT_EQ((*profiles)[1].Name, "sub");

  // The null tunnel matters later, where the recorded body must not contain the word "Tunnel".
  auto uri = loop_.Run(sdkmedia::Call_GetStreamUri(*d, "RTP-Unicast", "TCP", nullptr, "profile_2"));
  ASSERT_TRUE(uri) << uri.error().text;
  EXPECT_EQ(uri->Uri, "rtsp://127.0.0.1:554/profile_2");
  auto snap = loop_.Run(sdkmedia::Call_GetSnapshotUri(*d, "profile_1"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Uri, "http://" + addr_ + "/snapshot/profile_1.jpg");

  PTZSpeed v;
  v.PanTilt.X = -0.5;
  v.PanTilt.Y = 0.5;
  // The empty timeout is checked in the same way: "Timeout" must be missing from the recorded
  // body.
  ASSERT_TRUE(loop_.Run(sdkptz::Call_ContinuousMove(*d, "profile_1", v, "")));
  ASSERT_TRUE(loop_.Run(sdkptz::Call_Stop(*d, "profile_1", true, true)));
  // A token given by the caller comes back unchanged. The second preset is sent without one, and
  // the camera answers with a token of its own making.
  auto tok = loop_.Run(sdkptz::Call_SetPreset(*d, "profile_1", "Door", "7"));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "7");
  auto tok2 = loop_.Run(sdkptz::Call_SetPreset(*d, "profile_1", "Gate", ""));
  ASSERT_TRUE(tok2);
  EXPECT_EQ(*tok2, "preset_2");
  PTZSpeed zero;
  ASSERT_TRUE(loop_.Run(sdkptz::Call_GotoPreset(*d, "profile_1", "7", zero)));
  auto presets = loop_.Run(sdkptz::Call_GetPresets(*d, "profile_1"));
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 2u);
  EXPECT_EQ((*presets)[0].Name, "Door");
  EXPECT_EQ((*presets)[0].PTZPosition.PanTilt.X, 0.5);
  EXPECT_EQ((*presets)[0].PTZPosition.PanTilt.Y, -0.25);
  ASSERT_TRUE(loop_.Run(sdkptz::Call_RemovePreset(*d, "profile_1", "7")));
  auto after = loop_.Run(sdkptz::Call_GetPresets(*d, "profile_1"));
  ASSERT_TRUE(after);
  // Two presets were set and "7" was removed, so one remains.
  EXPECT_EQ(after->size(), 1u);

  // One row per action: the path it must be sent to, fragments its body must contain and words it
  // must not contain.
  struct Want {
    const char* action;
    const char* path;
    std::vector<std::string> has, hasNot;
  } wants[] = {
      {"GetStreamUri", "/onvif/media_service",
       {"<trt:GetStreamUri><trt:StreamSetup><onvif:Stream>RTP-Unicast</onvif:Stream><onvif:Transport><onvif:Protocol>"
        "TCP</onvif:Protocol></onvif:Transport></trt:StreamSetup><trt:ProfileToken>profile_2</trt:ProfileToken>"},
       {"Tunnel"}},
      {"ContinuousMove", "/onvif/ptz_service",
       {"<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity><onvif:PanTilt x=\"-0.5\" "
        "y=\"0.5\" space=\"\"/><onvif:Zoom x=\"0\" space=\"\"/></tptz:Velocity></tptz:ContinuousMove>"},
       {"Timeout"}},
      {"Stop", "/onvif/ptz_service",
       {"<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true"
        "</tptz:Zoom></tptz:Stop>"},
       {}},
      {"SetPreset", "/onvif/ptz_service",
       {"<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Door</tptz:PresetName>"
        "<tptz:PresetToken>7</tptz:PresetToken></tptz:SetPreset>"},
       {}},
      {"GotoPreset", "/onvif/ptz_service",
       {"<tptz:GotoPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>7</tptz:PresetToken>"
        "<tptz:Speed><onvif:PanTilt x=\"0\" y=\"0\" space=\"\"/><onvif:Zoom x=\"0\" space=\"\"/></tptz:Speed>"},
       {}},
      {"RemovePreset", "/onvif/ptz_service",
       {"<tptz:RemovePreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>7</tptz:PresetToken>"},
       {}},
  };
  for (const auto& w : wants) {
    auto recs = Bodies(w.action);
    // Fatal, because the next lines read the first record, which would not exist.
    ASSERT_FALSE(recs.empty()) << w.action;
    EXPECT_EQ(recs[0]["path"], w.path) << w.action;
    EXPECT_TRUE(recs[0]["auth"].get<bool>()) << w.action;
    // The first record of the action is compared. For SetPreset that is the preset named Door, not
    // the later one sent without a token.
    auto body = recs[0]["body"].get<std::string>();
    // Fragments are searched for instead of comparing whole bodies, since the envelope around them
    // changes with its nonce.
    for (auto& h : w.has) EXPECT_NE(body.find(h), std::string::npos) << w.action << ": " << body;
    for (auto& h : w.hasNot) EXPECT_EQ(body.find(h), std::string::npos) << w.action << ": " << body;
  }
  // A tunnel travels as a transport nested in the stream setup's transport.
  auto http = std::make_shared<const Transport>(Transport{"HTTP", nullptr});
  ASSERT_TRUE(loop_.Run(sdkmedia::Call_GetStreamUri(*d, "RTP-Unicast", "RTSP", http, "profile_1")));
  auto tunneled = Bodies("GetStreamUri");
  // The call without a tunnel is record 0 and this one is record 1.
  ASSERT_EQ(tunneled.size(), 2u);
  EXPECT_NE(tunneled[1]["body"].get<std::string>().find(
                "<onvif:Transport><onvif:Protocol>RTSP</onvif:Protocol><onvif:Tunnel><onvif:Protocol>HTTP"
                "</onvif:Protocol></onvif:Tunnel></onvif:Transport>"),
            std::string::npos)
      << tunneled[1]["body"];
  // The preset set without a token sends no token element.
  auto sets = Bodies("SetPreset");
  ASSERT_EQ(sets.size(), 2u);
  // Searching for the bare word covers the opening and the closing tag at once.
  EXPECT_EQ(sets[1]["body"].get<std::string>().find("PresetToken"), std::string::npos);
  // Every request envelope declares the service prefixes and carries a fresh nonce.
  std::set<std::string> nonces;
  // Goes through all records, including the capabilities request that connecting sent.
  for (auto& r : cam_.Records()) {
    auto body = r["body"].get<std::string>();
    EXPECT_NE(body.find("xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""), std::string::npos);
    auto at = body.find("<Nonce");
    ASSERT_NE(at, std::string::npos);
    // Skips to the end of the opening tag, whatever attributes it has, and takes up to 32
    // characters of the text after it.
    nonces.insert(body.substr(body.find('>', at) + 1, 32));
  }
  // A set drops duplicates, so equal sizes mean that no two requests shared a nonce.
  EXPECT_EQ(nonces.size(), cam_.Records().size());
}

// Covers the calls that the previous test leaves out, again replies first and recorded requests
// afterwards.
TEST_F(Client, DeviceQueriesRebootRelativeMoveAndToursReadTheirReplies) {
  auto d = Connect("admin", "p@ss:w/rd");
  ASSERT_TRUE(d) << d.error().text;

  auto nic = loop_.Run(sdkdevice::Call_GetNetworkInterfaces(*d));
  ASSERT_TRUE(nic) << nic.error().text;
  EXPECT_EQ(nic->Token, "eth1");  // the later interface overwrote the token and the MTU only
  EXPECT_EQ(nic->Info.Name, "eth0");
  EXPECT_EQ(nic->Info.HwAddress, "00:11:22:33:44:55");
  EXPECT_EQ(nic->Info.MTU, 9000);
  EXPECT_TRUE(nic->Enabled);
  // Fatal, because the lines after it index the first address.
  ASSERT_EQ(nic->IPv4.Config.Manual.size(), 1u);
  EXPECT_EQ(nic->IPv4.Config.Manual[0].Address, "127.0.0.1");
  EXPECT_EQ(nic->IPv4.Config.Manual[0].PrefixLength, 24);

  auto storage = loop_.Run(sdkdevice::Call_GetStorageConfigurations(*d));
  ASSERT_TRUE(storage) << storage.error().text;
  EXPECT_EQ(storage->Token, "sd1");
  EXPECT_EQ(storage->Data.Type, "LocalStorage");
  EXPECT_EQ(storage->Data.LocalPath, "/mnt/sd");
  EXPECT_EQ(storage->Data.User.UserName, "nas");

  auto clock = loop_.Run(sdkdevice::Call_GetSystemDateAndTime(*d));
  ASSERT_TRUE(clock) << clock.error().text;
  EXPECT_EQ(clock->DateTimeType, "NTP");
  EXPECT_EQ(clock->TimeZone.TZ, "CST-8");
  EXPECT_EQ(clock->UTCDateTime.Date.Year, 2026);
  EXPECT_EQ(clock->UTCDateTime.Time.Second, 5);

  auto msg = loop_.Run(sdkdevice::Call_SystemReboot(*d));
  ASSERT_TRUE(msg) << msg.error().text;
  EXPECT_EQ(*msg, "Rebooting in 30 seconds");

  // Speed is left alone on purpose: the expected body below shows that it is still sent, with
  // zeros.
  RelativeMove rm;
  rm.ProfileToken = "profile_1";
  rm.Translation.PanTilt.X = 0.25;
  // A whole number is written without a decimal point, so the body must contain "-1" and not
  // "-1.0".
  rm.Translation.PanTilt.Y = -1;
  ASSERT_TRUE(loop_.Run(sdkptz::Call_RelativeMove(*d, rm)));

  auto tours = loop_.Run(sdkptz::Call_GetPresetTours(*d, "profile_1"));
  ASSERT_TRUE(tours) << tours.error().text;
  const auto& t = tours->PresetTour;
  EXPECT_EQ(t.Token, "tour_1");
  EXPECT_EQ(t.Name, "Round");
  EXPECT_EQ(t.Status.State, "Idle");
  EXPECT_TRUE(t.AutoStart);
  EXPECT_EQ(t.StartingCondition.RecurringTime, 3);
  // Both spots have to arrive as separate entries; the checks after this one read the second.
  ASSERT_EQ(t.TourSpot.size(), 2u);
  EXPECT_EQ(t.TourSpot[1].PresetDetail.PresetToken, "2");
  EXPECT_EQ(t.TourSpot[1].StayTime, "PT5S");

  // Simpler than the table of the previous test: one fragment per action, which here spans the
  // operation's whole element.
  struct Want {
    const char* action;
    const char* path;
    const char* body;
  } wants[] = {
      {"GetNetworkInterfaces", "/onvif/device_service", "<tds:GetNetworkInterfaces/>"},
      {"GetStorageConfigurations", "/onvif/device_service", "<tds:GetStorageConfigurations/>"},
      {"GetSystemDateAndTime", "/onvif/device_service", "<tds:GetSystemDateAndTime/>"},
      {"SystemReboot", "/onvif/device_service", "<tds:SystemReboot/>"},
      // The translation is a vector, written without a prefix; the speed is a PTZ speed.
      {"RelativeMove", "/onvif/ptz_service",
       "<tptz:RelativeMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Translation><PanTilt x=\"0.25\" "
       "y=\"-1\" space=\"\"/><Zoom x=\"0\" space=\"\"/></tptz:Translation><tptz:Speed><onvif:PanTilt x=\"0\" "
       "y=\"0\" space=\"\"/><onvif:Zoom x=\"0\" space=\"\"/></tptz:Speed></tptz:RelativeMove>"},
      {"GetPresetTours", "/onvif/ptz_service",
       "<tptz:GetPresetTours><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresetTours>"},
  };
  for (const auto& w : wants) {
    auto recs = Bodies(w.action);
    // Exactly one record, so a call that was sent twice would fail here.
    ASSERT_EQ(recs.size(), 1u) << w.action;
    EXPECT_EQ(recs[0]["path"], w.path) << w.action;
    auto body = recs[0]["body"].get<std::string>();
    EXPECT_NE(body.find(w.body), std::string::npos) << w.action << ": " << body;
  }
}

// Which calls judge the status: GetStreamUri any non-200, GetProfiles and GetDeviceInformation
// with the fault's reason; the others take a fault that is XML as an empty reply.
TEST(ClientStatus, EachCallJudgesTheStatusAsItsOwn) {
  // Each option names an action and the status the camera answers it with. GetCapabilities is not
  // among them, because connecting depends on it.
  auto s = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--fault", "GetProfiles=500", "--fault", "Stop=400",
                                                                  "--fault", "GetStreamUri=401", "--fault",
                                                                  "GetDeviceInformation=500"});
  ASSERT_TRUE(s) << s.error();
  Loop loop;
  // This camera is started without a user and password, so empty credentials are enough to
  // connect.
  auto d = loop.Run(Device::NewDevice({"127.0.0.1:" + std::to_string(s->ports.at(0)), "", "", nullptr}));
  ASSERT_TRUE(d) << d.error().text;
  auto profiles = loop.Run(sdkmedia::Call_GetProfiles(*d));
  ASSERT_FALSE(profiles);
  // The text is the reason from the camera's fault, which shows that the body was read in spite of
  // status 500.
  EXPECT_EQ(profiles.error().text, "refused by test");
  auto info = loop.Run(sdkdevice::Call_GetDeviceInformation(*d));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text, "refused by test");
  // Neither the status nor this fault speaks of credentials, so the flag stays unset.
  EXPECT_FALSE(info.error().unauthorized);
  auto uri = loop.Run(sdkmedia::Call_GetStreamUri(*d, "RTP-Unicast", "TCP", nullptr, "profile_1"));
  ASSERT_FALSE(uri);
  // This call looks at the status alone, so its text is the number and not the "refused by test"
  // of the others.
  EXPECT_EQ(uri.error().text, "unexpected status code 401");
  // Succeeds although the camera answers with 400: Call_Stop does not check the status, and the
  // fault is readable XML.
  EXPECT_TRUE(loop.Run(sdkptz::Call_Stop(*d, "profile_1", true, true)));
}

// The rows sit on both limits of the fixed form: 0.0001 is still written out while 0.00001 is not,
// and 1e6 already takes an exponent. The sum of 0.1 and 0.2 needs 17 digits to read back as the
// same double, so rounding to fewer would fail here.
TEST(FormatNumber, ShortestTextThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.5, "0.5"}, {-0.25, "-0.25"}, {1, "1"}, {2.5, "2.5"}, {0, "0"}, {1e6, "1e+06"},
               {0.00001, "1e-05"}, {0.0001, "0.0001"}, {123456.5, "123456.5"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.text) << c.v;
}

}  // namespace
}  // namespace onvif
