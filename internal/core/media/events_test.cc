#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "internal/core/media/core_testing.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CoreTest;

// ---- the directory tree of one catalog ----

Channel Entry(std::string bid, std::string parent, int64_t parental) {
  Channel c;
  c.BID = bid;
  c.ID = "D_" + bid;
  c.Ext.ParentID = std::move(parent);
  c.Ext.Parental = parental;
  return c;
}

TEST(CoreTree, ChainsStopAtEntriesThatAreNoDirectory) {
  struct Case {
    std::string name;
    std::vector<Channel> in;
    // per entry: groups, pid, child_count
    std::vector<std::tuple<std::vector<std::string>, std::string, int64_t>> want;
  } cases[] = {
      {"A dir, B in A, C in B (B no dir)",
       {Entry("A", "", 1), Entry("B", "A", 0), Entry("C", "B", 0)},
       {{{}, "", 1}, {{"D_A"}, "D_A", 0}, {{}, "", 0}}},
      {"three levels of directories",
       {Entry("A", "", 1), Entry("B", "A", 1), Entry("C", "B", 0)},
       {{{}, "", 1}, {{"D_A"}, "D_A", 1}, {{"D_A", "D_B"}, "D_B", 0}}},
      {"its own parent", {Entry("A", "A", 1)}, {{{}, "", 0}}},
      {"a cycle of directories",
       {Entry("A", "B", 1), Entry("B", "A", 1)},
       {{{"D_A", "D_B"}, "D_B", 1}, {{"D_B", "D_A"}, "D_A", 1}}},
      {"parent outside the catalog", {Entry("A", "X", 1)}, {{{}, "", 0}}},
  };
  for (auto& c : cases) {
    BuildTreeWithGroups(c.in);
    for (size_t i = 0; i < c.in.size(); ++i) {
      const auto& [groups, pid, children] = c.want[i];
      std::vector<std::string> got(c.in[i].Groups.begin(), c.in[i].Groups.end());
      EXPECT_EQ(got, groups) << c.name << " entry " << i;
      EXPECT_EQ(c.in[i].PID, pid) << c.name << " entry " << i;
      EXPECT_EQ(c.in[i].ChildCount, children) << c.name << " entry " << i;
    }
  }
}

// ---- the status, device and catalog tasks ----

class EventsTest : public CoreTest {
 protected:
  void Status(std::string id, std::string channel, bool online, std::string addr, std::string reason = "心跳") {
    DeviceStatus s;
    s.DeviceID = std::move(id);
    s.ChannelID = std::move(channel);
    s.IsOnline = online;
    s.Addr = std::move(addr);
    s.Reason = std::move(reason);
    s.UpdatedAt = std::chrono::system_clock::now();
    ASSERT_TRUE(core_->StatusCh->Send(s));
  }
  std::vector<std::string> LogStatuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : Logs(id)) out.push_back(l.Status + ":" + l.Remark);
    return out;
  }
  // Lines captured so far that hold `text`.
  size_t LinesWith(const std::string& text) {
    auto lines = CapturedLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};
OMB_BOTH_ENGINES(EventsTest);

TEST_P(EventsTest, ChannelAndDeviceStatus) {
  Device d = PutDevice("34020000001320000001", "GB28181", true);
  PutChannel(d, "c1", true);
  PutChannel(d, "c2", true);
  Status("", "", true, "10.0.0.3:5060");           // ignored
  Status(d.ID, d.ID + "_c1", false, "", "通道离线");  // only that channel
  Drain();
  EXPECT_FALSE(StoredChannel(d.ID + "_c1")->Status);
  EXPECT_TRUE(StoredChannel(d.ID + "_c2")->Status);
  EXPECT_TRUE(Stored(d.ID)->Status);
  EXPECT_THAT(Logs(d.ID), IsEmpty());

  Start();
  Status(d.ID, "", false, "", "心跳超时");
  Drain();
  EXPECT_FALSE(StoredChannel(d.ID + "_c2")->Status);
  EXPECT_FALSE(Stored(d.ID)->Status);
  EXPECT_THAT(LogStatuses(d.ID), ElementsAre("OFF:心跳超时"));
}

