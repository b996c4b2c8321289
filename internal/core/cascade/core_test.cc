// The cascade core over the real store (both engines) and an in-memory cascade client: what
// the operations answer, what reaches the client, and what start-up loads.
#include "internal/core/cascade/cascade_testing.h"
#include "lib/pkg/logger/capture.h"

namespace cascade::app {
namespace {

using testing::FakeClient;
using testing::StoreTest;

// Drives Core against a real store and an in-memory client and checks the two sides separately,
// because they can differ: a refused start or an unheld platform still leaves its row in the
// store. The parameterized tests seed channels and platforms, call Core, then compare its answer
// with the stored row, the client's held platform or selection, and the captured log. Fixture,
// Core and tests share one client, so a test can make a start fail or put a platform online behind
// Core's back. The conversion tests need neither store nor fixture.
class CascadeCoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so without
    // this check the set-up would carry on over a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    core_ = std::make_unique<Core>(store_, slog::Logger(log_));
    core_->GB28181 = client_;
  }
  // Matches by prefix, so a test can leave out the changing tail of a line. It scans what was
  // captured since the fixture was built, so a match does not tell which call logged it.
  bool Logged(const std::string& start) {
    std::lock_guard l(log_->mu);
    for (const auto& line : log_->lines)
      if (line.starts_with(start)) return true;
    return false;
  }
  // The first entry for the channel decides. A missing channel gives false whatever enabled is, so
  // Has(list, id, false) proves that the entry is still there but switched off. An empty customID
  // means the custom id is not compared.
  static bool Has(const std::vector<::cascade::ShareChannel>& list, const std::string& channel, bool enabled,
                  const std::string& customID = "") {
    for (const auto& s : list)
      if (s.PlatformChannelID == channel)
        return s.Enabled == enabled && (customID.empty() || s.CustomID == customID);
    return false;
  }

  // Held here as well as by the core, so tests can refuse starts, flip Online and read selections
  // directly.
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<slog::CaptureHandler> log_ = std::make_shared<slog::CaptureHandler>();
  std::unique_ptr<Core> core_;
};
OMB_BOTH_ENGINES(CascadeCoreTest);

TEST(Cascade2cms, ConvertsTheStoredPlatform) {
  struct Case {
    const char* transport;
    const char* localPort;
    bool tcp;
    // The port text must be a number as a whole: "5061" gives 5061, while "" and "50x" give 0. Its
    // range is not checked, so -1 and 65536 come through. The transport is compared without regard
    // to case but is not trimmed, so "tcp " with its trailing space does not count as TCP.
    std::int64_t port;
  } cases[] = {{"TCP", "5061", true, 5061}, {"tcp", "", true, 0}, {"Tcp", "50x", true, 0},
               {"UDP", "-1", false, -1}, {"", "65536", false, 65536}, {"tcp ", "5060", false, 5060}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.transport);
    Cascade in;
    in.ServerID = "p";
    in.Transport = tc.transport;
    in.LocalPort = tc.localPort;
    in.AllShareChannels = true;
    in.Status = "x";
    in.Heartbeat = 60;
    auto c = Cascade2cms(in);
    EXPECT_EQ(c->IsTCP, tc.tcp);
    EXPECT_EQ(c->LocalPort, tc.port);
    EXPECT_TRUE(c->GetAllIn());
    EXPECT_EQ(c->GetStatus(), "x");
    EXPECT_EQ(c->KeepaliveTimeSec, 60);
    // The stored status is copied as it stands, but a converted platform begins offline whatever
    // that text says.
    EXPECT_FALSE(c->Online);
  }
}

TEST(CascadeOutput, ShowsTheRunningPlatform) {
  ::cascade::Cascade c;
  c.ID = "p";
  c.LocalPort = 5062;
  c.KeepaliveTimeSec = (std::int64_t{1} << 32) + 30;  // cut to 32 bits
  c.IsTCP = false;
  // Built in the local zone because the output is formatted in local time; the expected text then
  // holds in whatever zone the test runs.
  c.CreateAt = orm::Time::Date(2024, 5, 6, 7, 8, 9, 0, orm::Zone::Local()).ToSys();
  auto o = CascadeOutput(c);
  EXPECT_EQ(o.LocalPort, "5062");
  // 4294967296 + 30 keeps only its low 32 bits, which leaves 30.
  EXPECT_EQ(o.Heartbeat, 30);
  EXPECT_EQ(o.Transport, "UDP");
  EXPECT_EQ(o.CreatedAt, "2024-05-06 07:08:09");
  // No keep-alive yet: the 1970 instant in local time.
  EXPECT_EQ(o.UpdatedAt, orm::Time::Unix(0).DateTime());
  // UpdatedAt follows the last keep-alive, held as Unix seconds, and not an edit of the platform.
  c.LastKeepAliveTime = orm::Time::Date(2024, 5, 6, 7, 9, 0, 0, orm::Zone::Local()).Unix();
  EXPECT_EQ(CascadeOutput(c).UpdatedAt, "2024-05-06 07:09:00");
}

