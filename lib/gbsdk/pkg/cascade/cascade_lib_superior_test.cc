// The cascade server toward a superior platform played by sipp over UDP and TCP: registration
// with the digest answer, keep-alive, subscriptions, the catalog in slices, pushes, deletion
// notices, alarms and unregistration; refusals by the superior; platforms coming and going.
#include <gtest/gtest.h>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/cascade/cascade_lib_testing.h"
#include "lib/gbsdk/pkg/gosip/server_testing.h"
#include "lib/pkg/conc/executor.h"
#include "tests/support/ports.h"

namespace cascade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gosip::test::Eventually;
using namespace cascade::test;

const std::string kDevA = "34020000001320000001", kDevB = "34020000001320000002";
const std::string kGate = "34020000001310000001", kLobby = "34020000001310000002", kYard = "34020000001310000003";
const std::string kBack = "34020000001310000011", kRoof = "34020000001310000012";
const std::string kGateCustom = "34020000001319990001";

// A device server with devices of its own and the cascade server beside it on one loop; the
// ticks are short, the seconds of registration and keep-alive come from the fake clock.
struct World {
  gosip::test::Harness h;
  std::shared_ptr<CascadeDB> platforms = std::make_shared<CascadeDB>();
  std::shared_ptr<pushercache::Cache> pushers =
      std::make_shared<pushercache::Cache>(std::make_shared<PusherDB>(), nullptr);
  std::shared_ptr<CascadeServer> srv;
  std::mutex mu;
  std::vector<std::string> trace;
  uint16_t firstLocal = 0;

  World() {
    h.Start();
    Config cfg;
    cfg.IP = "127.0.0.1";
    cfg.Domain = "3402000000";
    cfg.ID = "34020000002000000001";
    // a claimed number: from port 0 the UDP listener takes the kernel's pick, and TCP on the
    // same number may be held by another process's connection
    cfg.Port = std::to_string(testsupport::ClaimPort());
    cfg.UserAgent = "ombrino";
    firstLocal = testsupport::ClaimPorts(301);  // the local ports it takes, one per platform
    cfg.Start = firstLocal;
    cfg.End = firstLocal + 300;
    Options o;
    o.clock = h.clock;
    o.tick = 20ms;
    o.pauseDisabled = 20ms;
    o.pauseFailed = 100ms;
    o.answerLimit = 5s;
    srv = NewCascadeServer(h.io.get_executor(), cfg, h.srv, nullptr, platforms, pushers,
                           std::make_shared<AlarmChan>(16), nullptr,
                           [this](const std::string& text) {
                             std::lock_guard l(mu);
                             trace.push_back(text);
                           },
                           o);
  }
  ~World() {
    srv->Close();
    Eventually([&] { return srv->Sip()->TCPConnections() == 0; }, 20s);
    srv.reset();
  }
  std::string Trace() {
    std::lock_guard l(mu);
    std::string all;
    for (auto& t : trace) all += t + "\n";
    return all;
  }
  void AddDevice(const std::string& id, bool online, std::vector<std::pair<std::string, std::string>> channels) {
    h.Run([&]() -> boost::asio::awaitable<void> {
      auto d = gosip::IPC::NewIPC(id, std::chrono::system_clock::now());
      if (online) {
        d->device.addr = std::make_shared<sip::Address>();
        d->device.addr->Uri = std::make_shared<sip::URI>();
        d->device.addr->Uri->FUser = id;
        d->device.addr->Uri->FHost = "127.0.0.1";
        d->RegisterOnline = true;
      }
      for (auto& [cid, name] : channels) {
        auto ch = std::make_shared<gosip::Channel>();
        ch->ChannelID = cid;
        ch->DeviceID = id;
        ch->Name = name;
        ch->Status = "ON";
        d->Channels.push_back(ch);
      }
      h.srv->Store().Store(id, d);
      co_return;
    }());
  }
  std::shared_ptr<Cascade> Platform(const std::string& id, uint16_t port, bool tcp,
                                    const std::string& password = kSuperiorPassword) {
    auto c = PlatformAt(id, port, tcp, password);
    c->DirectorySize = 2;
    return c;
  }
};

ShareChannel Share(const std::string& device, const std::string& channel, const std::string& custom = "") {
  return {"pc-" + channel, device, channel, custom, true};
}

class SuperiorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SuperiorTest, RegistersKeepsAliveAndServesTheSuperior) {
  if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const bool tcp = GetParam() == "TCP";
  World w;
  w.AddDevice(kDevA, true, {{kGate, "大门"}, {kLobby, "Lobby"}, {kYard, "Yard"}});
  w.AddDevice(kDevB, false, {{kBack, "Back"}, {kRoof, "Roof"}});
  Superior sup(w.h.dir / "superior", GetParam(), w.srv->Port(), {});
  auto c = w.Platform(kSuperior, sup.port, tcp);
  c->WithSelection([](std::vector<ShareChannel>& list, bool& all) {
    list = {Share(kDevA, kGate, kGateCustom), Share(kDevA, kLobby), Share(kDevA, kYard), Share(kDevB, kBack),
            Share(kDevB, kRoof)};
    all = false;
  });
  ASSERT_TRUE(w.srv->NewCascade(c));

  // registration: challenged, answered with the digest, accepted
  ASSERT_TRUE(Eventually([&] { return c->Online.load(); })) << c->GetStatus() << sup.Log();
  EXPECT_EQ(c->GetStatus(), "OK");
  auto regs = sup.Got({"REGISTER sip:" + kSuperior + "@3402000000 SIP/2.0"});
  ASSERT_GE(regs.size(), 2u) << sup.Log();
  EXPECT_EQ(regs[0].find("Authorization:"), std::string::npos);
  EXPECT_NE(regs[1].find("username=\"" + kUser + "\""), std::string::npos) << regs[1];
  EXPECT_NE(regs[1].find("uri=\"sip:" + kSuperior + "@127.0.0.1:" + std::to_string(sup.port) + "\""), std::string::npos)
      << regs[1];
  EXPECT_NE(regs[1].find("Expires: 3600"), std::string::npos);
  // the platform's local port comes from the range and is named in From
  const auto local = c->GetLink().localPort;
  EXPECT_GE(local, w.firstLocal);
  EXPECT_NE(regs[1].find("<sip:" + kUser + "@127.0.0.1:" + std::to_string(local) + ">"), std::string::npos) << regs[1];

  // the superior's subscriptions and queries
  ASSERT_TRUE(Eventually([&] { return c->CatalogSubscireStatus && c->AlarmSubscireStatus; })) << sup.Log();
  ASSERT_TRUE(Eventually([&] { return sup.Got({"<CmdType>DeviceInfo</CmdType>", "<Response>"}).size() == 1; }))
      << sup.Log();
  auto info = sup.Got({"<CmdType>DeviceInfo</CmdType>", "<Response>"})[0];
  EXPECT_NE(info.find("<SN>76</SN>"), std::string::npos) << info;
  EXPECT_NE(info.find("<DeviceID>" + kUser + "</DeviceID>"), std::string::npos) << info;
  EXPECT_NE(info.find("<Manufacturer>ombrino</Manufacturer>"), std::string::npos) << info;

