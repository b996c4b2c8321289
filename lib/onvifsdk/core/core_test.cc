#include "lib/onvifsdk/core/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "tests/support/onvif_standin.h"

namespace onvifsdk {
namespace {

using namespace std::chrono_literals;

// Keeps every event, in arrival order, as text too (to look for secrets).
class Recorder : public OnvifCMSer {
 public:
  struct Event {
    std::string kind;
    DeviceStatus status;
    std::vector<ChannelStatus> channels;
  };
  void OnChannelNotify(std::vector<ChannelStatus> c) override { push({"channel", {}, std::move(c)}); }
  void OnStatusNotify(DeviceStatus s) override { push({"status", std::move(s), {}}); }
  void OnStreamNotify(StreamNotify) override {}

  // Waits (bounded) until at least n events arrived; gives them all.
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> All() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::string Text() {
    std::string out;
    for (auto& e : All()) {
      out += e.status.DeviceID + e.status.Reason + e.status.Addr;
      for (auto& c : e.channels) out += c.ID + c.Name + c.BID + c.DeviceID;
    }
    return out;
  }

 private:
  void push(Event e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

constexpr const char* kPass = "s3cr3t-P@ss";

class Manager : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra, CoreOptions opt = {}) {
    std::vector<std::string> args = {"--user", "admin", "--password", kPass};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, args);
    ASSERT_TRUE(s) << s.error();
    cam_ = std::move(*s);
    rec_ = std::make_shared<Recorder>();
    opt.startPoll = false;
    core_ = Core::NewCore(rec_, opt);
  }
  void TearDown() override {
    if (core_) core_->Close();
  }
  void Poll() {
    core_->Sync([](Core* c) -> boost::asio::awaitable<int> {
      co_await c->PollOnce();
      co_return 0;
    }(core_.get()));
  }
  std::string Addr(int i = 0) { return "127.0.0.1:" + std::to_string(cam_.ports.at(i)); }
  std::string Dead(int i = 0) { return "127.0.0.1:" + std::to_string(cam_.dead.at(i)); }
  std::vector<nlohmann::json> Bodies(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (auto& r : cam_.Records())
      if (r["action"] == action) out.push_back(r);
    return out;
  }
  testsupport::OnvifStandIn cam_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<Core> core_;
};

TEST_F(Manager, AddingReadsProfilesAsChannelsAndThePollBringsThemOnline) {
  Start({"--profiles", "3"});
  ASSERT_TRUE(core_->AddNewDevice({"dev1", Addr(), "admin", kPass, "TCP", "Add"}));
  auto ev = rec_->WaitFor(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, "status");
  EXPECT_FALSE(ev[0].status.IsOnline);
  EXPECT_EQ(ev[0].status.Reason, kReasonAdded);
  EXPECT_EQ(ev[0].status.Addr, Addr());
  ASSERT_EQ(ev[1].kind, "channel");
  ASSERT_EQ(ev[1].channels.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[1].channels[i].ID, "profile_" + std::to_string(i + 1));
    EXPECT_EQ(ev[1].channels[i].BID, ev[1].channels[i].ID);
    EXPECT_EQ(ev[1].channels[i].DeviceID, "dev1");
    EXPECT_TRUE(ev[1].channels[i].Status);
  }
  EXPECT_EQ(ev[1].channels[1].Name, "sub");
  EXPECT_EQ(ev[2].status.Reason, kReasonAdded);

