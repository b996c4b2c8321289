// ONVIF queries, discovery, subscriptions, catalog refresh and device logs over the real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::CoreTest;

class OpsTest : public CoreTest {};
OMB_BOTH_ENGINES(OpsTest);

// ---- ONVIF queries and discovery ----

TEST_P(OpsTest, GetONVIFAsksTheBridgeByType) {
  struct Case {
    std::string type;
    std::optional<std::string> want;
  } cases[] = {
      {"GetCapabilities", "GetCapabilities:Ocam"},
      {"GetDeviceInformation", "GetDeviceInformation:Ocam"},
      {"GetNetworkInterfaces", "GetNetworkInterfaces:Ocam"},
      {"getcapabilities", std::nullopt},  // the type is matched exactly
      {"", std::nullopt},
      {"Reboot", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = core_->GetONVIF({}, {"Ocam", c.type});
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(*r, c.want) << c.type;
  }
  EXPECT_EQ(onvif_->calls.Asked().size(), 3u);  // other types reach no bridge
}

TEST_P(OpsTest, GetONVIFFailures) {
  onvif_->calls.fail["GetDeviceInformation"] = "device is offline";
  auto r = core_->GetONVIF({}, {"Ocam", "GetDeviceInformation"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrDevice));
  EXPECT_EQ(r.error().Message(), "device is offline");

  core_->ONVIF = nullptr;
  r = core_->GetONVIF({}, {"Ocam", "GetCapabilities"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "不支持的协议");
  r = core_->GetONVIF({}, {"Ocam", "Reboot"});  // still nothing and no error
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST_P(OpsTest, DiscoverAnswersTheBridgesHosts) {
  onvif_->hosts = {{"192.168.1.64", "eth0", true, 1}, {"192.168.1.65", "eth0", false, 0}};
  auto r = core_->Discover();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Host, "192.168.1.64");
  EXPECT_TRUE((*r)[0].Exist);
  EXPECT_EQ((*r)[1].Host, "192.168.1.65");

  onvif_->calls.fail["Discovery"] = "no usable interface";
  r = core_->Discover();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrDevice));
  EXPECT_EQ(r.error().Message(), "no usable interface");

  core_->RefreshDeviceList();
  EXPECT_EQ(onvif_->calls.Asked().back(), "RefreshDeviceList|");

  core_->ONVIF = nullptr;
  r = core_->Discover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "不支持的协议");
  core_->RefreshDeviceList();  // no bridge: nothing happens
}

// ---- subscriptions ----

TEST_P(OpsTest, SetSubscribesStoresTheRequestAndSwitchesAllThree) {
  PutDevice("34020000001320000001", "GB28181");
  struct Case {
    bool catelog, position, alarm;
    std::vector<std::string> want;
  } cases[] = {
      {true, false, true,
       {"SubscribeCatalog|34020000001320000001|on", "SubscribePosition|34020000001320000001|off",
        "SubscriteAlarm|34020000001320000001|on"}},
      // All off still cancels each subscription at the device.
      {false, false, false,
       {"SubscribeCatalog|34020000001320000001|off", "SubscribePosition|34020000001320000001|off",
        "SubscriteAlarm|34020000001320000001|off"}},
  };
  for (const auto& c : cases) {
    gb_->calls.asked.clear();
    Core::SetSubscribesInput in;
    in.DeviceIDs = {"34020000001320000001"};
    in.NotifyURL = "http://127.0.0.1:9/notify";
    in.StorageID = 7;
    in.StrategyID = 9;
    in.Catelog = c.catelog;
    in.Position = c.position;
    in.Alarm = c.alarm;
    auto r = core_->SetSubscribes({}, in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, 1);
    EXPECT_THAT(gb_->calls.Asked(), UnorderedElementsAre(c.want[0], c.want[1], c.want[2]));
    auto d = Stored("34020000001320000001");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GB.CatelogSubscribe, c.catelog);
    EXPECT_EQ(d->GB.PositionSubscribe, c.position);
    EXPECT_EQ(d->GB.AlarmSubscribe, c.alarm);
    EXPECT_EQ(d->GB.NotifyURL, "http://127.0.0.1:9/notify");
    EXPECT_EQ(d->GB.StorageID, 7);
    EXPECT_EQ(d->GB.StrategyID, 9);
  }
}

