// The records the bridge makes from the device server's events, without sockets.
#include "pkg/gbcms/events.h"

#include <gtest/gtest.h>

#include "lib/pkg/logger/capture.h"

#include "lib/gbsdk/pkg/gosip/server.h"
#include "pkg/gbcms/sdk.h"

namespace gbcms {
namespace {

using namespace std::chrono_literals;

TEST(PlatformRule, UserAgentPrefixesIgnoringCase) {
  const MakerPrefixes makers = {"abcd", "wxyz"};
  struct Case {
    std::string agent;
    bool already, want;
  } cases[] = {
      {"LIVE NVR/2.0", false, true},
      {"Live-Gateway", false, true},
      {"live", false, true},
      {"liv", false, false},  // only the first three letters
      {"li", false, false},
      {"", false, false},
      {"ABCD-Platform 1", false, true},  // the maker's first family
      {"wXyZ", false, true},             // and its second
      {"abc", false, false},
      {"IP Camera", false, false},
      {"IP Camera", true, true},  // once a platform, always one
      {"", true, true},
      {"olive", false, false},
  };
  for (const auto& c : cases) {
    gosip::IPC d;
    d.device.UserAgent = c.agent;
    media::Device rec;
    rec.ISPlatform = c.already;
    DetailsOf(d, makers).Apply(rec);
    EXPECT_EQ(rec.ISPlatform, c.want) << "'" << c.agent << "' already=" << c.already;
  }
  EXPECT_TRUE(IsPlatformAgent("LIVE", kDefaultMakerPrefixes));
  for (const auto& p : kDefaultMakerPrefixes) EXPECT_EQ(p.size(), 4u) << p;
}

TEST(Catalog, FieldsAndTheExactStatusWords) {
  struct Case {
    std::string status;
    bool want;
  } cases[] = {{"OFF", false}, {"ON", true}, {"ONLINE", true}, {"on", false}, {"online", false}, {"OK", false}, {"", false}};
  std::vector<gosip::Channel> list;
  for (const auto& c : cases) {
    gosip::Channel ch;
    ch.ChannelID = "ch-" + c.status;
    ch.DeviceID = "dev";
    ch.Name = "n-" + c.status;
    ch.MeMo = "memo-" + c.status;
    ch.Address = "addr-" + c.status;
    ch.Status = c.status;
    ch.PTZType = 3;
    ch.Parental = 1;
    ch.ParentID = "parent";
    list.push_back(ch);
  }
  auto out = ToChannels(list);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(out[i]->Status, c.want) << "'" << c.status << "'";
    EXPECT_EQ(out[i]->BID, "ch-" + c.status);
    EXPECT_EQ(out[i]->DeviceID, "dev");
    EXPECT_EQ(out[i]->Name, "n-" + c.status);
    EXPECT_EQ(out[i]->Remark, "memo-" + c.status);
    EXPECT_EQ(out[i]->IP, "addr-" + c.status);
    EXPECT_EQ(out[i]->PTZType, 3);
    EXPECT_EQ(out[i]->Ext.Parental, 1);
    EXPECT_EQ(out[i]->Ext.ParentID, "parent");
    EXPECT_EQ(out[i]->ID, "");
  }
}

TEST(DeviceDetails, FillTheCoreRecordFromACopy) {
  gosip::IPC d;
  d.device.DeviceID = "34020000001320000001";
  d.device.ProtocolType = "TCP";
  d.device.SipVersion = "2016";
  d.device.IIP = "192.168.1.20";
  d.device.EIP = "203.0.113.7";
  d.device.Source = "203.0.113.7:5060";
  d.device.UserAgent = "IPC/5.1";
  d.Info = {{"DeviceName", "大门"}, {"Manufacturer", ""}, {"Model", "M1"}, {"Firmware", "V5"}};
  auto info = ToDeviceChInfo(d, kDefaultMakerPrefixes);
  d.Info["DeviceName"] = "changed later";  // the registry's record moves on; the details do not
  d.device.UserAgent = "LIVE";
  EXPECT_EQ(info.DeviceID, "34020000001320000001");
  media::Device rec;
  info.Fn(rec);
  EXPECT_EQ(rec.Name, "大门");
  EXPECT_EQ(rec.Version, "V5");
  EXPECT_EQ(rec.Model, "M1");
  EXPECT_EQ(rec.GB.SIPTransport, "TCP");
  EXPECT_EQ(rec.GB.SIPVersion, "2016");
  EXPECT_EQ(rec.Ext.LanIP, "192.168.1.20");
  EXPECT_EQ(rec.Ext.WanIP, "203.0.113.7");
  EXPECT_EQ(rec.Ext.RemoteIP, "tcp://203.0.113.7:5060");
  EXPECT_EQ(rec.Ext.Manufacturer, "IPC/5.1");  // empty maker: the user agent
  EXPECT_FALSE(rec.ISPlatform);

  d.Info["Manufacturer"] = "Acme";
  media::Device named;
  named.Name = "mine";
  ToDeviceChInfo(d, kDefaultMakerPrefixes).Fn(named);
  EXPECT_EQ(named.Name, "mine");
  EXPECT_EQ(named.Ext.Manufacturer, "Acme");
  EXPECT_TRUE(named.ISPlatform);
}

TEST(Alarm, MethodAndTypeJoinedAndTheNotificationsIds) {
  gosip::NotifyObject n;
  n.DeviceID = "dev";
  n.ChannelID = "chan";
  n.Alarm = {{"CmdType", "Alarm"},        {"DeviceID", "body-id"},     {"AlarmPriority", "4"},
             {"AlarmMethod", "5"},        {"AlarmTime", "2026-01-02T03:04:05"},
             {"AlarmDescription", "门磁"}, {"Longitude", "121.5"},       {"Latitude", "31.25"},
             {"Info", {{"AlarmType", "2"}, {"AlarmTypeParam", {{"EventType", "7"}}}}}};
  auto a = ToAlarm(n);
  EXPECT_EQ(a->DeviceID, "dev");
  EXPECT_EQ(a->ChannelID, "chan");
  EXPECT_EQ(a->Priority, 4);
  EXPECT_EQ(a->Method, 5);
  EXPECT_EQ(a->Type, "5-2");
  EXPECT_EQ(a->EventType, 7);
  EXPECT_EQ(a->AlarmTime, "2026-01-02T03:04:05");
  EXPECT_EQ(a->AlarmDescription, "门磁");
  EXPECT_DOUBLE_EQ(a->Longitude, 121.5);
  EXPECT_DOUBLE_EQ(a->Latitude, 31.25);

  gosip::NotifyObject bare;  // a body that did not decode
  bare.DeviceID = "dev";
  auto b = ToAlarm(bare);
  EXPECT_EQ(b->Type, "0-0");
  EXPECT_EQ(b->ChannelID, "");
}

// A reader that stopped: the device server's events are dropped and counted, never waited on
// without end.
TEST(Emit, AFullQueueDropsAndCountsInsteadOfWaitingForever) {
  auto c = std::make_shared<Clinet>();
  c->SetSendWait(20ms);
  auto q = std::make_shared<media::StatusCh>(1);
  for (int i = 0; i < 3; ++i)
    c->Emit("status", [q, i](const conc::Context& ctx) {
      media::DeviceStatus st;
      st.DeviceID = std::to_string(i);
      return q->Send(st, ctx);
    });
  for (int i = 0; i < 2000 && c->Dropped() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->Dropped(), 2u);
  auto first = q->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeviceID, "0");  // in order: the first one went in
  EXPECT_FALSE(q->TryRecv());
}

