// Registration against strangers, and requests to devices that answer slowly or never: raw
// UDP peers on loopback addresses of their own (a stranger is 127.0.0.2).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/server_testing.h"

namespace gosip {
namespace {

using namespace test;
const std::string kStranger = "127.0.0.2";

// Open registration still sends one challenge: a bare REGISTER makes no record, and the
// challenge is good only at the address it went to.
TEST(Registration, OpenRegistrationAnswersOneChallengeFirst) {
  Harness h;
  h.cfg->Password = "";
  h.cfg->AllowRegisterWithoutPassword = true;
  h.Start();
  Peer dev, stranger(kStranger);
  auto challenge = dev.Call(h.port, Request("REGISTER", kDev, dev.Port(), "", "Expires: 3600\r\n"));
  ASSERT_EQ(StatusLine(challenge), "SIP/2.0 401 Unauthorized");
  EXPECT_FALSE(h.srv->GetDevice(kDev));
  auto answer = "Expires: 3600\r\n" + AnswerChallenge(challenge, kDev, "");
  auto elsewhere = stranger.Call(h.port, Request("REGISTER", kDev, stranger.Port(), "", answer));
  EXPECT_EQ(StatusLine(elsewhere), "SIP/2.0 401 Unauthorized");
  EXPECT_NE(HeaderOf(elsewhere, "WWW-Authenticate").find("stale=TRUE"), std::string::npos);
  EXPECT_FALSE(h.srv->GetDevice(kDev));
  EXPECT_EQ(StatusLine(dev.Call(h.port, Request("REGISTER", kDev, dev.Port(), "", answer))), "SIP/2.0 200 OK");
  auto d = h.srv->GetDevice(kDev);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device.Source, "127.0.0.1:" + std::to_string(dev.Port()));
}

// Wrong passwords are counted per sender address and id: a stranger's lock only the stranger
// out, and leave the device's record alone; the device's own failures count against it.
TEST(Registration, StrangersWrongPasswordsDoNotLockTheDeviceOut) {
  Harness h;
  h.Start();
  Peer dev, stranger(kStranger);
  ASSERT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  const auto before = *h.srv->GetDevice(kDev);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(StatusLine(stranger.Register(h.port, kDev, "guess" + std::to_string(i))),
              i < 6 ? "SIP/2.0 400 Wrong password" : "SIP/2.0 400 注册频繁，请稍后再试")
        << i;
  auto d = *h.srv->GetDevice(kDev);
  EXPECT_EQ(d.RegisterStatus, "");
  EXPECT_EQ(d.device.Source, before.device.Source);
  EXPECT_EQ(d.LastRegisterSIP, before.LastRegisterSIP);
  EXPECT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");

  struct Step {
    std::string password, status, registerStatus;
  };
  const Step own[] = {
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {"wrong", "SIP/2.0 400 Wrong password", "密码校验失败"},
      {kPassword, "SIP/2.0 400 注册频繁，请稍后再试", "注册频繁"},  // its own six failures
  };
  for (auto& s : own) {
    EXPECT_EQ(StatusLine(dev.Register(h.port, kDev, s.password)), s.status);
    EXPECT_EQ(h.srv->GetDevice(kDev)->RegisterStatus, s.registerStatus);
  }
  h.clock->Advance(10s);  // one more attempt
  EXPECT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
}

// A restart keeps a device heard from within the keep-alive limit online, with no event; its
// next keep-alive reports it online again and asks its details and catalog anew (what the
// application stored before the stop may be short of them).
TEST(Restart, ARecentDeviceStaysOnlineAndIsAskedAgain) {
  Harness h;
  h.tune = [](Options& o) { o.answerWait = 200ms; };
  h.Start();
  Peer dev;
  auto asks = [&](size_t from, const char* cmd) {
    auto got = dev.Got();
    return std::any_of(got.begin() + std::min(from, got.size()), got.end(), [&](const std::string& m) {
      return m.find(std::string("<CmdType>") + cmd + "</CmdType>") != std::string::npos;
    });
  };
  ASSERT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  ASSERT_TRUE(Eventually([&] { return asks(0, "Catalog"); }));
  h.Stop();
  h.Start();
  EXPECT_TRUE(h.srv->GetDevice(kDev)->RegisterOnline);
  ASSERT_EQ(h.Events().size(), 1u);
  const size_t before = dev.Got().size();
  EXPECT_EQ(StatusLine(dev.Call(h.port, Request("MESSAGE", kDev, dev.Port(), Keepalive(kDev)))), "SIP/2.0 200 OK");
  auto ev = h.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1].online);
  EXPECT_EQ(ev[1].reason, "设备心跳快速上线");
  EXPECT_TRUE(asks(before, "DeviceInfo"));
  EXPECT_TRUE(asks(before, "Catalog"));
  // the next keep-alive is an ordinary one
  EXPECT_EQ(StatusLine(dev.Call(h.port, Request("MESSAGE", kDev, dev.Port(), Keepalive(kDev)))), "SIP/2.0 200 OK");
  EXPECT_EQ(h.Events().size(), 2u);
  // and an event the application lost asks again the same way
  const size_t lost = dev.Got().size();
  h.srv->Requery(kDev);
  EXPECT_EQ(StatusLine(dev.Call(h.port, Request("MESSAGE", kDev, dev.Port(), Keepalive(kDev)))), "SIP/2.0 200 OK");
  EXPECT_EQ(h.Events().size(), 3u);
  EXPECT_TRUE(asks(lost, "DeviceInfo"));
  EXPECT_TRUE(asks(lost, "Catalog"));
}

