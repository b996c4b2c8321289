// The recorder and GET /logs over a real database of each engine: concurrent requests all
// land, filters and paging, what an entry holds, and what never reaches it.
#include "lib/plugin/plugin/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lib/pkg/web/middleware.h"
#include "lib/plugin/core/log/store/logdb/db.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/orm_fixture.h"

namespace plugin {
namespace {

using http::test::MakeRequest;

// What the authentication step leaves in the request.
http::HandlerFunc FakeAuth() {
  return [](http::Context& c) {
    if (auto u = c.GetHeader("X-User"); !u.empty()) {
      c.Set("uid", std::int64_t{7});
      c.Set("username", std::string(u));
      c.Set("level", 3);
    }
  };
}

class LogRouteTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<logdb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    core_ = oplog::NewCore(store_, {}, std::chrono::hours(1));
    Log api(core_);
    r_.Use(FakeAuth());
    r_.GET("/ok/*rest", api.RecordLog("查看"), [](http::Context& c) { c.String(200, "ok"); });
    // A gate behind the recorder refuses, one in front refuses before it.
    r_.PUT("/behind", api.RecordLog("修改"), web::AuthLevel(1), [](http::Context& c) { c.String(200, "ok"); });
    r_.PUT("/before", web::AuthLevel(1), api.RecordLog("修改"), [](http::Context& c) { c.String(200, "ok"); });
    r_.GET("/boom", api.RecordLog("炸"), [](http::Context&) -> void { throw std::runtime_error("boom"); });
    RegisterLog(r_, core_);
  }
  void TearDown() override {
    core_.Close(std::chrono::seconds(30));
    OrmTest::TearDown();
  }
  http::test::RecordingWriter Serve(std::string method, std::string target, std::string user = "") {
    auto req = MakeRequest(std::move(method), std::move(target));
    if (!user.empty()) req.header.Set("X-User", user);
    http::test::RecordingWriter w;
    r_.ServeHTTP(req, w);
    return w;
  }
  nlohmann::json List(const std::string& query) {
    auto w = Serve("GET", "/logs" + query);
    EXPECT_EQ(w.Status(), 200) << w.body;
    return nlohmann::json::parse(w.body, nullptr, false);
  }
  // Stores everything still queued or batched, then restarts the writer.
  void Flush() {
    ASSERT_TRUE(core_.Close(std::chrono::seconds(30)));
    core_ = oplog::NewCore(store_, {}, std::chrono::hours(1));
  }
  std::shared_ptr<logdb::DB> store_;
  oplog::Core core_;
  http::Router r_;
};
OMB_BOTH_ENGINES(LogRouteTest);

TEST_P(LogRouteTest, ConcurrentRequestsAllLand) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Serve("GET", "/ok/" + std::to_string(t) + "/" + std::to_string(i), "u" + std::to_string(t));
    });
  for (auto& t : ts) t.join();
  Flush();
  auto page = List("?size=10000");
  ASSERT_EQ(page["total"], kThreads * kEach);
  std::set<std::string> paths;
  for (const auto& e : page["items"]) paths.insert(e["misc"]["path"].get<std::string>());
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
  const auto& e = page["items"][0];
  EXPECT_EQ(e["type"], "operate");
  EXPECT_EQ(e["target_name"], "");
  EXPECT_EQ(e["target_id"], 7);
  EXPECT_EQ(e["remark"], "查看");
  EXPECT_EQ(e["misc"]["method"], "GET");
  EXPECT_TRUE(e.contains("created_at") && e.contains("updated_at") && e.contains("id"));
}

TEST_P(LogRouteTest, GatesAnonymousCallsAndFailures) {
  Serve("PUT", "/behind", "admin");  // level 3 is refused behind the recorder: still recorded
  Serve("PUT", "/before", "admin");  // refused in front: nothing
  Serve("GET", "/ok/anon");          // no user
  EXPECT_THROW(Serve("GET", "/boom", "admin"), std::runtime_error);
  Flush();
  auto page = List("");
  ASSERT_EQ(page["total"], 2) << page.dump();
  EXPECT_EQ(page["items"][0]["misc"]["path"], "/ok/anon");
  EXPECT_EQ(page["items"][0]["target_id"], 0);
  EXPECT_EQ(page["items"][0]["username"], "");
  EXPECT_EQ(page["items"][1]["misc"]["path"], "/behind");
  EXPECT_EQ(page["items"][1]["username"], "admin");
  EXPECT_EQ(page["items"][1]["misc"]["method"], "PUT");
}