// Set to neither (0 and ""): the list shows what the connection took once it connected.
TEST(CascadeOutput, ShowsTheLocalAddressTheConnectionUses) {
  struct Case {
    std::string ip;
    std::int64_t port;
    std::string linkIP;
    std::int64_t linkPort;
    std::string wantIP, wantPort;
  };
  const Case cases[] = {
      {"", 0, "", 0, "", "0"},                                 // not connected yet
      {"", 0, "0.0.0.0", 30288, "0.0.0.0", "30288"},          // the port chosen from the range
      {"10.1.2.3", 5062, "", 5063, "10.1.2.3", "5063"},       // a busy port moved it on
      {"10.1.2.3", 5062, "", 0, "10.1.2.3", "5062"},
  };
  for (const auto& k : cases) {
    ::cascade::Cascade c;
    c.LocalIP = k.ip;
    c.LocalPort = k.port;
    c.UpdateLink([&](::cascade::Link& l) {
      l.localIP = k.linkIP;
      l.localPort = k.linkPort;
    });
    auto o = CascadeOutput(c);
    EXPECT_EQ(o.LocalIP, k.wantIP) << k.linkIP << ":" << k.linkPort;
    EXPECT_EQ(o.LocalPort, k.wantPort) << k.linkIP << ":" << k.linkPort;
  }
}

TEST_P(CascadeCoreTest, AddingPlatforms) {
  auto p = Platform("p1");
  ASSERT_TRUE(core_->AddCascades(p));
  ASSERT_TRUE(client_->Held("p1"));
  // The client gets the real password, not the mask, since it has to register with it.
  EXPECT_EQ(client_->Held("p1")->Password, "superior-secret");

  struct Case {
    const char* name;
    Cascade in;
    const char* reason;
    const char* msg;
    // True for the duplicate because the first p1 row is still there, and for the refused start
    // because the row is written before the client is asked and is not taken back.
    bool stored;  // the row is there afterwards
  } cases[] = {
      {"duplicate", Platform("p1"), "ErrBadRequest", "上级平台已存在，禁止重复添加", true},
      {"no catalog size", [] { auto c = Platform("p2"); c.DirectorySize = 0; return c; }(), "ErrBadRequest",
       "目录大小不能小于 1", false},
      {"start refused", Platform("p3"), "ErrBadRequest", "请求参数有误", true},
  };
  client_->refuse.insert("p3");
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake records refused starts too, so an unchanged count shows that a start was not even
    // attempted.
    auto before = client_->started.size();
    auto st = core_->AddCascades(tc.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Reason(), tc.reason);
    EXPECT_EQ(st.error().Message(), tc.msg);
    Cascade row;
    EXPECT_EQ(static_cast<bool>(store_->GetCascade(row, tc.in.ServerID)), tc.stored);
    if (std::string(tc.name) == "start refused") {
      EXPECT_EQ(st.error().Details(), std::vector<std::string>{"cas, err[refused] := cascader.NewCascade()"});
    } else {
      EXPECT_EQ(client_->started.size(), before);  // nothing reached the client
    }
  }
}

// The list is the client's: a platform whose start failed is missing, passwords are the
// client's own (the routes mask them), and the order is the client's.
TEST_P(CascadeCoreTest, ListingShowsTheClientsPlatforms) {
  // p2 gets its row in the store but no place in the client, so its absence from the list shows
  // that the list is not read from the store.
  client_->refuse.insert("p2");
  for (auto [id, host] : {std::pair{"p1", "10.0.0.1"}, {"p2", "10.0.0.9"}, {"p3", "10.0.0.5"}}) {
    auto p = Platform(id, host);
    p.Transport = "tcp";
    (void)core_->AddCascades(p);
  }
  auto list = core_->FindCascades();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ServerID, "p3");
  EXPECT_EQ(list[1].ServerID, "p1");
  // Stored as "tcp" but shown in capitals: the text is made again from the client's TCP flag.
  EXPECT_EQ(list[0].Transport, "TCP");
  EXPECT_EQ(list[0].Status, "准备中...");
}