// A device that keeps answering 100 Trying holds a query only up to the request limit.
TEST(DeviceRequests, ProvisionalAnswersForEverEndAtTheLimit) {
  Harness h;
  h.tune = [](Options& o) {
    o.answerWait = 100ms;
    o.requestLimit = 300ms;
  };
  h.Start();
  std::atomic<bool> stall{false};
  Peer dev("127.0.0.1", [&](const std::string& req) { return stall && req.starts_with("MESSAGE") ? 100 : 200; });
  ASSERT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  ASSERT_TRUE(Eventually([&] { return h.srv->GetDevice(kDev)->IsOnline(); }));
  stall = true;
  auto r = h.Run(h.srv->DeviceInfoQuery(kDev));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDeviceResponseTimeout);
}

// One renewal pass renews devices side by side: each device here answers its renewal only once
// the other has got its own, which a pass that renews one device after the other never sees.
TEST(DeviceRequests, SubscriptionRenewalsRunSideBySide) {
  Harness h;
  h.alarmFlag = 1;
  h.tune = [](Options& o) {
    o.answerWait = 100ms;
    o.requestLimit = 2s;
  };
  h.Start();
  std::atomic<bool> hold{false};
  std::atomic<int> waiting{0};
  auto answer = [&, counted = false](const std::string& req) mutable {
    if (!hold || !req.starts_with("SUBSCRIBE")) return 200;
    if (!counted) {
      counted = true;
      ++waiting;
    }
    return waiting >= 2 ? 200 : 0;
  };
  const std::string ids[] = {"34020000001320000011", "34020000001320000012"};
  Peer a("127.0.0.1", answer), b("127.0.0.1", answer);
  ASSERT_EQ(StatusLine(a.Register(h.port, ids[0], kPassword)), "SIP/2.0 200 OK");
  ASSERT_EQ(StatusLine(b.Register(h.port, ids[1], kPassword)), "SIP/2.0 200 OK");
  ASSERT_TRUE(Eventually([&] {
    return h.srv->GetDevice(ids[0])->device.AlarmStatus && h.srv->GetDevice(ids[1])->device.AlarmStatus;
  }));
  Time was[2];
  for (int i = 0; i < 2; ++i) was[i] = h.srv->GetDevice(ids[i])->device.AlarmSubscribeTime;
  hold = true;
  h.clock->Advance(3600s - 60s);
  h.srv->FlushSubscribeNow();
  EXPECT_EQ(waiting.load(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_GT(h.srv->GetDevice(ids[i])->device.AlarmSubscribeTime, was[i]) << ids[i];
}

// Deleting a device ends its sessions (the device gets the BYE); other devices' stay.
TEST(DeleteDevice, EndsTheDevicesStreams) {
  Harness h;
  h.tune = [](Options& o) { o.answerWait = 100ms; };
  h.Start();
  Peer dev;
  ASSERT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  auto session = [](const std::string& device, const std::string& channel) {
    auto s = std::make_shared<Stream>();
    s->DeviceID = device;
    s->ChannelID = channel;
    s->Key = LiveKey(channel, device);
    s->Status = true;
    s->Resp = std::make_shared<StoreResp>();
    s->Resp->CallID = "call-" + channel;
    s->Resp->FromTag = "ours";
    s->Resp->ToTag = "theirs";
    s->Resp->StatusCode = 200;
    return s;
  };
  auto mine = session(kDev, "34020000001310000001");
  auto other = session("34020000001320000099", "34020000001310000009");
  h.srv->Streams().Store(mine->Key, mine);
  h.srv->Streams().Store(other->Key, other);
  ASSERT_TRUE(h.Run(h.srv->DeleteDevice(kDev)));
  EXPECT_FALSE(h.srv->GetDevice(kDev));
  EXPECT_FALSE(h.srv->Streams().Load(mine->Key));
  EXPECT_TRUE(h.srv->Streams().Load(other->Key));
  bool bye = false;
  for (auto& m : dev.Got()) bye = bye || (m.starts_with("BYE ") && HeaderOf(m, "Call-ID") == "call-34020000001310000001");
  EXPECT_TRUE(bye);
}

// The register callback reads the application's store, which a writer can hold for seconds:
// while one device's look-up waits, the others are still answered.
TEST(Registration, ABlockedStoreLookupHoldsUpOnlyItsOwnDevice) {
  const std::string slowID = "34020000001320000077";
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  Harness h;
  h.tune = [&](Options& o) {
    o.onRegister = [&, released](const RegisterInput& in) {
      if (in.DeviceID == slowID) {
        entered = true;
        released.wait_for(30s);
      }
      return std::pair{RegisterOutput{}, std::optional<Error>()};
    };
  };
  h.Start();
  Peer slow, dev;
  auto slowAnswer = std::async(std::launch::async, [&] { return slow.Register(h.port, slowID, kPassword); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  EXPECT_TRUE(h.srv->GetDevice(kDev));
  EXPECT_FALSE(h.srv->GetDevice(slowID));
  release.set_value();
  EXPECT_EQ(StatusLine(slowAnswer.get()), "SIP/2.0 200 OK");
  EXPECT_TRUE(h.srv->GetDevice(slowID));
}

}  // namespace
}  // namespace gosip