// A restart's storm: every device's offline event, then the devices' online events come in
// the middle of them; the task takes what is queued in lanes, and each device ends in its own
// last state, its events applied in the order they came.
TEST_P(EventsTest, ARestartsStormKeepsEachDevicesOrder) {
  constexpr int kDevices = 40;
  std::vector<Device> ds;
  for (int i = 0; i < kDevices; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "340200000013200%05d", i);
    ds.push_back(PutDevice(id, "GB28181", true));
    PutChannel(ds.back(), "c1", true);
  }
  Device quiet = PutDevice("34020000001320099999", "GB28181", true);  // no event of its own
  PutChannel(quiet, "c1", true);
  for (int i = 0; i < kDevices; ++i) {
    Status(ds[i].ID, "", false, "", "信令服务关闭");
    if (i % 2 == 1) Status(ds[i - 1].ID, "", true, "10.0.0.3:5060", "设备心跳快速上线");
  }
  Drain();
  EXPECT_TRUE(StoredChannel(quiet.ID + "_c1")->Status);
  for (int i = 0; i < kDevices; ++i) {
    const bool online = i % 2 == 0;
    EXPECT_EQ(Stored(ds[i].ID)->Status, online) << i;
    EXPECT_FALSE(StoredChannel(ds[i].ID + "_c1")->Status) << i;  // a device back online leaves them to its catalog
    if (online)
      EXPECT_THAT(LogStatuses(ds[i].ID), ElementsAre("OFF:信令服务关闭", "ON:设备心跳快速上线")) << i;
    else
      EXPECT_THAT(LogStatuses(ds[i].ID), ElementsAre("OFF:信令服务关闭")) << i;
  }
}

TEST_P(EventsTest, ANewHostIsLookedUpOnce) {
  Device d = PutDevice("34020000001320000001", "GB28181", false);
  Status(d.ID, "", true, "192.168.1.20:5060", "注册");
  Status(d.ID, "", true, "192.168.1.20:5061", "心跳");  // same host, location known
  Drain();
  auto got = Stored(d.ID);
  EXPECT_TRUE(got->Status);
  EXPECT_EQ(got->IP, "192.168.1.20");
  EXPECT_EQ(got->Addr, "内网 IP");
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_THAT(LogStatuses(d.ID), ElementsAre("ON:注册", "ON:心跳"));
}

TEST_P(EventsTest, APublicHostIsLocatedWithoutHoldingTheStatusTask) {
  Device pub = PutDevice("34020000001320000001", "GB28181", false);
  Device lan = PutDevice("34020000001320000002", "GB28181", false);
  std::mutex mu;
  std::condition_variable cv;
  bool lanAsked = false, release = false;
  lookup_ = [&](std::string_view a, sys::Info& info) -> std::expected<void, std::string> {
    std::unique_lock l(mu);
    if (a == "8.8.8.8") {
      // answers only once the next device's event got through
      cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
      info.Addr = "美国";
      return {};
    }
    lanAsked = true;
    cv.notify_all();
    info.Addr = "内网 IP";
    return {};
  };
  Status(pub.ID, "", true, "8.8.8.8:5060");
  Status(lan.ID, "", true, "192.168.1.9:5060");
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return lanAsked; }))
        << "the status task waited for the public lookup";
    release = true;
    cv.notify_all();
  }
  Drain();
  EXPECT_EQ(Stored(pub.ID)->IP, "8.8.8.8");
  EXPECT_EQ(Stored(pub.ID)->Addr, "美国");
  EXPECT_EQ(Stored(lan.ID)->Addr, "内网 IP");
}