TEST_P(CascadeCoreTest, EditingRestartsThePlatformWithItsShares) {
  Channel("c1", "d1", "b1");
  auto p = Platform("p1");
  ASSERT_TRUE(core_->AddCascades(p));
  ASSERT_TRUE(core_->AddChannelByCascade({{"c1"}}, "p1"));

  // The missing row ends the edit before the client is touched, so no platform is started under
  // the unknown id.
  auto missing = core_->EditCascades(Platform("zz"), "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrNotFound));
  EXPECT_FALSE(client_->Held("zz"));

  struct Case {
    const char* password;  // in the body
    // The cases run in order on one row, so the mask has to come first, while the original
    // password is still stored. An empty password is a real value and overwrites; only the mask
    // keeps the old one.
    const char* stored;    // afterwards
  } cases[] = {{"******", "superior-secret"}, {"new-secret", "new-secret"}, {"", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    // The id in the body differs on purpose: the id argument must win, or the edit would reach
    // another platform.
    auto in = Platform("other-id-in-body");
    in.Name = "renamed";
    in.Password = tc.password;
    ASSERT_TRUE(core_->EditCascades(in, "p1"));
    Cascade row;
    ASSERT_TRUE(store_->GetCascade(row, "p1"));
    EXPECT_EQ(row.Name, "renamed");
    EXPECT_EQ(row.Password, tc.stored);
    auto held = client_->Held("p1");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Password, tc.stored);
    // A restart makes a new client record with an empty selection, so the share must have been
    // loaded again from the store. Its custom id is the channel's bid, b1, as none was set.
    EXPECT_TRUE(Has(client_->Selection("p1"), "c1", true, "b1"));
  }
  EXPECT_FALSE(client_->Held("other-id-in-body"));
}

// A superior's catalog holds only GB28181 channels: sharing another kind is refused with the
// reason, before anything is stored, also inside a list and by naming its custom id.
TEST_P(CascadeCoreTest, OnlyGB28181ChannelsAreShared) {
  Channel("34020000001320000001_34020000001310000001", "34020000001320000001", "34020000001310000001");
  Channel("Rpush_Rpush_01", "Rpush", "Rpush_Rpush_01", "PUSH");
  Channel("Ppull_Ppull_01", "Ppull", "Ppull_Ppull_01", "PULL");
  auto p = Platform("p1");
  ASSERT_TRUE(core_->AddCascades(p));
  const std::string gb = "34020000001320000001_34020000001310000001";
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> named;  // the refused channels the details name, in order
  } cases[] = {{{"Rpush_Rpush_01"}, {"Rpush_Rpush_01"}},
               {{gb, "Ppull_Ppull_01", "Rpush_Rpush_01"}, {"Ppull_Ppull_01", "Rpush_Rpush_01"}}};
  for (const auto& tc : cases) {
    auto r = core_->AddChannelByCascade({tc.ids}, "p1");
    ASSERT_FALSE(r) << tc.ids.size();
    EXPECT_TRUE(r.error().Is(web::ErrBadRequest));
    EXPECT_EQ(r.error().Message(), "只有国标（GB28181）通道可以共享给上级平台");
    const auto details = r.error().Details();
    ASSERT_EQ(details.size(), tc.named.size());
    for (std::size_t i = 0; i < details.size(); ++i) EXPECT_NE(details[i].find(tc.named[i]), std::string::npos) << details[i];
    // The second case also lists a channel that may be shared; its row must be absent too, as one
    // refused channel rejects the whole list.
    EXPECT_FALSE(Row("p1", gb));
    EXPECT_TRUE(client_->Selection("p1").empty());
  }
  // The custom id has the same 20-digit form as the shareable channel's, so the refusal rests on
  // the channel's kind and not on the id given.
  auto renamed = core_->EditCustomIDForChannel({"p1", "Rpush_Rpush_01", "34020000001310000099", false});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Message(), "只有国标（GB28181）通道可以共享给上级平台");
  EXPECT_FALSE(Row("p1", "Rpush_Rpush_01"));

  ASSERT_TRUE(core_->AddChannelByCascade({{gb}}, "p1"));
  EXPECT_TRUE(Has(client_->Selection("p1"), gb, true));
  // The list tells the kinds apart.
  FindChannelsByCascadeInput in;
  // Channels not shared with p1 are listed as well, which is why the push and pull channels appear
  // although sharing them was refused.
  in.CascadeID = "p1";
  in.PagerFilter.Page = 1;
  in.PagerFilter.Size = 10;
  auto list = core_->FindChannelsByCascade(in);
  ASSERT_TRUE(list);
  std::map<std::string, std::string> kinds;
  for (const auto& row : list->first) kinds[row.ChannelID] = row.Protocol;
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{gb, "GB28181"}, {"Ppull_Ppull_01", "PULL"}, {"Rpush_Rpush_01", "PUSH"}}));
}

