// The selection core as its callers copy it, the connection pool, the device-to-service
// binding in the cache, and the store's plan count on both engines.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/core/lookupd/core.h"
#include "internal/core/lookupd/store/lookupddb/db.h"
#include "platform/expvar/expvar.h"
#include "tests/support/orm_fixture.h"

namespace lookupd {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<conf::VAZ> Entry(const std::string& id, std::int64_t port) {
  auto v = std::make_shared<conf::VAZ>();
  v->ServerID = id;
  v->LanIP = "127.0.0.1";
  v->HTTPPort = port;
  return v;
}

std::string PoolLenVar() {
  auto v = expvar::Get("grpc_pool_len");
  return v ? v->Text() : "<none>";
}

class FakeConn final : public ClientConn {
 public:
  explicit FakeConn(ConnState s) : s_(s) {}
  ConnState GetState() const override { return s_; }

 private:
  ConnState s_;
};

TEST(LookupdCore, CopiesShareOneBalancerOverThePublishedList) {
  LoadBalancer::List list{Entry("A", 1), Entry("B", 2), Entry("B", 3)};
  Core c1 = NewCore(nullptr, {}, data::NewMemoryKv(), list);
  Core c2 = c1;
  // One counter behind every copy: the picks continue each other's rotation.
  EXPECT_EQ(c1.BestVAZ()->HTTPPort, 2);
  EXPECT_EQ(c2.BestVAZ()->HTTPPort, 3);
  EXPECT_EQ(c1.BestVAZ()->ServerID, "A");
  EXPECT_EQ(c2.Balancer()->Count(), 3u);
  // The first of two entries with one id.
  EXPECT_EQ(c2.SMSIDToIP("B")->HTTPPort, 2);

  // The balancer keeps its own copy: an edit of the configured list counts once published; a
  // copy handed out before keeps its values.
  auto before = *c1.BestVAZ();
  ASSERT_EQ(before.ServerID, "B");
  list[1]->HTTPPort = 20;
  EXPECT_EQ(c2.FindVAZ(false).at(1)->HTTPPort, 2);
  c2.Publish(list);
  EXPECT_EQ(before.HTTPPort, 2);
  c1.BestVAZ();
  c1.BestVAZ();
  EXPECT_EQ(c2.BestVAZ()->HTTPPort, 20);
  EXPECT_EQ(c2.FindVAZ(false).at(1)->HTTPPort, 20);

  // The service lookups that have no service behind them.
  EXPECT_EQ(c1.CMSIDToIP("x").value(), "");
  auto services = c1.FindService("a", "b");
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->empty());
  try {
    c1.DistributeService("a", "b");
    ADD_FAILURE() << "DistributeService returned";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "待实现");
  }
}

// The configuration routes replace the list while plays and listings pick from it (the
// sanitizers see a reader of a freed or half-written list).
TEST(LookupdCore, PicksAndListingsStayWholeWhileTheListIsReplaced) {
  LoadBalancer::List one{Entry("A", 1)};
  LoadBalancer::List two{Entry("A", 1), Entry("B", 2)};
  one[0]->LanIP = two[0]->LanIP = two[1]->LanIP = "10.0.0.1";
  LoadBalancer lb(one, [](const conf::VAZ&) { return false; });
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop) {
        auto v = t % 2 ? lb.BestVAZ() : lb.SMSIDToIP("A");
        if (!v || v->LanIP != "10.0.0.1" || (v->ServerID != "A" && v->ServerID != "B")) ++bad;
        auto rows = lb.FindVAZ(false);
        if (rows.empty() || rows.size() > 2 || rows[0]->FLVURL != "http://10.0.0.1:1/flv/") ++bad;
      }
    });
  for (int i = 0; i < 2000; ++i) lb.Publish(i % 2 ? one : two);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Missing entries are left out of what is published.
  lb.Publish({nullptr, Entry("C", 3)});
  ASSERT_EQ(lb.Snapshot()->size(), 1u);
  EXPECT_EQ(lb.BestVAZ()->ServerID, "C");
}

TEST(LookupdPool, ConnectHandsOutLiveConnectionsAndRefreshesTheirExpiry) {
  auto clock = std::make_shared<conc::FakeClock>();
  const auto now = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count();
  };
  LoadBalancer::List list;
  LoadBalancer lb(list, [](const conf::VAZ&) { return false; }, clock);
  EXPECT_EQ(lb.Connect("none"), nullptr);

  struct Case {
    ConnState state;
    bool handed_out;
  };
  const Case cases[] = {{ConnState::kIdle, true},
                        {ConnState::kConnecting, true},
                        {ConnState::kReady, true},
                        {ConnState::kTransientFailure, false},
                        {ConnState::kShutdown, false}};
  for (const auto& c : cases) {
    const std::string id = "svc" + std::to_string(static_cast<int>(c.state));
    auto conn = std::make_shared<FakeConn>(c.state);
    lb.Put(id, conn);
    const auto put_at = now();
    clock->Advance(10min);
    auto got = lb.Connect(id);
    EXPECT_EQ(got, c.handed_out ? conn : nullptr) << id;
    // Handing out moves the expiry to an hour from now; a refused connection keeps its own.
    EXPECT_EQ(lb.ExpiredAt(id), (c.handed_out ? now() : put_at) + 3600) << id;
  }
  // A refused connection stays in the pool.
  EXPECT_EQ(lb.PoolLen(), 5u);
  EXPECT_EQ(lb.ExpiredAt("none"), std::nullopt);
}