TEST_P(LogRouteTest, SecretsNeverReachTheEntryAndFieldsAreBounded) {
  Serve("GET", "/ok/a?vaz_secret=s3cr3t&x=1&token=abc&vaz%5Fsecret=zz&PassWord=p", "u");
  Serve("GET", "/ok/" + std::string(5000, 'a') + "?q=1", std::string(1000, 'n'));
  Flush();
  auto page = List("");
  ASSERT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"][1]["misc"]["path"], "/ok/a?vaz_secret=&x=1&token=&vaz%5Fsecret=&PassWord=");
  EXPECT_EQ(page["items"][0]["misc"]["path"].get<std::string>().size(), kMaxLogPath);
  EXPECT_EQ(page["items"][0]["username"].get<std::string>().size(), kMaxLogUsername);
  EXPECT_EQ(page.dump().find("s3cr3t"), std::string::npos);
}

TEST_P(LogRouteTest, FiltersAndPaging) {
  auto now = orm::Now().Unix();
  std::vector<std::shared_ptr<oplog::Log>> rows;
  for (int i = 0; i < 25; ++i) {
    auto e = std::make_shared<oplog::Log>();
    e->Username = i % 2 ? "alice" : "bob";
    e->Remark = i < 5 ? "删除 100%_设备" : "查看";
    e->Misc.Path = "/p/" + std::to_string(i);
    rows.push_back(e);
  }
  ASSERT_TRUE(store_->Create(rows));
  // One old entry, outside the default 15 days.
  ASSERT_TRUE(orm::Raw(db(), "INSERT INTO logs (created_at, updated_at, username, remark, misc) VALUES (?, ?, ?, ?, ?)",
                       orm::Time::Unix(now - 20 * 24 * 3600), orm::Time::Unix(now - 20 * 24 * 3600),
                       std::string("old"), std::string("查看"), std::string("{}")));

  struct Case {
    std::string query;
    int total;
    std::size_t items;
  } cases[] = {
      {"", 25, 10},
      {"?size=1", 25, 10},
      {"?size=0&page=3", 25, 5},
      {"?size=5&page=2", 25, 5},
      {"?size=50000", 25, 25},
      {"?username=%20alice%20", 12, 10},
      {"?username=ali", 0, 0},
      {"?remark=100%25", 5, 5},
      {"?remark=%25", 25, 10},  // "%" and "_" are wildcards of the pattern
      {"?remark=_", 25, 10},
      {"?start_at=-1", 26, 10},
      {"?start_at=-1&username=old", 1, 1},
      {"?end_at=" + std::to_string(now - 24 * 3600), 0, 0},
      // Bounds at the ends of the integer range.
      {"?end_at=9223372036854775807", 25, 10},
      {"?start_at=9223372036854775807", 0, 0},
      {"?start_at=-9223372036854775808&end_at=9223372036854775807", 26, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = List(c.query);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["items"].size(), c.items);
  }
  // Newest first whatever the sort key; pages follow each other.
  auto first = List("?size=5&sort=created_at"), second = List("?size=5&page=2");
  EXPECT_EQ(first["items"][0]["misc"]["path"], "/p/24");
  EXPECT_EQ(second["items"][0]["misc"]["path"], "/p/19");

  auto bad = Serve("GET", "/logs?page=x");
  EXPECT_EQ(bad.Status(), 400);
  auto body = nlohmann::json::parse(bad.body);
  EXPECT_EQ(body["reason"], "ErrBadRequest");
}

TEST_P(LogRouteTest, ClearDropsOldEntries) {
  auto now = orm::Now().Unix();
  for (std::int64_t age : {int64_t{3600}, int64_t{40 * 24 * 3600}})
    ASSERT_TRUE(orm::Raw(db(), "INSERT INTO logs (created_at, updated_at, remark, misc) VALUES (?, ?, ?, ?)",
                         orm::Time::Unix(now - age), orm::Time::Unix(now - age), std::to_string(age), std::string("{}")));
  ASSERT_TRUE(store_->Clear(std::chrono::hours(24 * 30)));
  auto page = List("?start_at=-1");
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["remark"], "3600");
}

}  // namespace
}  // namespace plugin