  // the catalog answer: five items in slices of two, each checked by the superior
  ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 200 Slice OK") == 3; })) << sup.Log();
  auto slices = sup.Got({"MESSAGE ", "<CmdType>Catalog</CmdType>", "<SN>77</SN>"});
  ASSERT_EQ(slices.size(), 3u) << sup.Log();
  std::string catalog;
  for (auto& s : slices) catalog += FromGbk(sup.dir, s);
  EXPECT_NE(catalog.find("<DeviceID>" + kGateCustom + "</DeviceID>"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find("<Name>大门</Name>"), std::string::npos) << catalog;
  EXPECT_EQ(catalog.find("<DeviceID>" + kGate + "</DeviceID>"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find("<DeviceID>" + kRoof + "</DeviceID>"), std::string::npos);
  EXPECT_EQ(sip::testing::Count(catalog, "<Status>OFF</Status>"), 2u) << catalog;  // the offline device's
  EXPECT_EQ(sup.Sent("SIP/2.0 400 Bad Slice"), 0u) << sup.Log();

  // keep-alive at the first tick, again once its interval has passed
  ASSERT_TRUE(Eventually([&] { return sup.Got({"<CmdType>Keepalive</CmdType>"}).size() == 1; })) << sup.Log();
  auto ka = sup.Got({"<CmdType>Keepalive</CmdType>"})[0];
  EXPECT_NE(ka.find("<DeviceID>" + kUser + "</DeviceID>"), std::string::npos) << ka;
  w.h.clock->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return sup.Got({"<CmdType>Keepalive</CmdType>"}).size() == 2; })) << sup.Log();

  // a push: the same slices by NOTIFY
  ASSERT_TRUE(w.srv->PushChannelsWithCascade(kSuperior));
  ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 200 Slice OK") == 6; })) << sup.Log();
  EXPECT_EQ(sup.Got({"NOTIFY ", "<CmdType>Catalog</CmdType>"}).size(), 3u);

  // a device's alarm reaches the subscribed superior
  gosip::AlarmNotify alarm{"Alarm", "31", kGate, "1", "2", "2026-01-02T03:04:05", "门开了", "", "", "1", ""};
  boost::asio::post(w.h.srv->Executor(), [&] { w.h.srv->NotifyCasacdes(alarm); });
  ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 200 Alarm OK") == 1; })) << sup.Log();
  auto forwarded = FromGbk(sup.dir, sup.Got({"<CmdType>Alarm</CmdType>"})[0]);
  EXPECT_NE(forwarded.find("<AlarmDescription>门开了</AlarmDescription>"), std::string::npos) << forwarded;

  // a channel taken out of the selection: a deletion notice with the ID the superior knows
  ASSERT_TRUE(w.srv->DelChannelWithCascade(kSuperior, "pc-" + kGate));
  ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 200 Deleted") == 1; })) << sup.Log();
  auto del = sup.Got({"<Event>DELETE</Event>"})[0];
  EXPECT_NE(del.find("<DeviceID>" + kGateCustom + "</DeviceID>"), std::string::npos) << del;

  // registration renewed five seconds before the period ends, on the same local port
  const auto before = sup.Got({"REGISTER sip:"}).size();
  w.h.clock->Advance(3600s - 60s - 5s);
  ASSERT_TRUE(Eventually([&] { return sup.Got({"REGISTER sip:"}).size() >= before + 2; })) << sup.Log();
  EXPECT_TRUE(Eventually([&] { return c->GetStatus() == "OK"; }));
  EXPECT_EQ(c->GetLink().localPort, local);

  // no password, and no digest answer, in what was traced
  const auto trace = w.Trace();
  EXPECT_EQ(trace.find(kSuperiorPassword), std::string::npos);
  auto digest = regs[1].substr(regs[1].find("response=\"") + 10, 32);
  EXPECT_EQ(trace.find(digest), std::string::npos);

  // deletion unregisters and forgets the platform
  const auto unregBefore = sup.Got({"REGISTER sip:", "Expires: 0"}).size();
  w.srv->DelCascade(kSuperior);
  EXPECT_FALSE(w.srv->GetCascade(kSuperior).second);
  ASSERT_TRUE(Eventually([&] { return sup.Got({"REGISTER sip:", "Expires: 0"}).size() >= unregBefore + 2; }))
      << sup.Log();
  EXPECT_TRUE(Eventually([&] { return !c->GetLink().conn; }));
  EXPECT_FALSE(c->Online);
}

// What the superior refuses shows in the platform's status.
TEST(SuperiorRefusals, WrongPasswordAndRefusedKeepalives) {
  if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  {
    SCOPED_TRACE("wrong password");
    World w;
    Behaviour b;
    b.query = false;
    Superior sup(w.h.dir / "wrong", "UDP", w.srv->Port(), b);
    auto c = w.Platform(kSuperior, sup.port, false, "not-the-password");
    ASSERT_TRUE(w.srv->NewCascade(c));
    // the reason of the second answer, tried again after the pause
    ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 403 Wrong Password") >= 2; })) << sup.Log();
    // (each retry passes through "开始注册" and the challenge first)
    EXPECT_TRUE(Eventually([&] { return c->GetStatus() == "Wrong Password"; })) << c->GetStatus();
    EXPECT_FALSE(c->Online);
    EXPECT_EQ(w.Trace().find("not-the-password"), std::string::npos);
  }
  {
    SCOPED_TRACE("keep-alives refused");
    World w;
    Behaviour b;
    b.query = false;
    b.keepalive = "403 Keepalive Refused";
    Superior sup(w.h.dir / "refused", "UDP", w.srv->Port(), b);
    auto c = w.Platform(kSuperior, sup.port, false);
    ASSERT_TRUE(w.srv->NewCascade(c));
    // a failed keep-alive is tried again at the next tick; the third failure takes it offline
    ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 403 Keepalive Refused") == 3 && !c->Online; }))
        << sup.Log();
    EXPECT_EQ(c->GetStatus(), "KeepAlive:设备响应失败(Keepalive Refused)");
    const auto registers = sup.Got({"REGISTER sip:"}).size();
    // offline, it registers again when its registration is due, then keeps alive again
    w.h.clock->Advance(3595s);
    ASSERT_TRUE(Eventually([&] { return sup.Got({"REGISTER sip:"}).size() >= registers + 2; })) << sup.Log();
    EXPECT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 403 Keepalive Refused") == 6; })) << sup.Log();
    EXPECT_EQ(sup.Got({"REGISTER sip:"}).size(), registers + 2);
  }
}

