#include "cmd/server/onvif.h"

#include <gtest/gtest.h>

#include "pkg/onvifcms/drain.h"
#include "tests/support/onvif_standin.h"

namespace {

using namespace std::chrono_literals;

// The device core's queues as the later core will hand them over; the test reads them.
class CoreQueues : public onvifcms::DeviceQueues {
 public:
  std::shared_ptr<onvifcms::StatusCh> StatusQueue() override { return status; }
  std::shared_ptr<onvifcms::LogsCh> LogsQueue() override { return logs; }
  std::shared_ptr<onvifcms::ChannelCh> ChannelQueue() override { return channels; }
  std::shared_ptr<onvifcms::StatusCh> status = std::make_shared<onvifcms::StatusCh>(50);
  std::shared_ptr<onvifcms::LogsCh> logs = std::make_shared<onvifcms::LogsCh>(30);
  std::shared_ptr<onvifcms::ChannelCh> channels = std::make_shared<onvifcms::ChannelCh>(50);
};

conf::Bootstrap Config() {
  auto bc = conf::DefaultConfig();
  bc.Server.HTTP.LanIP = "127.0.0.1";
  bc.Server.HTTP.Port = "15123";
  bc.Sip.MaxKeepaliveDuration = conf::Duration(std::chrono::seconds(90));
  bc.Server.EnabledOnvifDiscovery = false;  // no multicast from a test
  return bc;
}

void PollOnce(onvifsdk::Core& c) {
  c.Sync([](onvifsdk::Core* core) -> boost::asio::awaitable<int> {
    co_await core->PollOnce();
    co_return 0;
  }(&c));
}

TEST(OnvifWiring, TheManagerReportsTheCamerasProfilesAsChannelsAndItsPollTurnsThemOnline) {
  auto cam = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--user", "admin", "--password", "pw"});
  ASSERT_TRUE(cam) << cam.error();
  CoreQueues q;
  auto bc = Config();
  auto client = app::NewOnvif(bc, q);
  ASSERT_TRUE(client && client->core);
  EXPECT_EQ(client->core->options().cmsURL, "http://127.0.0.1:15123");
  EXPECT_EQ(client->core->options().maxOfflineMs->load(), 90000);
  EXPECT_FALSE(client->core->options().discovery);

  const std::string addr = "127.0.0.1:" + std::to_string(cam->ports.at(0));
  ASSERT_TRUE(client->core->AddNewDevice({"d1", addr, "admin", "pw", "TCP", "Add"}));
  auto added = q.status->RecvFor(30s);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->DeviceID, "d1");
  EXPECT_FALSE(added->IsOnline);
  EXPECT_EQ(added->Addr, addr);
  auto catalog = q.channels->RecvFor(30s);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 2u);
  EXPECT_EQ((*catalog)[0]->BID, "profile_1");
  EXPECT_EQ((*catalog)[0]->Name, "main");
  EXPECT_EQ((*catalog)[1]->ID, "profile_2");
  EXPECT_EQ((*catalog)[1]->Name, "sub");
  EXPECT_TRUE((*catalog)[1]->Status);

  PollOnce(*client->core);
  std::optional<onvifcms::DeviceStatus> online;
  while (auto s = q.status->RecvFor(30s))
    if (s->IsOnline) {
      online = s;
      break;
    }
  ASSERT_TRUE(online) << "the poll never reported the camera online";
  EXPECT_EQ(online->Reason, "");
  auto polled = q.channels->RecvFor(30s);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->size(), 2u);
  for (const auto& ch : *polled) {
    EXPECT_EQ(ch->DeviceID, "d1");
    EXPECT_TRUE(ch->Status);
  }
  app::CloseOnvif(client);
}

TEST(OnvifWiring, TheDrainTakesEveryEventWhileNoDeviceCoreReadsThem) {
  auto cam = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--profiles", "3"});
  ASSERT_TRUE(cam) << cam.error();
  auto drain = onvifcms::DrainQueues::Start();
  auto bc = Config();
  auto client = app::NewOnvif(bc, *drain);
  ASSERT_TRUE(client->core->AddNewDevice({"d2", "127.0.0.1:" + std::to_string(cam->ports.at(0)), "", "", "TCP", "Add"}));
  // The catalog first, so that the poll's channel event holds the three profiles.
  for (int i = 0; i < 600 && drain->Dropped().channelLists < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(drain->Dropped().channels, 3u);
  PollOnce(*client->core);
  // Far more events than the queue holds: every send returns because the drain keeps taking.
  for (int i = 0; i < 200; ++i) client->notify->OnStatusNotify({"x", "", false, "", {}, ""});
  for (int i = 0; i < 600 && drain->Dropped().status < 203; ++i) std::this_thread::sleep_for(50ms);
  auto n = drain->Dropped();
  EXPECT_GE(n.status, 203u);  // the add's two, the poll's one, and the 200
  EXPECT_EQ(n.channelLists, 2u);
  EXPECT_EQ(n.channels, 6u);
  app::CloseOnvif(client);
  drain->Close();
}

TEST(OnvifWiring, DiscoveryFollowsTheSettingAndTheEnvironmentOnlySwitchesItOff) {
  EXPECT_TRUE(conf::DefaultConfig().Server.EnabledOnvifDiscovery);
  conf::Bootstrap unset;  // a file without the key
  ASSERT_TRUE(conf::DecodeConfig(unset, "[Server]\nDomain = 'x'\n"));
  EXPECT_TRUE(unset.Server.EnabledOnvifDiscovery);
  conf::Bootstrap off;
  ASSERT_TRUE(conf::DecodeConfig(off, "[Server]\nEnabledOnvifDiscovery = false\n"));
  EXPECT_FALSE(off.Server.EnabledOnvifDiscovery);
  EXPECT_NE(conf::EncodeConfig(conf::DefaultConfig()).find("EnabledOnvifDiscovery = true"), std::string::npos);
  struct Case {
    bool configured;
    const char* env;
    bool on;
  } cases[] = {{true, nullptr, true},  {true, "", true},      {true, "1", true},      {true, "yes", true},
               {true, "0", false},     {true, "false", false}, {true, "F", false},     {false, nullptr, false},
               {false, "true", false}, {false, "1", false}};
  for (const auto& c : cases)
    EXPECT_EQ(app::OnvifDiscoveryEnabled(c.configured, c.env), c.on) << c.configured << " " << (c.env ? c.env : "unset");
}

}  // namespace