TEST_P(OpsTest, SetSubscribesReportsEachDevice) {
  PutDevice("34020000001320000001", "GB28181");
  PutDevice("34020000001320000002", "GB28181");
  PutDevice("Ocam", "ONVIF");
  gb_->calls.fail["SubscribePosition"] = "device is offline";
  Core::SetSubscribesInput in;
  in.Catelog = true;
  in.DeviceIDs = {"missing", "Ocam", "34020000001320000002"};
  auto r = core_->SetSubscribes({}, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Success, 0);
  EXPECT_EQ(r->Failure, 3);
  ASSERT_EQ(r->Result.size(), 3u);
  EXPECT_EQ(r->Result[0].ID, "missing");
  EXPECT_EQ(r->Result[0].Error, "资源未找到");
  EXPECT_EQ(r->Result[1].Error, "该协议不支持的功能");
  EXPECT_EQ(r->Result[2].Error, "device is offline");
  auto onvif = Stored("Ocam");  // stored before the protocol is found wanting
  ASSERT_TRUE(onvif);
  EXPECT_TRUE(onvif->GB.CatelogSubscribe);
  EXPECT_FALSE(Stored("34020000001320000001")->GB.CatelogSubscribe);  // not listed, not touched

  in.DeviceIDs.clear();
  r = core_->SetSubscribes({}, in);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Result, IsEmpty());
}

TEST_P(OpsTest, RefreshCatalog) {
  PutDevice("34020000001320000001", "GB28181");
  PutDevice("Ppull", "PULL");
  ASSERT_TRUE(core_->RefreshCatalog({}, "34020000001320000001"));
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre("RefreshCatalog|34020000001320000001"));

  struct Case {
    std::string id;
    web::Error reason;
    std::string msg;
  } cases[] = {
      {"missing", web::ErrNotFound, "设备不存在"},
      {"Ppull", web::ErrDevice, "该协议不支持的功能"},
      {"34020000001320000001", web::ErrDevice, "device is offline"},
  };
  gb_->calls.fail["RefreshCatalog"] = "device is offline";
  for (const auto& c : cases) {
    auto r = core_->RefreshCatalog({}, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().Is(c.reason)) << c.id << " " << r.error().Reason();
    EXPECT_EQ(r.error().Message(), c.msg) << c.id;
  }
}

// ---- device logs ----

class LogsTest : public CoreTest {
 protected:
  // Stores a log entry and sets its record time to the given Unix second.
  int64_t PutLog(std::string device, std::string bid, std::string status, std::string remark, int64_t at) {
    DeviceLog l;
    l.DeviceID = std::move(device);
    l.BID = std::move(bid);
    l.Status = std::move(status);
    l.Remark = std::move(remark);
    EXPECT_TRUE(store_->CreateLog(l));
    EXPECT_TRUE(orm::Raw(db(), "UPDATE device_logs SET created_at = ? WHERE id = ?", orm::Time::Unix(at), l.ID));
    return l.ID;
  }
  static std::vector<int64_t> IDs(const std::vector<DeviceLog>& logs) {
    std::vector<int64_t> out;
    for (const auto& l : logs) out.push_back(l.ID);
    return out;
  }
};
OMB_BOTH_ENGINES(LogsTest);

constexpr int64_t kT0 = 1700000000;

TEST_P(LogsTest, ListingsShowTheDefaultRemarks) {
  struct Case {
    std::string status, remark, shown;
  } cases[] = {
      {"ON", "", "设备上线"},
      {"OFF", "", "设备下线"},
      {"LIVE:ON", "", ""},
      {"LIVE:OFF", "", ""},
      {"RESTART", "", ""},
      {"OFF", "cable cut", "cable cut"},
      {"ON", "推流上线", "推流上线"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    PutLog("D" + std::to_string(i), "", cases[i].status, cases[i].remark, kT0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    FindLogsInput in;
    in.DeviceID = "D" + std::to_string(i);
    auto r = core_->FindLogs({}, in);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first.size(), 1u);
    EXPECT_EQ(r->first[0].Remark, cases[i].shown) << "case " << i;
    auto ch = core_->FindChannelLogs({}, {{}, {}, {}, "D" + std::to_string(i) + "_x"});
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->first.size(), 1u);
    EXPECT_EQ(ch->first[0].Remark, cases[i].shown) << "case " << i;
  }
}