TEST_P(CascadeCoreTest, SharingWithdrawingAndShareAll) {
  Channel("c1", "d1", "b1");
  Channel("c2", "d1", "b2");
  auto p = Platform("p1");
  ASSERT_TRUE(core_->AddCascades(p));

  auto empty = core_->AddChannelByCascade({{"c1"}}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "级联 ID 不能为空");
  EXPECT_EQ(core_->DelChannelByCascade({{"c1"}}, "").error().Message(), "级联 ID 不能为空");
  EXPECT_EQ(core_->FindChannelsByCascade({}).error().Message(), "级联 ID 不能为空");

  // c1 is valid, but the unknown channel fails the whole call, and the client's selection stays
  // empty.
  auto bad = core_->AddChannelByCascade({{"c1", "nope"}}, "p1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(web::ErrStore));
  EXPECT_TRUE(client_->Selection("p1").empty());

  ASSERT_TRUE(core_->AddChannelByCascade({{"c1", "c2"}}, "p1"));
  ASSERT_TRUE(core_->DelChannelByCascade({{"c1"}}, "p1"));
  auto sel = client_->Selection("p1");
  // Withdrawing switches the entry off and keeps it in the client's selection.
  EXPECT_TRUE(Has(sel, "c1", false));
  EXPECT_TRUE(Has(sel, "c2", true));

  // A platform the client does not hold: the store is the record, the client's refusal is logged.
  ASSERT_TRUE(core_->AddChannelByCascade({{"c1"}}, "ghost"));
  EXPECT_TRUE(Logged("AddChannelWithCascade err=级联不存在"));

  // Share-all hands over every row, withdrawn ones too, with the bid as the device-side id.
  client_->Held("p1")->WithSelection([](auto& list, bool&) { list.clear(); });
  ASSERT_TRUE(core_->SetChannelWithCascade({"p1", true}));
  // The selection was cleared just before, so both entries come from this call. The row stored for
  // ghost is not among them.
  sel = client_->Selection("p1");
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_TRUE(client_->Held("p1")->GetAllIn());
  for (const auto& s : sel) EXPECT_EQ(s.ChannelID, s.PlatformChannelID == "c1" ? "b1" : "b2");

  // The two failures differ by side: ghost has a share row but no platform row, so the store
  // fails; p9 below has a platform row but was never started, so the client fails.
  auto ghost = core_->SetChannelWithCascade({"ghost", true});
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().Is(web::ErrStore));  // no stored platform
  // Written straight to the store, past Core, so that the client does not know it.
  Cascade unheld = Platform("p9");
  ASSERT_TRUE(store_->AddCascade(unheld));
  auto notHeld = core_->SetChannelWithCascade({"p9", true});
  ASSERT_FALSE(notHeld);
  EXPECT_TRUE(notHeld.error().Is(web::ErrDevice));
  Cascade row;
  ASSERT_TRUE(store_->GetCascade(row, "p9"));
  EXPECT_TRUE(row.AllShareChannels);  // the stored flag is already changed

  // The list of one platform shows a channel not shared with it under its bid.
  FindChannelsByCascadeInput q;
  q.CascadeID = "p9";
  auto page = core_->FindChannelsByCascade(q);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 2);
  ASSERT_EQ(page->first.size(), 2u);
  // c1 has rows for p1 and ghost, yet shows here with its bid and an empty CascadeID: only rows of
  // the platform asked for count as shares.
  EXPECT_EQ(page->first[0].CustomID, "b1");
  EXPECT_EQ(page->first[0].CascadeID, "");
}