TEST_P(EventsTest, UnknownOnlineDevicesAreAddedOnlyWithASipPassword) {
  struct Case {
    std::string id, addr, sipPassword;
    bool online;
    std::optional<std::string> network;  // of the added device; none: not added
  } cases[] = {
      {"34020000001320000011", "192.168.1.30:5060", "12345678", true, "LAN"},
      {"34020000001320000012", "8.8.8.8:5060", "12345678", true, "WAN"},
      {"34020000001320000013", "not-an-ip:5060", "12345678", true, "WAN"},
      {"3402000000132000001X", "192.168.1.30:5060", "12345678", true, std::nullopt},
      {"34020000001320000014", "192.168.1.30:5060", "12345678", false, std::nullopt},
      {"34020000001320000015", "192.168.1.30:5060", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    sipPassword_ = c.sipPassword;
    Start();
    Status(c.id, "", c.online, c.addr, "注册");
    Drain();
    auto got = Stored(c.id);
    EXPECT_EQ(got.has_value(), c.network.has_value()) << c.id;
    // the device log is written whether or not the device could be stored
    EXPECT_THAT(LogStatuses(c.id), ElementsAre(std::string(c.online ? "ON" : "OFF") + ":注册")) << c.id;
    if (!got || !c.network) continue;
    EXPECT_EQ(got->Network, *c.network) << c.id;
    EXPECT_EQ(got->Protocol, "GB28181");
    EXPECT_EQ(got->Username, c.id);
    EXPECT_EQ(got->GBCode, c.id);
    EXPECT_EQ(got->MediaTransport, "TCP");
    EXPECT_EQ(got->UID, 222);
    EXPECT_TRUE(got->Status);
  }
}

TEST_P(EventsTest, DeviceChangesApplyToTheStoredRecord) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  DeviceChInfo info;
  info.DeviceID = d.ID;
  info.Fn = [](Device& x) {
    x.Model = "IPC-1";
    x.Version = "v2";
  };
  ASSERT_TRUE(core_->DeviceCh->Send(info));
  info.DeviceID = "missing";  // logged, the task goes on
  ASSERT_TRUE(core_->DeviceCh->Send(info));
  Drain();
  EXPECT_EQ(Stored(d.ID)->Model, "IPC-1");
  EXPECT_EQ(Stored(d.ID)->Version, "v2");
}

// Polls until cond holds or 10 s have passed; the caller's expectations then tell.
template <class F>
void Eventually(F cond) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline && !cond();)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A new GB28181 device's details can reach the core before the status that adds the device:
// they wait for it, and details that come after the device is added are not undone by them.
TEST_P(EventsTest, DetailsBeforeTheDeviceIsAddedApplyOnceItIs) {
  sipPassword_ = "12345678";
  Start();
  const std::string id = "34020000001320000041", late = "34020000001320000042";
  auto details = [](std::string device, std::string model) {
    DeviceChInfo info;
    info.DeviceID = std::move(device);
    info.Fn = [model](Device& d) { d.Model = model; };
    return info;
  };
  ASSERT_TRUE(core_->DeviceCh->Send(details(id, "IPC-1")));
  ASSERT_TRUE(core_->DeviceCh->Send(details(late, "old")));
  // the device task has seen both (and found no device) before the statuses come
  Eventually([&] { return LinesWith("its details wait for it") >= 2; });
  Status(id, "", true, "192.168.1.30:5060", "注册");
  Status(late, "", true, "192.168.1.31:5060", "注册");
  Eventually([&] { return Stored(late).has_value(); });
  ASSERT_TRUE(core_->DeviceCh->Send(details(late, "new")));
  Eventually([&] { return Stored(id) && Stored(id)->Model == "IPC-1"; });
  Drain();
  EXPECT_EQ(Stored(id)->Model, "IPC-1");
  EXPECT_EQ(Stored(late)->Model, "new");
}

std::vector<std::shared_ptr<Channel>> Catalog(const std::string& device, std::vector<std::string> bids) {
  std::vector<std::shared_ptr<Channel>> out;
  for (auto& b : bids) {
    auto c = std::make_shared<Channel>();
    c->DeviceID = device;
    c->BID = b;
    c->ID = b;
    c->Name = "ch " + b;
    out.push_back(c);
  }
  return out;
}

// A new GB28181 device's catalog can reach the core before the status that adds the device:
// it waits for the device instead of being dropped.
TEST_P(EventsTest, ACatalogBeforeTheDeviceIsAddedAppliesOnceItIs) {
  sipPassword_ = "12345678";
  Start();
  const std::string id = "34020000001320000021";
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog(id, {"34020000001310000001", "34020000001310000002"})));
  // the catalog task has seen it (and found no device) before the status comes
  Eventually([&] { return LinesWith("设备不存在") >= 1; });
  Status(id, "", true, "192.168.1.30:5060", "注册");
  Eventually([&] { return StoredChannel(id + "_34020000001310000002").has_value(); });
  Drain();
  EXPECT_TRUE(StoredChannel(id + "_34020000001310000001"));
  EXPECT_TRUE(StoredChannel(id + "_34020000001310000002"));
  EXPECT_EQ(Stored(id)->ChannelCount, 2);
}