TEST_P(LogsTest, FindLogsFilters) {
  const int64_t devOn = PutLog("D1", "", "ON", "", kT0);
  const int64_t chOn = PutLog("D1", "c1", "LIVE:ON", "", kT0 + 10);
  const int64_t chOff = PutLog("D1", "c1", "LIVE:OFF", "", kT0 + 20);
  const int64_t devOff = PutLog("D1", "", "OFF", "", kT0 + 30);
  const int64_t other = PutLog("D2", "", "ON", "", kT0 + 40);
  auto at = [](int64_t s) { return orm::Time::Unix(s); };
  struct Case {
    std::string name, device;
    std::optional<std::string> bid;
    orm::Time start, end;
    std::vector<int64_t> want;  // newest first
  } cases[] = {
      {"all", "", std::nullopt, {}, {}, {other, devOff, chOff, chOn, devOn}},
      {"device", "D1", std::nullopt, {}, {}, {devOff, chOff, chOn, devOn}},
      {"bid present but empty: the devices' own entries", "D1", std::string(), {}, {}, {devOff, devOn}},
      {"bid", "", std::string("c1"), {}, {}, {chOff, chOn}},
      {"window, bounds included", "", std::nullopt, at(kT0 + 10), at(kT0 + 30), {devOff, chOff, chOn}},
      {"start only", "", std::nullopt, at(kT0 + 25), {}, {other, devOff}},
      {"end only", "", std::nullopt, {}, at(kT0 + 5), {devOn}},
      {"nothing matches", "D3", std::nullopt, {}, {}, {}},
  };
  for (const auto& c : cases) {
    FindLogsInput in;
    in.DeviceID = c.device;
    in.BID = c.bid;
    in.StartAt = c.start;
    in.EndAt = c.end;
    auto r = core_->FindLogs({}, in);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(IDs(r->first), c.want) << c.name;
    EXPECT_EQ(r->second, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(LogsTest, FindLogsPages) {
  for (int i = 0; i < 25; ++i) PutLog("D1", "", "ON", "", kT0 + i);
  struct Case {
    int page, size;
    size_t rows;
    int64_t firstAt;  // record time of the page's first (newest) row
  } cases[] = {
      {0, 0, 10, kT0 + 24},  // page 0 is the first page; size 0 reads 10
      {1, 1, 10, kT0 + 24},
      {2, 10, 10, kT0 + 14},
      {3, 10, 5, kT0 + 4},
      {2, 20, 5, kT0 + 4},
      {4, 10, 0, 0},
  };
  for (const auto& c : cases) {
    FindLogsInput in;
    in.PagerFilter.Page = c.page;
    in.PagerFilter.Size = c.size;
    auto r = core_->FindLogs({}, in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 25) << c.page << "/" << c.size;
    ASSERT_EQ(r->first.size(), c.rows) << c.page << "/" << c.size;
    if (c.rows) EXPECT_EQ(r->first[0].CreatedAt.Unix(), c.firstAt) << c.page << "/" << c.size;
  }
}

TEST_P(LogsTest, FindChannelLogsHoldsTheDeviceAndTheChannel) {
  const int64_t devOn = PutLog("D1", "", "ON", "", kT0);
  const int64_t mine = PutLog("D1", "c_1", "LIVE:ON", "", kT0 + 10);
  PutLog("D1", "c", "LIVE:ON", "", kT0 + 15);  // another channel of the device
  PutLog("D1", "1", "LIVE:ON", "", kT0 + 15);
  const int64_t devOff = PutLog("D1", "", "OFF", "", kT0 + 20);
  PutLog("D1_c", "1", "LIVE:ON", "", kT0 + 15);  // a device whose id ends like the key
  auto at = [](int64_t s) { return orm::Time::Unix(s); };
  struct Case {
    std::string name;
    orm::Time start, end;
    std::vector<int64_t> want;
  } cases[] = {
      {"no window", {}, {}, {devOn, mine, devOff}},
      {"window", at(kT0 + 5), at(kT0 + 20), {mine, devOff}},
      {"start only", at(kT0 + 5), {}, {mine, devOff}},
      {"end only", {}, at(kT0 + 10), {devOn, mine}},
  };
  for (const auto& c : cases) {
    // The key keeps its own underscores: the id splits at its first "_".
    auto r = core_->FindChannelLogs({}, {{}, c.start, c.end, "D1_c_1"});
    ASSERT_TRUE(r) << c.name;
    auto ids = IDs(r->first);
    std::sort(ids.begin(), ids.end());  // no order is asked of the database
    EXPECT_EQ(ids, c.want) << c.name;
    EXPECT_EQ(r->second, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(LogsTest, FindChannelLogsOfAPulledOrPushedChannelHoldItsOwnEntries) {
  // Such a channel's id is its key: the writers log it whole, the path names it whole.
  for (std::string protocol : {"PULL", "PUSH"}) {
    const std::string did = protocol + "dev", cid = did + "_01";
    PutDevice(did, protocol);
    Channel ch;
    ch.ID = ch.BID = cid;
    ch.DeviceID = did;
    ch.Protocol = protocol;
    ASSERT_TRUE(store_->SaveChannel(ch));
    const int64_t on = PutLog(did, "", "ON", "", kT0);
    const int64_t live = PutLog(did, cid, "LIVE:ON", "", kT0 + 1);
    const int64_t off = PutLog(did, cid, "LIVE:OFF", "流断开，超过最大无人观看时间", kT0 + 2);
    const int64_t posted = PutLog(did, "01", "info", "", kT0 + 3);  // the id's part after "_", as posted
    PutLog(did, "02", "info", "", kT0 + 4);
    auto r = core_->FindChannelLogs({}, {{}, {}, {}, cid});
    ASSERT_TRUE(r) << protocol;
    auto ids = IDs(r->first);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{on, live, off, posted})) << protocol;
  }
}

TEST_P(LogsTest, FindChannelLogsNeedsAChannelID) {
  for (std::string id : {"D1", ""}) {
    auto r = core_->FindChannelLogs({}, {{}, {}, {}, id});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(web::ErrBadRequest));
    EXPECT_EQ(r.error().Message(), "Channel ID 异常");
    EXPECT_THAT(r.error().Details(), ElementsAre("channelID=" + id));
  }
}

TEST_P(LogsTest, AddDeviceLogStampsTheCurrentTime) {
  const auto before = orm::Now().Unix();
  Core::AddDeviceLogInput in{"D1", "c1", "LIVE:ON", "from outside", orm::Time::Unix(kT0)};
  auto r = core_->AddDeviceLog({}, in);
  ASSERT_TRUE(r);
  EXPECT_GT(r->ID, 0);
  EXPECT_GE(r->CreatedAt.Unix(), before);  // last year's time does not survive
  auto logs = Logs("D1");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ID, r->ID);
  EXPECT_EQ(logs[0].BID, "c1");
  EXPECT_EQ(logs[0].Status, "LIVE:ON");
  EXPECT_EQ(logs[0].Remark, "from outside");
  EXPECT_GE(logs[0].CreatedAt.Unix(), before);
}

TEST_P(LogsTest, SingleLogReadEditDelete) {
  const int64_t id = PutLog("D1", "c1", "OFF", "cable", kT0);

  auto got = core_->GetDeviceLog({}, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Remark, "cable");
  auto missing = core_->GetDeviceLog({}, id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrNotFound));
  EXPECT_THAT(missing.error().Details(), ElementsAre(::testing::StartsWith("Get err[")));

  // Every field is overwritten: an empty remark clears the remark.
  auto edited = core_->EditDeviceLog({}, {"D2", "", "ON", ""}, id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->ID, id);
  auto back = core_->GetDeviceLog({}, id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceID, "D2");
  EXPECT_EQ(back->BID, "");
  EXPECT_EQ(back->Status, "ON");
  EXPECT_EQ(back->Remark, "");
  EXPECT_EQ(back->GetRemark(), "设备上线");
  auto editMissing = core_->EditDeviceLog({}, {"D2", "", "ON", ""}, id + 100);
  ASSERT_FALSE(editMissing);
  EXPECT_TRUE(editMissing.error().Is(web::ErrStore));
  EXPECT_THAT(editMissing.error().Details(), ElementsAre(::testing::StartsWith("Edit err[")));

  auto none = core_->DelDeviceLog({}, id + 100);  // no row: no error, empty log
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, 0);
  auto del = core_->DelDeviceLog({}, id);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->ID, id);
  EXPECT_EQ(del->DeviceID, "D2");
  EXPECT_THAT(Logs("D2"), IsEmpty());
}

TEST_P(LogsTest, StoreFailuresAreErrStore) {
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE device_logs"));
  auto list = core_->FindLogs({}, {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(web::ErrStore));
  ASSERT_EQ(list.error().Details().size(), 1u);
  EXPECT_THAT(list.error().Details()[0], ::testing::StartsWith("total, err["));
  auto ch = core_->FindChannelLogs({}, {{}, {}, {}, "D1_c1"});
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().Is(web::ErrStore));
  auto add = core_->AddDeviceLog({}, {"D1", "", "ON", "", {}});
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().Is(web::ErrStore));
  ASSERT_EQ(add.error().Details().size(), 1u);
  EXPECT_THAT(add.error().Details()[0], ::testing::StartsWith("Add err["));
}

}  // namespace
}  // namespace media