TEST_P(CascadeCoreTest, CustomIDsReachTheClient) {
  Channel("c1", "d1", "b1");
  Channel("c2", "d1", "b2");
  auto p = Platform("p1");
  ASSERT_TRUE(core_->AddCascades(p));
  ASSERT_TRUE(core_->AddChannelByCascade({{"c1"}}, "p1"));

  for (const char* channel : {"c1", "c2"}) {  // shared already; not yet shared
    SCOPED_TRACE(channel);
    auto repeat = core_->EditCustomIDForChannel({"p1", channel, "34020000001320000001", false});
    ASSERT_TRUE(repeat);
    // Both channels end up with the same custom id and the answer is still false, because it
    // counts rows for the platform and channel pair and not uses of the custom id.
    EXPECT_FALSE(*repeat);
    // c2 had no share row before, so setting its custom id also shares it.
    EXPECT_TRUE(Has(client_->Selection("p1"), channel, true, "34020000001320000001"));
  }
  auto missing = core_->EditCustomIDForChannel({"p1", "nope", "34020000001320000001", false});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrStore));
}

TEST_P(CascadeCoreTest, PushDeleteAndDeviceRemoval) {
  Channel("c1", "d1", "b1");
  Channel("c2", "d2", "b2");
  for (const char* id : {"p1", "p2"}) {
    auto p = Platform(id);
    ASSERT_TRUE(core_->AddCascades(p));
    ASSERT_TRUE(core_->AddChannelByCascade({{"c1", "c2"}}, id));
  }

  // The platform is held but not online, and a push needs both; setting Online is all it takes for
  // the next push to succeed.
  auto offline = core_->PushChannelsWithCascade("p1");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(web::ErrDevice));
  EXPECT_EQ(offline.error().Message(), "推送通道失败");
  client_->Held("p1")->Online = true;
  EXPECT_TRUE(core_->PushChannelsWithCascade("p1"));

  // A deleted device's channels leave every platform, in the store and in the client.
  ASSERT_TRUE(core_->DelChannelByDeviceID("d1"));
  for (const char* id : {"p1", "p2"}) {
    // The row itself is gone, so the count answers with an error, while the client keeps its entry
    // switched off.
    EXPECT_FALSE(core_->CountCascadeWithChannels(id, "c1")) << id;
    EXPECT_TRUE(Has(client_->Selection(id), "c1", false)) << id;
    EXPECT_TRUE(Has(client_->Selection(id), "c2", true)) << id;
  }

  // The delete route: the platform, then its rows.
  ASSERT_TRUE(core_->DelCascadeNode("p1"));
  ASSERT_TRUE(core_->DelChannelByCascadeID("p1"));
  EXPECT_FALSE(client_->Held("p1"));
  std::vector<CascadeWithChannels> rows;
  ASSERT_TRUE(store_->FindAllChannels(rows));
  // Four rows were stored, two channels for each of two platforms. Removing d1 took both c1 rows
  // and deleting p1 took its c2 row, which leaves p2 with c2.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CascadeID, "p2");
  ASSERT_EQ(core_->FindCascades().size(), 1u);
}

TEST_P(CascadeCoreTest, StartUpLoadsPlatformsThenTheirShares) {
  Channel("c1", "d1", "b1");
  for (const char* id : {"p1", "p2", "p3"}) {
    auto p = Platform(id);
    p.AllShareChannels = std::string(id) == "p3";
    ASSERT_TRUE(store_->AddCascade(p));
  }
  std::vector<CascadeWithChannels> out;
  // The rows go straight into the store, as if left from an earlier run; ghost has a row but no
  // platform.
  for (const char* id : {"p1", "p2", "ghost"}) ASSERT_TRUE(store_->AddChannelByCascade({{"c1"}}, out, id));
  ASSERT_TRUE(store_->DelChannelByCascade({{"c1"}}, "p2"));
  client_->refuse.insert("p2");

  core_->InitCascade();
  // Must follow InitCascade, since shares can only be given to platforms the client already holds.
  // Platforms it does not hold are logged and do not fail the call.
  ASSERT_TRUE(core_->InitCascadeChannel());
  // The last platform added starts first, and the refusal of p2 does not keep p1 from starting.
  EXPECT_EQ(client_->started, (std::vector<std::string>{"p3", "p2", "p1"}));
  EXPECT_TRUE(Logged("加载级联级联列表失败，cascader.NewCascade(Cascade2cms(v)) err=refused"));
  EXPECT_TRUE(Logged("InitCascade total="));
  EXPECT_TRUE(Logged("AddChannelWithCascade err=级联不存在"));  // p2 and the ghost are not held
  EXPECT_TRUE(Has(client_->Selection("p1"), "c1", true, "b1"));
  // p3 has no share rows, so its share-all flag can only have come with the platform record.
  EXPECT_TRUE(client_->Held("p3")->GetAllIn());
  EXPECT_TRUE(Logged("初始化级联通道列表结束"));
}

}  // namespace
}  // namespace cascade::app
