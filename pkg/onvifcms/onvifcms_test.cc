#include "pkg/onvifcms/onvifcms.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "tests/support/onvif_standin.h"

namespace onvifcms {
namespace {

using namespace std::chrono_literals;

struct Queues {
  std::shared_ptr<StatusCh> status = std::make_shared<StatusCh>(64);
  std::shared_ptr<LogsCh> logs = std::make_shared<LogsCh>(64);
  std::shared_ptr<ChannelCh> channels = std::make_shared<ChannelCh>(64);
};

TEST(OnvifNotify, EventsBecomeQueueItems) {
  Queues q;
  OnvifNotify n(q.status, q.logs, q.channels);
  n.OnStatusNotify({"d", "", false, "", std::chrono::system_clock::now(), "10.0.0.5:80"});
  n.OnStreamNotify({std::string(onvifsdk::kReasonIdle), std::chrono::system_clock::now(), "d", "profile_1", 0});
  n.OnStreamNotify({"recording", std::chrono::system_clock::now(), "d", "profile_1", 1});  // not live: dropped
  n.OnChannelNotify({});
  n.OnChannelNotify({{"profile_1", "d", "main", "profile_1", false}, {"profile_2", "d", "sub", "profile_2", false}});

  auto st = q.status->RecvFor(1s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DeviceID, "d");
  EXPECT_FALSE(st->IsOnline);
  EXPECT_EQ(st->Reason, "");
  EXPECT_EQ(st->Addr, "10.0.0.5:80");
  auto log = q.logs->RecvFor(1s);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->Status, kLiveOff);
  EXPECT_EQ((*log)->Remark, "流断开，超过最大无人观看时间");
  EXPECT_EQ((*log)->BID, "profile_1");
  EXPECT_FALSE(q.logs->TryRecv());
  auto empty = q.channels->RecvFor(1s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = q.channels->RecvFor(1s);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1]->Name, "sub");
  EXPECT_FALSE((*two)[1]->Status);
}

TEST(BridgeClient, AddedCameraReachesTheQueuesAndTheIdleLimitIsShared) {
  auto cam = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--user", "admin", "--password", "pw"});
  ASSERT_TRUE(cam) << cam.error();
  Queues q;
  ClientOptions o;
  o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(60000);
  o.statusCh = q.status;
  o.logsCh = q.logs;
  o.channelCh = q.channels;
  o.cmsURL = "http://127.0.0.1:9";
  o.core.startPoll = false;
  auto c = NewClient(o);
  EXPECT_EQ(c.core->options().maxOfflineMs.get(), o.maxKeepaliveMs.get());
  ASSERT_TRUE(c.core->AddNewDevice({"d", "127.0.0.1:" + std::to_string(cam->ports[0]), "admin", "pw", "TCP", "Add"}));
  auto first = q.status->RecvFor(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Reason, onvifsdk::kReasonAdded);
  auto channels = q.channels->RecvFor(30s);
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 2u);
  c.core->Close();
}

ClientOptions Options(const Queues& q) {
  ClientOptions o;
  o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(60000);
  o.statusCh = q.status;
  o.logsCh = q.logs;
  o.channelCh = q.channels;
  o.cmsURL = "http://127.0.0.1:9";
  o.core.startPoll = false;
  return o;
}

template <class T, class V>
bool Has(V* v) {
  auto r = media::Capability<T>(v);
  if (!r) {
    EXPECT_EQ(r.error(), media::kErrUnsupported);
  }
  return r.has_value();
}