// The alarm intake stays full: each alarm given up is counted and logged with its id.
TEST(Emit, ADroppedAlarmIsCountedAndLoggedWithItsId) {
  auto logs = std::make_shared<slog::CaptureHandler>();
  const slog::Logger prev = slog::Default();
  slog::SetDefault(slog::Logger(logs));
  auto c = std::make_shared<Clinet>();
  c->SetSendWait(20ms);
  auto q = std::make_shared<alarmcore::AlarmCh>(1);
  for (int i = 0; i < 3; ++i) {
    auto a = std::make_shared<alarmcore::Alarm>();
    a->model.id = "alarm-" + std::to_string(i);
    c->Emit("alarm", [q, a](const conc::Context& ctx) { return q->Send(a, ctx); }, a->model.id);
  }
  for (int i = 0; i < 2000 && c->Dropped() < 2; ++i) std::this_thread::sleep_for(10ms);
  slog::SetDefault(prev);
  EXPECT_EQ(c->Dropped("alarm"), 2u);
  EXPECT_EQ(c->Dropped("status"), 0u);
  std::lock_guard l(logs->mu);
  std::vector<std::string> dropped;
  for (const auto& line : logs->lines)
    if (line.find("event=alarm") != std::string::npos) dropped.push_back(line);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find("id=alarm-1"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[1].find("id=alarm-2"), std::string::npos) << dropped[1];
  EXPECT_EQ((*q->TryRecv())->model.id, "alarm-0");
}