// Only the superior of a relay ends or steers it: another registered superior on the same
// host that names the relay's Call-ID is refused. An ACK, anyone's, is never answered.
TEST(SuperiorDialogs, ByeInfoAndAckOnlyFromTheRelaysSuperior) {
  if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  World w;
  w.AddDevice(kDevA, true, {{kGate, "Gate"}});
  Behaviour b;
  b.query = false;
  b.sum = "1";
  b.num = "1";
  Superior sup(w.h.dir / "dialogs", "UDP", w.srv->Port(), b);
  auto mine = w.Platform(kSuperior, sup.port, false);
  auto other = w.Platform("34020000002000000008", sup.port, false);
  for (auto& c : {mine, other}) {
    c->WithSelection([](std::vector<ShareChannel>& list, bool&) { list = {Share(kDevA, kGate)}; });
    ASSERT_TRUE(w.srv->NewCascade(c));
  }
  ASSERT_TRUE(Eventually([&] { return mine->Online && other->Online; })) << sup.Log();
  // both know the channel: their catalogs are built by a push
  ASSERT_TRUE(w.srv->PushChannelsWithCascade(mine->ID));
  ASSERT_TRUE(w.srv->PushChannelsWithCascade(other->ID));
  ASSERT_TRUE(Eventually([&] { return sup.Sent("SIP/2.0 200 Slice OK") == 2; })) << sup.Log();

  auto relay = std::make_shared<Pusher>();
  relay->CallID = "relay-of-mine";
  relay->CascadeID = mine->ID;
  relay->Type = 1;
  relay->StreamName = "s1";
  relay->Key = "k1";
  relay->VazAddr = "127.0.0.1:1";  // no stream server: its DELETE fails, the relay still ends
  w.pushers->Store(relay->CallID, relay);
  const std::string play = "PLAY MANSRTSP/1.0\r\nCSeq: 2\r\nScale: 2.0\r\n";
  struct {
    const char* name;
    std::string method, from, answer;  // answer: the status line's start, "" for none
    bool kept;
  } cases[] = {
      {"INFO of another superior", "INFO", other->ID, "SIP/2.0 481 ", true},
      {"BYE of another superior", "BYE", other->ID, "", true},
      {"ACK of another superior", "ACK", other->ID, "", true},
      {"ACK of its superior, never answered", "ACK", mine->ID, "", true},
      {"INFO of its superior", "INFO", mine->ID, "SIP/2.0 200 ", true},
      {"BYE of its superior", "BYE", mine->ID, "SIP/2.0 200 ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = DialogRequest(c.method, c.from, relay->CallID, kGate, c.method == "INFO" ? play : "");
    if (c.answer.empty()) {
      // nothing comes back before the fences' answers (each after the requests before it were taken)
      auto got = AnswersBeforeFences(w.srv->Port(), req, {DialogRequest("OPTIONS", c.from, "fence", kGate),
                                                          DialogRequest("OPTIONS", c.from, "fence", kGate)});
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      auto res = gosip::test::Exchange(w.srv->Port(), req);
      EXPECT_TRUE(res.starts_with(c.answer)) << res;
    }
    EXPECT_EQ(w.pushers->Load(relay->CallID).second, c.kept);
  }
}

// Platforms come and go by the dozen: each registers, is unregistered on deletion, and
// nothing stays behind; the thread count does not follow the number of platforms.
TEST_P(SuperiorTest, PlatformsComeAndGo) {
  if (!sip::testing::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  const bool tcp = GetParam() == "TCP";
  constexpr int kPlatforms = 24, kRounds = 3;
  World w;
  Behaviour b;
  b.query = false;
  Superior sup(w.h.dir / "churn", GetParam(), w.srv->Port(), b);
  ASSERT_TRUE(Eventually([&] { return sup.Got({"SIP/2.0 405"}).size() == 1; })) << sup.Log();
  const size_t connections = w.srv->Sip()->TCPConnections();  // sipp's own to the cascade port
  const size_t threads = conc::ProcessThreadCount();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto unregistered = sup.Got({"REGISTER sip:", "Expires: 0", "Authorization:"}).size();
    std::vector<std::shared_ptr<Cascade>> list;
    for (int i = 0; i < kPlatforms; ++i) {
      auto id = "340200000020000001" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      list.push_back(w.Platform(id, sup.port, tcp));
      ASSERT_TRUE(w.srv->NewCascade(list.back()));
    }
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(list.begin(), list.end(), [](auto& c) { return c->Online.load(); });
    })) << sup.Log();
    EXPECT_LE(conc::ProcessThreadCount(), threads + 2);
    for (auto& c : list) w.srv->DelCascade(c->ID);
    EXPECT_TRUE(w.srv->GetCascades().empty());
    ASSERT_TRUE(Eventually([&] {
      return sup.Got({"REGISTER sip:", "Expires: 0", "Authorization:"}).size() == unregistered + kPlatforms;
    })) << sup.Log();
    EXPECT_TRUE(Eventually([&] {
      return std::all_of(list.begin(), list.end(), [](auto& c) { return !c->GetLink().conn && !c->Online; });
    }));
    EXPECT_TRUE(Eventually([&] { return w.srv->Sip()->TCPConnections() == connections; }));
  }
  EXPECT_LE(conc::ProcessThreadCount(), threads + 2);
  // ended transactions linger until their idle time-out, then nothing is left
  EXPECT_TRUE(Eventually([&] { return w.srv->Sip()->LiveTransactions() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, SuperiorTest, ::testing::Values("UDP", "TCP"));

// The shared catalog that a platform's selection makes of the device server's channels, as
// "custom id=channel id:name:status" per item in catalog order (custom id alone where the
// device store's order decides which of two channels stays).
TEST(Catalog, TheFirstSelectedEntryOfAChannelDecides) {
  World w;
  w.AddDevice(kDevA, true, {{"c1", "Gate"}, {"c2", ""}, {"c3", "Yard"}});
  w.AddDevice(kDevB, false, {{"c1", "Back"}, {"c4", "Roof"}});
  auto entry = [](const std::string& device, const std::string& channel, bool on, const std::string& custom = "") {
    return ShareChannel{"pc-" + channel, device, channel, custom, on};
  };
  struct Case {
    const char* name;
    std::vector<ShareChannel> sel;
    bool all;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing selected", {}, false, {}},
      // the same channel ID on two devices: only the selected device's channel is shared
      {"selected entries only",
       {entry(kDevA, "c1", true, "X1"), entry(kDevB, "c4", true), entry(kDevA, "c3", false)},
       false,
       {"X1=c1:Gate:ON", "c4=c4:Roof:offline"}},
      {"a disabled first entry hides a later enabled one",
       {entry(kDevA, "c1", false, "A"), entry(kDevA, "c1", true, "B"), entry(kDevA, "c3", true)},
       false,
       {"c3=c3:Yard:ON"}},
      {"the first entry's custom ID", {entry(kDevA, "c1", true, "Z9"), entry(kDevA, "c1", true, "A0")}, false,
       {"Z9=c1:Gate:ON"}},
      // every channel, unnamed ones named by their ID, sorted by custom ID; a custom ID met
      // twice ("c1" on both devices; "c4" of A's c3 and of B's own c4) is listed once
      {"share all", {entry(kDevA, "c3", false, "c4")}, true, {"c1", "c2=c2:c2:ON", "c4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<Cascade>();
    p->ID = kSuperior;
    p->Online = true;
    p->WithSelection([&](std::vector<ShareChannel>& list, bool& in) {
      list = c.sel;
      in = c.all;
    });
    auto items =
        boost::asio::co_spawn(w.srv->Executor(), w.srv->SyncCascadeCatalog(p), boost::asio::use_future).get();
    ASSERT_TRUE(items.has_value());
    std::vector<std::string> got;
    for (const auto& ch : *items)
      got.push_back(ch.CustomID + "=" + ch.Channel.ChannelID + ":" + ch.Channel.Name + ":" + ch.Channel.Status);
    for (size_t i = 0; i < got.size() && i < c.want.size(); ++i)
      if (c.want[i].find('=') == std::string::npos) got[i].resize(got[i].find('='));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p->ShareChannels()->size(), got.size());
  }
}

}  // namespace
}  // namespace cascade