TEST(LookupdPool, ProcessVariableCountsThePoolOfTheProgramsBalancer) {
  LoadBalancer::List list;
  Core core = NewCore(nullptr, {}, data::NewMemoryKv(), list);
  EXPECT_EQ(PoolLenVar(), "0");
  EXPECT_EQ(core.Connect("svc"), nullptr);
  core.Balancer()->Put("a", std::make_shared<FakeConn>(ConnState::kReady));
  core.Balancer()->Put("b", std::make_shared<FakeConn>(ConnState::kShutdown));
  EXPECT_EQ(PoolLenVar(), "2");
  // A later start-up's balancer takes the variable over.
  Core next = NewCore(nullptr, {}, data::NewMemoryKv(), list);
  EXPECT_EQ(PoolLenVar(), "0");
}

// A key-value store that refuses every write.
class RefusingKv final : public data::KvClient {
 public:
  data::KvResult<std::string> Get(const conc::Context&, const std::string&) override { return Fail(); }
  data::KvStatus Set(const conc::Context&, const std::string&, std::string, std::chrono::nanoseconds) override {
    return Fail();
  }
  data::KvResult<std::string> HGet(const conc::Context&, const std::string&, const std::string&) override {
    return Fail();
  }
  data::KvResult<std::map<std::string, std::string>> HGetAll(const conc::Context&, const std::string&) override {
    return Fail();
  }
  data::KvResult<std::int64_t> HSet(const conc::Context&, const std::string&, const data::FieldValues&) override {
    return Fail();
  }
  data::KvResult<std::int64_t> HDel(const conc::Context&, const std::string&, const std::vector<std::string>&) override {
    return Fail();
  }
  data::KvResult<std::int64_t> HIncrBy(const conc::Context&, const std::string&, const std::string&,
                                       std::int64_t) override {
    return Fail();
  }
  data::KvResult<std::string> XAdd(const conc::Context&, const std::string&, std::size_t,
                                   const data::FieldValues&) override {
    return Fail();
  }
  data::KvResult<std::int64_t> XLen(const conc::Context&, const std::string&) override { return Fail(); }

 private:
  static std::unexpected<data::KvError> Fail() { return std::unexpected(data::KvError{data::KvError::Code::kOther, "READONLY"}); }
};

TEST(LookupdCore, DeviceBindingLivesSixHoursAndFailuresAreWrapped) {
  auto clock = std::make_shared<conc::FakeClock>();
  auto kv = data::NewMemoryKv(clock);
  LoadBalancer::List list;
  Core core = NewCore(nullptr, {}, kv, list);
  ASSERT_TRUE(core.ChangeService("dev1", "ignored", "vaz-1"));
  ASSERT_TRUE(core.Save("dev2", "vaz-2"));
  EXPECT_EQ(*core.cache()->Get("devices:dev1:smsserver"), "vaz-1");
  EXPECT_EQ(*core.cache()->GetDeviceWithService("dev2"), "vaz-2");
  clock->Advance(6h - 1s);
  EXPECT_EQ(*core.cache()->GetDeviceWithService("dev1"), "vaz-1");
  clock->Advance(1s);
  EXPECT_EQ(*core.cache()->GetDeviceWithService("dev1"), "");

  Core refused = NewCore(nullptr, {}, std::make_shared<RefusingKv>(), list);
  auto changed = refused.ChangeService("dev1", "", "vaz-1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "READONLY");
  auto saved = refused.Save("dev1", "vaz-1");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(web::ErrStore));
  EXPECT_EQ(saved.error().Details(), std::vector<std::string>{"err[READONLY] := c.cache.SetDeviceWithService"});
}

class LookupdStoreTest : public testsupport::OrmTest {};
OMB_BOTH_ENGINES(LookupdStoreTest);

TEST_P(LookupdStoreTest, CountsThePlansOfARecordingServer) {
  lookupddb::DB store(db());
  // Without the gate's word nothing is created, and the count reports the database's error.
  ASSERT_TRUE(store.AutoMigrate(false));
  EXPECT_FALSE(*orm::HasTable(db(), "record_plans2"));
  EXPECT_FALSE(store.GetTAVRIKCount("t1"));

  ASSERT_TRUE(store.AutoMigrate(true));
  ASSERT_TRUE(store.AutoMigrate(true));  // a second start finds the table whole
  struct Plan {
    const char* channel;
    const char* tavrik;
  };
  for (const Plan& p : {Plan{"c1", "t1"}, Plan{"c2", "t1"}, Plan{"c3", "t2"}, Plan{"c4", ""}}) {
    lookupddb::RecordPlan2 r;
    r.channel_id = p.channel;
    r.tavrik_id = p.tavrik;
    ASSERT_TRUE(store.InsertOne(r)) << p.channel;
  }
  struct Case {
    const char* id;
    std::int64_t want;
  };
  for (const Case& c : {Case{"t1", 2}, Case{"t2", 1}, Case{"T1", 0}, Case{"t3", 0}, Case{"", 1}}) {
    auto n = store.GetTAVRIKCount(c.id);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want) << c.id;
  }
}

}  // namespace
}  // namespace lookupd