TEST(BridgeClient, OffersTheDeviceCoreCapabilitiesItHas) {
  Queues q;
  auto c = NewClient(Options(q));
  media::OnvifControler* onvif = &c;  // how the device core holds it
  EXPECT_TRUE(Has<media::OnvifControler>(onvif));
  EXPECT_TRUE(Has<media::Adder>(onvif));
  EXPECT_TRUE(Has<media::Discover>(onvif));
  EXPECT_TRUE(Has<media::Liver>(onvif));
  EXPECT_TRUE(Has<media::Delter>(onvif));
  EXPECT_TRUE(Has<media::PTZer>(onvif));
  EXPECT_TRUE(Has<media::Preseter>(onvif));
  EXPECT_TRUE(Has<media::DeviceControler>(onvif));
  EXPECT_FALSE(Has<media::Recorder>(onvif));
  EXPECT_FALSE(Has<media::Subscriber>(onvif));
  EXPECT_FALSE(Has<media::Broadcaster>(onvif));
  EXPECT_FALSE(Has<media::Controler>(onvif));
  c.core->Close();
}

// The device core's calls, run from a loop of its own as the core runs them.
struct CoreLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  ~CoreLoop() {
    work.reset();
    t.join();
  }
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io, std::move(a), boost::asio::use_future).get();
  }
};

template <class E>
std::string Err(const E& r) {
  return r ? std::string("(no error)") : std::string(r.error());
}

TEST(BridgeClient, CapabilitiesPassCallsAndErrorsThrough) {
  auto cam = testsupport::OnvifStandIn::Start(OMBRINO_SOURCE_DIR, {"--user", "admin", "--password", "pw"});
  ASSERT_TRUE(cam) << cam.error();
  Queues q;
  auto c = NewClient(Options(q));
  CoreLoop loop;

  EXPECT_EQ(Err(loop.Run(c.AddNewDevice(media::PushInput("d")))).find("onvifcms: "), 0u);  // not an ONVIF input
  media::OnvifDeviceInput in;
  in.DeviceID = "d";
  in.DeviceIP = "127.0.0.1:" + std::to_string(cam->ports[0]);
  in.Username = "admin";
  in.Password = "pw";
  in.Protocol = "TCP";
  in.Event = std::string(media::kEventAdd);
  ASSERT_TRUE(loop.Run(c.AddNewDevice(in)));
  ASSERT_TRUE(q.channels->RecvFor(30s));  // the catalog was read

  auto info = loop.Run(c.GetDeviceInformation("d"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(nlohmann::json::parse(*info).value("Manufacturer", ""), "Stand-in");

  const std::string noDevice(onvifsdk::kErrNoDevice), noChannel(onvifsdk::kErrNoChannel);
  media::PlayInput play;
  play.DeviceID = "d";
  play.ChannelID = "profile_9";
  auto [started, played] = loop.Run(c.Play(play, false));
  EXPECT_FALSE(started);
  EXPECT_EQ(Err(played), noChannel);
  auto [kind, stopped] = loop.Run(c.StopPlay("d", "profile_9"));
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(Err(stopped), noDevice);
  EXPECT_EQ(Err(loop.Run(c.PresetQuery("nobody", "profile_1"))), noDevice);
  EXPECT_EQ(Err(loop.Run(c.GetCapabilities("nobody"))), noDevice);
  EXPECT_EQ(Err(loop.Run(c.RefreshSnapshot("nobody", "profile_1"))), noDevice);

  media::PresetControlInput set{"d", "profile_1", "SET", "door", 3};
  auto token = loop.Run(c.PresetControl(set));
  ASSERT_TRUE(token) << token.error();
  auto presets = loop.Run(c.PresetQuery("d", "profile_1"));
  ASSERT_TRUE(presets) << presets.error();
  ASSERT_FALSE(presets->empty());
  EXPECT_EQ(presets->back().Token, *token);
  EXPECT_DOUBLE_EQ(presets->back().PTZPosition.PanX, 0.5);
  EXPECT_DOUBLE_EQ(presets->back().PTZPosition.TiltY, -0.25);
  EXPECT_TRUE(loop.Run(c.PTZStopControll("d", "profile_1")));

  EXPECT_TRUE(loop.Run(c.DeleteDevice("d")));
  EXPECT_EQ(Err(loop.Run(c.GetDeviceInformation("d"))), noDevice);
  c.core->Close();
}

}  // namespace
}  // namespace onvifcms