// Stops the task that logs a line naming `hold` until released; remembers the lines.
class HoldingHandler : public slog::CaptureHandler {
 public:
  explicit HoldingHandler(std::string hold) : hold_(std::move(hold)) {}
  void Handle(const slog::Record& r) override {
    slog::CaptureHandler::Handle(r);
    bool mine = false;
    for (const auto& a : r.attrs) mine = mine || a.value.str() == hold_;
    if (!mine) return;
    std::unique_lock l(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  void WaitHeld() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string hold_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// A parked catalog whose device is added while the catalog queue is full is applied later,
// not dropped: a registration storm keeps that queue full.
TEST_P(EventsTest, AParkedCatalogSurvivesAFullCatalogQueue) {
  const std::string id = "34020000001320000031", stall = "34020000001320000032";
  auto holding = std::make_shared<HoldingHandler>(stall);
  capture_ = holding;
  Device w = PutDevice("34020000001320000033", "GB28181");
  std::mutex m;
  std::condition_variable cv;
  bool statusDone = false;
  lookup_ = [&](std::string_view host, sys::Info&) -> std::expected<void, std::string> {
    if (host == "10.9.9.9") {
      std::lock_guard l(m);
      statusDone = true;
      cv.notify_all();
    }
    return {};
  };
  Start();
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog(id, {"34020000001310000001", "34020000001310000002"})));  // parked
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog(stall, {"1"})));  // the catalog task stops on it
  holding->WaitHeld();
  while (core_->ChannelCh->TrySend(Catalog(w.ID, {""}))) {  // entries without id change nothing
  }
  Status(id, "", true, "192.168.1.30:5060", "注册");  // adds the device and takes its catalog back
  Status(id, "", true, "10.9.9.9:5060");  // its lookup shows the first one is done (a device's events keep their order)
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return statusDone; });
  }
  holding->Release();
  Drain();
  EXPECT_TRUE(StoredChannel(id + "_34020000001310000001"));
  EXPECT_TRUE(StoredChannel(id + "_34020000001310000002"));
  EXPECT_EQ(Stored(id)->ChannelCount, 2);
}


// A registration storm: the details and catalogs of hundreds of devices come before their
// devices are added. Each waits for its device, none is evicted for the others.
TEST_P(EventsTest, AStormsDetailsAndCatalogsAllWaitForTheirDevices) {
  constexpr int kDevices = 300;  // more than ever waited at once before
  sipPassword_ = "12345678";
  Start();
  auto id = [](int i) {
    char b[32];
    std::snprintf(b, sizeof b, "340200000013201%05d", i);
    return std::string(b);
  };
  for (int i = 0; i < kDevices; ++i) {
    DeviceChInfo info;
    info.DeviceID = id(i);
    info.Fn = [i](Device& d) { d.Model = "M" + std::to_string(i); };
    ASSERT_TRUE(core_->DeviceCh->Send(info));
    ASSERT_TRUE(core_->ChannelCh->Send(Catalog(id(i), {"c1", "c2"})));
  }
  Eventually([&] { return LinesWith("its details wait for it") >= kDevices && LinesWith("设备不存在") >= kDevices; });
  for (int i = 0; i < kDevices; ++i) Status(id(i), "", true, "192.168.1.30:5060", "注册");
  auto whole = [&](int i) {
    auto d = Stored(id(i));
    return d && d->Model == "M" + std::to_string(i) && d->ChannelCount == 2 && StoredChannel(id(i) + "_c1") &&
           StoredChannel(id(i) + "_c2");
  };
  Eventually([&] {
    for (int i = 0; i < kDevices; ++i)
      if (!whole(i)) return false;
    return true;
  });
  int missing = 0;
  for (int i = 0; i < kDevices; ++i) missing += !whole(i);
  EXPECT_EQ(missing, 0);
}