// A device's status, details or catalog given up is asked again of the device (when it is next
// heard from); other events are not the device's to answer again.
TEST(Emit, ADroppedDeviceEventAsksTheDeviceAgain) {
  const struct {
    const char* kind;
    bool asks;
  } cases[] = {{"status", true}, {"catalog", true}, {"device", true}, {"alarm", false}, {"log", false}};
  for (const auto& c : cases) {
    auto out = std::make_shared<Clinet>();
    std::mutex m;
    std::vector<std::string> asked;
    out->SetRequery([&](const std::string& id) {
      std::lock_guard l(m);
      asked.push_back(id);
    });
    out->Emit(c.kind, [](const conc::Context&) { return false; }, "34020000001320000001");
    for (int i = 0; i < 2000 && out->Dropped() < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(out->Dropped(c.kind), 1u) << c.kind;
    std::lock_guard l(m);
    EXPECT_EQ(asked, c.asks ? std::vector<std::string>{"34020000001320000001"} : std::vector<std::string>{}) << c.kind;
  }
}

// A registration storm outruns the device core for a while: its events wait, in order, and
// none is lost once the core reads again.
TEST(Emit, AStormWaitsForASlowReaderWhole) {
  constexpr int kStorm = 5000;  // above the old bound of 1,024 pending events
  auto c = std::make_shared<Clinet>();
  c->SetSendWait(std::chrono::seconds(60));
  auto q = std::make_shared<media::StatusCh>(1);
  for (int i = 0; i < kStorm; ++i)
    c->Emit("status", [q, i](const conc::Context& ctx) {
      media::DeviceStatus st;
      st.DeviceID = std::to_string(i);
      return q->Send(st, ctx);
    });
  EXPECT_EQ(c->Dropped(), 0u);
  for (int i = 0; i < kStorm; ++i) {
    std::optional<media::DeviceStatus> got;
    for (int k = 0; k < 6000 && !(got = q->TryRecv()); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->DeviceID, std::to_string(i));
  }
  EXPECT_EQ(c->Dropped(), 0u);
}

// After a restart every returning device sends a catalog, which the store applies slowly: the
// catalogs waiting for room must not hold the status events behind them.
TEST(Emit, AFullQueueOfOneKindHoldsNoOtherKind) {
  auto c = std::make_shared<Clinet>();
  c->SetSendWait(std::chrono::seconds(120));
  auto catalogs = std::make_shared<media::StatusCh>(1);  // never read while the statuses go
  auto status = std::make_shared<media::StatusCh>(1);
  auto event = [](const std::shared_ptr<media::StatusCh>& q, std::string id) {
    return [q, id](const conc::Context& ctx) {
      media::DeviceStatus st;
      st.DeviceID = id;
      return q->Send(st, ctx);
    };
  };
  for (int i = 0; i < 3; ++i) c->Emit("catalog", event(catalogs, "c" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) c->Emit("status", event(status, "s" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    std::optional<media::DeviceStatus> got;
    for (int k = 0; k < 60000 && !(got = status->TryRecv()); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->DeviceID, "s" + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {  // the catalogs, still in order and whole
    std::optional<media::DeviceStatus> got;
    for (int k = 0; k < 60000 && !(got = catalogs->TryRecv()); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->DeviceID, "c" + std::to_string(i));
  }
  EXPECT_EQ(c->Dropped(), 0u);
}

}  // namespace
}  // namespace gbcms