  Poll();
  ev = rec_->WaitFor(5);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_TRUE(ev[3].status.IsOnline);
  EXPECT_EQ(ev[3].status.Reason, "");
  ASSERT_EQ(ev[4].channels.size(), 3u);
  for (auto& c : ev[4].channels) EXPECT_TRUE(c.Status);
  auto v = core_->Device("dev1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Status);
  EXPECT_EQ(v->Channels.size(), 3u);

  // Nothing changed: nothing is sent.
  Poll();
  // The camera goes away: one offline status with an empty reason and every channel offline.
  cam_.Stop();
  Poll();
  ev = rec_->WaitFor(7);
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_FALSE(ev[5].status.IsOnline);
  EXPECT_EQ(ev[5].status.Reason, "");
  for (auto& c : ev[6].channels) EXPECT_FALSE(c.Status);
}

TEST_F(Manager, AddressesAreCheckedAndGivenTheDefaultPort) {
  Start({});
  EXPECT_EQ(defaultAddr("192.168.1.64"), "192.168.1.64:80");
  EXPECT_EQ(defaultAddr("192.168.1.64:8080"), "192.168.1.64:8080");
  ASSERT_TRUE(core_->AddNewDevice({"d80", "127.0.0.1", "admin", kPass, "TCP", "Edit"}));
  EXPECT_EQ(core_->Device("d80")->IP, "127.0.0.1:80");
  auto bad = core_->AddNewDevice({"bad", "no-such-host.invalid", "admin", kPass, "TCP", "Add"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kErrBadAddr);
  EXPECT_FALSE(core_->Device("bad"));
  auto ev = rec_->WaitFor(2);
  ASSERT_GE(ev.size(), 1u);
  EXPECT_EQ(ev[0].status.DeviceID, "d80");
  EXPECT_EQ(ev[0].status.Reason, "");  // an edit gives no reason
  for (auto& e : rec_->All()) EXPECT_NE(e.status.DeviceID, "bad");
}

TEST_F(Manager, WrongPasswordIsReportedAsSuchNotAsOffline) {
  Start({"--dead", "1"});
  ASSERT_TRUE(core_->AddNewDevice({"wrong", Addr(), "admin", "not-the-password", "TCP", "Add"}));
  ASSERT_TRUE(core_->AddNewDevice({"away", Dead(), "admin", kPass, "TCP", "Add"}));
  // Each: its add, the failed catalog's status and the catalog task's last status.
  auto ev = rec_->WaitFor(6);
  ASSERT_EQ(ev.size(), 6u);
  std::map<std::string, std::vector<std::string>> reasons;
  for (auto& e : ev) reasons[e.status.DeviceID].push_back(e.status.Reason);
  EXPECT_EQ(reasons["wrong"], (std::vector<std::string>{std::string(kReasonAdded), std::string(kReasonAuth),
                                                        std::string(kReasonAdded)}));
  EXPECT_EQ(reasons["away"], (std::vector<std::string>{std::string(kReasonAdded), "", std::string(kReasonAdded)}));
  EXPECT_TRUE(core_->Device("wrong")->AuthFailed);
  EXPECT_FALSE(core_->Device("away")->AuthFailed);
  for (auto& r : Bodies("GetCapabilities")) EXPECT_FALSE(r["auth"].get<bool>());

  // The right password put in by an edit clears it at the next poll.
  ASSERT_TRUE(core_->AddNewDevice({"wrong", Addr(), "admin", kPass, "TCP", "Edit"}));
  rec_->WaitFor(9);
  Poll();
  EXPECT_TRUE(core_->Device("wrong")->Status);
  EXPECT_FALSE(core_->Device("wrong")->AuthFailed);
  EXPECT_EQ(rec_->Text().find(kPass), std::string::npos);
  EXPECT_EQ(rec_->Text().find("not-the-password"), std::string::npos);
}

TEST_F(Manager, OnePollPassVisitsEveryCameraAndDeadOnesHoldUpNoOther) {
  Start({"--cameras", "24", "--dead", "6"}, CoreOptions{.pollParallel = 8});
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(core_->AddNewDevice({"c" + std::to_string(i), Addr(i), "admin", kPass, "TCP", "Add"}));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(core_->AddNewDevice({"x" + std::to_string(i), Dead(i), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(30 * 2 + 24 + 6);  // add, channels or failure, last status
  Poll();
  for (auto& v : core_->Devices()) {
    EXPECT_EQ(v.Status, v.DeviceID[0] == 'c') << v.DeviceID;
    EXPECT_FALSE(v.AuthFailed) << v.DeviceID;
  }
}

TEST_F(Manager, PtzAndPresetsReachTheCameraWithTheirBodies) {
  Start({});
  ASSERT_TRUE(core_->AddNewDevice({"p", Addr(), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(3);
  auto run = [&](auto a) { return core_->Sync(std::move(a)); };
  ASSERT_TRUE(run(core_->PTZControll("p", "profile_1", "top_left", 50)));
  auto up = run(core_->PTZControll("p", "profile_1", "UP", 50));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), kErrUnsupported);
  ASSERT_TRUE(run(core_->PTZControll("p", "profile_1", "ZOOM_OUT", 250)));
  ASSERT_TRUE(run(core_->PTZStopControll("p", "profile_1")));
  auto none = run(core_->PresetQuery("p", "profile_1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto set = run(core_->PresetControl({"p", "profile_1", "SET", "Door", 0}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, "0");
  ASSERT_TRUE(run(core_->PresetControl({"p", "profile_1", "GOTO", "", 0})));
  auto list = run(core_->PresetQuery("p", "profile_1"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Door");
  ASSERT_TRUE(run(core_->PresetControl({"p", "profile_1", "DELETE", "", 0})));
  auto lower = run(core_->PresetControl({"p", "profile_1", "goto", "", 0}));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), kErrNoCommand);
  auto nodev = run(core_->PTZStopControll("nope", "profile_1"));
  ASSERT_FALSE(nodev);
  EXPECT_EQ(nodev.error(), kErrNoDevice);

  auto moves = Bodies("ContinuousMove");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_NE(moves[0]["body"].get<std::string>().find(
                "<onvif:PanTilt x=\"-0.5\" y=\"0.5\" space=\"\"/><onvif:Zoom x=\"0\" space=\"\"/>"),
            std::string::npos);
  EXPECT_NE(moves[1]["body"].get<std::string>().find(
                "<onvif:PanTilt x=\"0\" y=\"0\" space=\"\"/><onvif:Zoom x=\"-2.5\" space=\"\"/>"),
            std::string::npos);
  EXPECT_NE(Bodies("SetPreset").at(0)["body"].get<std::string>().find(
                "<tptz:PresetName>Door</tptz:PresetName><tptz:PresetToken>0</tptz:PresetToken>"),
            std::string::npos);
  EXPECT_NE(Bodies("GotoPreset").at(0)["body"].get<std::string>().find("<tptz:PresetToken>0</tptz:PresetToken>"),
            std::string::npos);
  EXPECT_NE(Bodies("RemovePreset").at(0)["body"].get<std::string>().find("<tptz:PresetToken>0</tptz:PresetToken>"),
            std::string::npos);
  EXPECT_EQ(Bodies("Stop").size(), 1u);
}

TEST_F(Manager, RelativeMovesToursRebootAndDeviceQueries) {
  Start({});
  ASSERT_TRUE(core_->AddNewDevice({"r", Addr(), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(3);
  auto run = [&](auto a) { return core_->Sync(std::move(a)); };
  ASSERT_TRUE(run(core_->PTZRelativeControl("r", "profile_1", "bottom_right", 40)));
  ASSERT_TRUE(run(core_->PTZRelativeControl("r", "profile_1", "ZOOM_IN", 80)));
  auto bad = run(core_->PTZRelativeControl("r", "profile_1", "UP", 50));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kErrUnsupported);
  auto moves = Bodies("RelativeMove");
  ASSERT_EQ(moves.size(), 2u);  // the unknown command sent nothing
  EXPECT_NE(moves[0]["body"].get<std::string>().find(
                "<tptz:Translation><PanTilt x=\"0.4\" y=\"-0.4\" space=\"\"/><Zoom x=\"0\" space=\"\"/>"),
            std::string::npos);
  // A relative zoom has no translation.
  EXPECT_NE(moves[1]["body"].get<std::string>().find(
                "<tptz:Translation><PanTilt x=\"0\" y=\"0\" space=\"\"/><Zoom x=\"0\" space=\"\"/>"),
            std::string::npos);

  auto tours = run(core_->GetPresetTours("r", "profile_1"));
  ASSERT_TRUE(tours) << tours.error();
  EXPECT_EQ(tours->PresetTour.Token, "tour_1");
  auto msg = run(core_->SystemReboot("r"));
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(*msg, "Rebooting in 30 seconds");
  auto set = run(core_->SetPreset("r", "profile_1", "4", "Gate"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, "4");
  ASSERT_TRUE(run(core_->GotoPreset("r", "profile_1", "4")));
  ASSERT_TRUE(run(core_->RemovePreset("r", "profile_1", "4")));

  auto nic = run(core_->GetNetworkInterfaces("r"));
  ASSERT_TRUE(nic) << nic.error();
  EXPECT_EQ(nic->Info.MTU, 9000);
  auto storage = run(core_->GetStorageConfigurations("r"));
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_EQ(storage->Data.LocalPath, "/mnt/sd");
  auto clock = run(core_->GetSystemDateAndTime("r"));
  ASSERT_TRUE(clock) << clock.error();
  EXPECT_EQ(clock->TimeZone.TZ, "CST-8");

  auto reboot = run(core_->SystemReboot("nope"));
  auto tour = run(core_->GetPresetTours("nope", "p"));
  auto rel = run(core_->PTZRelativeControl("nope", "p", "LEFT", 1));
  ASSERT_FALSE(reboot || tour || rel);
  for (const auto& e : {reboot.error(), tour.error(), rel.error()}) EXPECT_EQ(e, kErrNoDevice);
}

TEST_F(Manager, AFailedRebootCallGivesAnEmptyMessageAndNoError) {
  Start({"--fault", "SystemReboot=500"});
  ASSERT_TRUE(core_->AddNewDevice({"f", Addr(), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(3);
  auto msg = core_->Sync(core_->SystemReboot("f"));
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(*msg, "");
  EXPECT_EQ(Bodies("SystemReboot").size(), 1u);
}

TEST_F(Manager, SnapshotsOfEveryProfileAreSavedWithBasicCredentials) {
  char tmpl[] = "/tmp/onvif_snaps_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  Start({"--profiles", "2"}, CoreOptions{.snapshotDir = dir});
  ASSERT_TRUE(core_->AddNewDevice({"s", Addr(), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(3);
  auto file = [&](const char* t) { return dir + "/s_" + t + ".jpeg"; };
  for (int i = 0; i < 300 && !(std::filesystem::exists(file("profile_1")) && std::filesystem::exists(file("profile_2")));
       ++i)
    usleep(100 * 1000);
  for (const char* t : {"profile_1", "profile_2"}) {
    std::ifstream f(file(t), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(got.find(std::string("/snapshot/") + t + ".jpg"), std::string::npos) << t;
  }
  auto snaps = Bodies("snapshot");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["authorization"], "Basic YWRtaW46czNjcjN0LVBAc3M=");  // admin:s3cr3t-P@ss
  std::filesystem::remove_all(dir);
}

// The camera names the snapshot address; a host other than the one the device was added
// with gets the request without the device's credentials.
TEST_F(Manager, SnapshotCredentialsGoOnlyToTheDevicesOwnHost) {
  char tmpl[] = "/tmp/onvif_snaps_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  Start({"--profiles", "1"}, CoreOptions{.snapshotDir = dir});
  // Added by name: the stand-in's snapshot address names 127.0.0.1.
  ASSERT_TRUE(core_->AddNewDevice({"n", "localhost:" + std::to_string(cam_.ports.at(0)), "admin", kPass, "TCP", "Add"}));
  rec_->WaitFor(3);
  for (int i = 0; i < 300 && !std::filesystem::exists(dir + "/n_profile_1.jpeg"); ++i) usleep(100 * 1000);
  auto snaps = Bodies("snapshot");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["authorization"], "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace onvifsdk