// A restart's offline event that is applied only after the catalog the device sent once it
// was back leaves that catalog's channel statuses; an offline event seen after the catalog
// takes them offline.
TEST_P(EventsTest, ALateOfflineEventLeavesANewerCatalogsChannels) {
  Device back = PutDevice("34020000001320000051", "GB28181", false);
  Device gone = PutDevice("34020000001320000052", "GB28181", true);
  auto status = [&](const Device& d, bool online, std::chrono::system_clock::time_point seen) {
    DeviceStatus s;
    s.DeviceID = d.ID;
    s.IsOnline = online;
    s.Reason = online ? "设备注册上线" : "信令服务关闭";
    s.UpdatedAt = seen;
    ASSERT_TRUE(core_->StatusCh->Send(s));
  };
  auto catalog = [&](const Device& d, std::chrono::system_clock::time_point seen) {
    auto list = Catalog(d.ID, {"c1", "c2"});
    for (auto& c : list) {
      c->Status = true;
      c->UpdatedAt = orm::Time::FromSys(seen);
    }
    ASSERT_TRUE(core_->ChannelCh->Send(list));
  };
  const auto t0 = std::chrono::system_clock::now();
  catalog(back, t0 + std::chrono::seconds(2));
  catalog(gone, t0);
  Eventually([&] { return StoredChannel(back.ID + "_c2") && StoredChannel(gone.ID + "_c2"); });
  status(back, false, t0 + std::chrono::seconds(1));  // the restart's, seen before the catalog
  status(back, true, t0 + std::chrono::seconds(3));
  status(gone, false, t0 + std::chrono::seconds(1));  // seen after its catalog
  Drain();
  EXPECT_TRUE(Stored(back.ID)->Status);
  EXPECT_TRUE(StoredChannel(back.ID + "_c1")->Status);
  EXPECT_TRUE(StoredChannel(back.ID + "_c2")->Status);
  EXPECT_FALSE(Stored(gone.ID)->Status);
  EXPECT_FALSE(StoredChannel(gone.ID + "_c1")->Status);
  EXPECT_FALSE(StoredChannel(gone.ID + "_c2")->Status);
}

TEST_P(EventsTest, ACatalogReplacesTheDevicesChannels) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  Device other = PutDevice("34020000001320000002", "GB28181");
  for (auto b : {"1", "2", "3", "4", "5"}) PutChannel(d, b);
  PutChannel(other, "9");
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog(d.ID, {"2", "4", "6"})));
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog(other.ID, {"", ""})));  // no BID: nothing changes
  Drain();
  std::vector<std::string> ids = store_->FindChannelIDByDeviceID(d.ID).value_or(std::vector<std::string>{});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{d.ID + "_2", d.ID + "_4", d.ID + "_6"}));
  EXPECT_EQ(Stored(d.ID)->ChannelCount, 3);
  auto six = StoredChannel(d.ID + "_6");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Protocol, "GB28181");
  EXPECT_EQ(six->Transport, "TCP");
  EXPECT_TRUE(six->Enabled);
  EXPECT_EQ(six->Name, "ch 6");
  EXPECT_TRUE(StoredChannel(other.ID + "_9"));
}

TEST_P(EventsTest, ACatalogOfAnUnknownDeviceChangesNothing) {
  ASSERT_TRUE(core_->ChannelCh->Send(Catalog("34020000001329999999", {"1"})));
  Drain();
  EXPECT_FALSE(StoredChannel("34020000001329999999_1"));
}

TEST_P(EventsTest, ACatalogStoresItsTree) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  auto batch = Catalog(d.ID, {"A", "B", "C"});
  batch[0]->Ext.Parental = 1;
  batch[1]->Ext.ParentID = "A";
  batch[2]->Ext.ParentID = "B";
  ASSERT_TRUE(core_->ChannelCh->Send(batch));
  Drain();
  auto a = StoredChannel(d.ID + "_A"), b = StoredChannel(d.ID + "_B"), c = StoredChannel(d.ID + "_C");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ChildCount, 1);
  EXPECT_EQ(b->PID, d.ID + "_A");
  EXPECT_EQ(std::vector<std::string>(b->Groups.begin(), b->Groups.end()), std::vector<std::string>{d.ID + "_A"});
  EXPECT_EQ(c->PID, "");
}

}  // namespace
}  // namespace media
