// The recording-plan routes through the router, over the real record core and store.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/pkg/logger/capture.h"
#include "lib/recording/core/record/store/recorddb/db.h"
#include "lib/recording/recordapi/recordapi.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/orm_fixture.h"

namespace recordapi {
namespace {

namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

// Keeps the remark of every request the recorder saw, after the handler answered.
class FakeLog final : public Loger {
 public:
  http::HandlerFunc RecordLog(std::string remark) const override {
    return [this, remark](http::Context& c) {
      c.Next();
      std::lock_guard lk(mu);
      remarks.push_back(remark + " " + std::to_string(c.Writer().Status()));
    };
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> remarks;
};

class RecordAPITest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_shared<recorddb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    ASSERT_TRUE(orm::Raw(db(),
                         "CREATE TABLE channels (id TEXT PRIMARY KEY, device_id TEXT NOT NULL DEFAULT '', bid TEXT NOT "
                         "NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT '', ip TEXT "
                         "NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0, remark TEXT NOT NULL DEFAULT '', "
                         "username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', child_count INTEGER "
                         "NOT NULL DEFAULT 0, status BOOLEAN NOT NULL DEFAULT FALSE)"));
    prev_ = slog::Default();
    slog::SetDefault(slog::Logger(std::make_shared<slog::CaptureHandler>()));
    dir_ = tmpdir() / "record";
    core_ = record::NewCore(store_, {}, record::CoreOptions{.RecordDir = dir_});
    // Stands for the authentication: the level from X-Test-Level, an administrator without it.
    http::HandlersChain auth{[](http::Context& c) {
      if (c.GetHeader("X-Test-Uid").empty()) return c.AbortWithStatusJSON(401, nlohmann::json{{"msg", "身份验证失败"}});
      c.Set("uid", std::int64_t(std::stoll(std::string(c.GetHeader("X-Test-Uid")))));
      auto level = c.GetHeader("X-Test-Level");
      c.Set("level", std::int64_t(level.empty() ? 1 : std::stoll(std::string(level))));
    }};
    RegisterPlans(router_, core_, log_, auth);
  }
  void TearDown() override {
    if (!IsSkipped()) slog::SetDefault(prev_);
    OrmTest::TearDown();
  }
  Reply Do(std::string method, std::string target, std::string body = {}, bool signedIn = true) {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    if (signedIn) req.header.Add("X-Test-Uid", "1");
    http::test::RecordingWriter w;
    router_.ServeHTTP(req, w);
    return Reply{w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body};
  }
  static std::string Plans(char c, std::size_t n = record::kWeekHours) { return std::string(n, c); }
  void AddChannel(const std::string& id, const std::string& device, const std::string& bid) {
    ASSERT_TRUE(orm::Raw(db(), "INSERT INTO channels (id, device_id, bid, name, password) VALUES (?, ?, ?, 'cam', 'pw')",
                         id, device, bid));
  }
  std::vector<std::string> Remarks() {
    std::lock_guard lk(log_->mu);
    return log_->remarks;
  }

  std::shared_ptr<recorddb::DB> store_;
  record::Core core_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  http::Router router_;
  fs::path dir_;
  slog::Logger prev_;
};
OMB_BOTH_ENGINES(RecordAPITest);

TEST_P(RecordAPITest, SavingTemplatesAnswersWhatWasStored) {
  Reply made = Do("POST", "/records/plans", nlohmann::json{{"name", "夜间"}, {"plans", Plans('0')}}.dump());
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["id"], 4);
  EXPECT_EQ(made.body["storage_days"], 7);
  EXPECT_EQ(made.body["enabled"], false);  // sent disabled (absent), stored disabled
  EXPECT_FALSE(made.body["created_at"].get<std::string>().empty());

  Reply thirty =
      Do("POST", "/records/plans", nlohmann::json{{"name", "月"}, {"plans", Plans('1')}, {"days", 30}, {"enabled", true}}.dump());
  ASSERT_EQ(thirty.status, 200) << thirty.raw;
  EXPECT_EQ(thirty.body["storage_days"], 30);

  // Rewriting an existing template keeps its creation time.
  Reply full = Do("GET", "/records/plans?fields=Full");
  ASSERT_EQ(full.status, 200) << full.raw;
  nlohmann::json one = full.body["items"].back();
  ASSERT_EQ(one["id"], 1);
  Reply edited = Do("POST", "/records/plans",
                    nlohmann::json{{"id", 1}, {"name", "全天"}, {"plans", Plans('1')}, {"enabled", true}}.dump());
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["created_at"], one["created_at"]);
  EXPECT_EQ(edited.body["name"], "全天");

  struct Case {
    std::string body;
    std::string detail;
  } refused[] = {
      {nlohmann::json{{"plans", Plans('1')}}.dump(),
       "Key: 'CreateRecordPlanInput.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {nlohmann::json{{"name", "x"}}.dump(),
       "Key: 'CreateRecordPlanInput.Plans' Error:Field validation for 'Plans' failed on the 'required' tag"},
      {nlohmann::json{{"name", "x"}, {"plans", Plans('1', 100)}}.dump(), "计划长度不规范"},
      {"", "计划长度不规范"},
      {nlohmann::json{{"name", "x"}, {"plans", Plans('a')}}.dump(), "计划内容不规范，只能由 0 和 1 组成"},
      {R"({"name": 5})", "正文包含不正确的格式类型 \"name\""},
  };
  for (const auto& tc : refused) {
    Reply r = Do("POST", "/records/plans", tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << tc.body;
    EXPECT_EQ(r.body["details"], nlohmann::json::array({tc.detail})) << r.raw;
  }
  // One entry per request, refused ones included.
  auto remarks = Remarks();
  EXPECT_EQ(remarks.size(), 3u + std::size(refused));
  EXPECT_EQ(remarks.front(), "编辑录像计划 200");
  EXPECT_EQ(remarks.back(), "编辑录像计划 400");
}

// Plans are shared settings: an ordinary user (level 3) reads them and changes none.
TEST_P(RecordAPITest, OrdinaryUsersReadPlansAndChangeNone) {
  auto as3 = [&](std::string method, std::string target, std::string body = {}) {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    req.header.Add("X-Test-Uid", "7");
    req.header.Add("X-Test-Level", "3");
    http::test::RecordingWriter w;
    router_.ServeHTTP(req, w);
    return std::pair{w.Status(), nlohmann::json::parse(w.body, nullptr, false)};
  };
  EXPECT_EQ(as3("GET", "/records/plans").first, 200);
  EXPECT_EQ(as3("GET", "/records/plans/1/channels").first, 200);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {{"DELETE", "/records/plans/1", ""},
               {"POST", "/records/plans", R"({"name":"x","plans":"1"})"},
               {"POST", "/records/plans/1/channels", R"({"channel_ids":["c1"]})"},
               {"DELETE", "/records/plans/1/channels", R"({"channel_ids":["c1"]})"}};
  for (const auto& tc : cases) {
    auto [status, body] = as3(tc.method, tc.target, tc.body);
    EXPECT_EQ(status, 400) << tc.method << " " << tc.target;
    EXPECT_EQ(body.value("msg", ""), "权限不足") << tc.method << " " << tc.target;
  }
  EXPECT_EQ(Do("GET", "/records/plans").body["total"], 3);  // "每天" and the others stay
  EXPECT_EQ(core_.Plan->PlanOf("c1"), 0);
}

TEST_P(RecordAPITest, TemplateListsAndDeletes) {
  Reply base = Do("GET", "/records/plans");
  ASSERT_EQ(base.status, 200) << base.raw;
  EXPECT_EQ(base.body["total"], 3);
  EXPECT_EQ(base.body["items"][0], (nlohmann::json{{"id", "3"}, {"name", "双休日"}}));
  Reply named = Do("GET", "/records/plans?name=%E5%B7%A5%E4%BD%9C&fields=FULL&sort=-name");
  ASSERT_EQ(named.status, 200) << named.raw;
  EXPECT_EQ(named.body["total"], 1);
  EXPECT_EQ(named.body["items"][0]["plans"], std::string(120, '1') + std::string(48, '0'));
  Reply none = Do("GET", "/records/plans?name=zzz");
  EXPECT_EQ(none.raw, R"({"total":0,"items":[]})");

  for (const char* bad : {"abc", "0", "1x"}) {
    Reply r = Do("DELETE", std::string("/records/plans/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["details"], nlohmann::json::array({"planID 不正确"})) << bad;
  }
  ASSERT_EQ(Do("POST", "/records/plans/2/channels", R"({"channel_ids":["c1"]})").status, 200);
  EXPECT_TRUE(core_.Plan->PlanOf("c1") == 2);
  Reply deleted = Do("DELETE", "/records/plans/2");
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["name"], "工作日");
  EXPECT_EQ(core_.Plan->PlanOf("c1"), 0);
  EXPECT_EQ(Remarks().back(), "删除录像计划 200");
}

TEST_P(RecordAPITest, BindingRoutes) {
  AddChannel("c1", "d1", "k1");
  Reply bound = Do("POST", "/records/plans/3/channels", R"({"channel_ids":["c1"]})");
  ASSERT_EQ(bound.status, 200) << bound.raw;
  EXPECT_EQ(bound.raw, R"({"channel_ids":["c1"]})");
  Reply listed = Do("GET", "/records/plans/3/channels");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["total"], 1);
  EXPECT_EQ(listed.body["items"][0]["channel_id"], "c1");
  EXPECT_EQ(listed.body["items"][0]["plan_id"], 3);
  EXPECT_EQ(listed.body["items"][0]["is_dir"], false);
  EXPECT_EQ(Do("GET", "/records/plans/2/channels").raw, R"({"total":0,"items":[]})");

  Reply missing = Do("POST", "/records/plans/99/channels", R"({"channel_ids":["c1"]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["msg"], "录像计划不存在");
  Reply empty = Do("POST", "/records/plans/1/channels", R"({"channel_ids":[]})");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.raw, R"({"channel_ids":[]})");

  // The path id is not read: the channel loses its binding to template 3.
  Reply unbound = Do("DELETE", "/records/plans/1/channels", R"({"channel_ids":["c1"]})");
  ASSERT_EQ(unbound.status, 200) << unbound.raw;
  EXPECT_EQ(*store_->CountPlanWithChannel("c1"), 0);
  EXPECT_EQ(core_.Plan->PlanOf("c1"), 0);
}

TEST_P(RecordAPITest, RecordedChannelRoutes) {
  AddChannel("c1", "d1", "k1");
  EXPECT_EQ(Do("GET", "/records/channels").raw, R"({"total":0,"items":[]})");
  fs::create_directories(dir_ / "d1_k1" / "day");
  Reply listed = Do("GET", "/records/channels?page=1&size=10");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["total"], 1);
  EXPECT_EQ(listed.body["items"][0]["id"], "c1");
  EXPECT_EQ(listed.raw.find("pw"), std::string::npos);

  Reply dotted = Do("DELETE", "/records/channels", R"({"device_id":"..","channel_id":"k1"})");
  EXPECT_EQ(dotted.status, 400);
  EXPECT_EQ(dotted.body["msg"], "ID不能包含特殊字符");
  Reply removed = Do("DELETE", "/records/channels", R"({"device_id":"d1","channel_id":"k1"})");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body, (nlohmann::json{{"device_id", "d1"}, {"channel_id", "k1"}}));
  EXPECT_FALSE(fs::exists(dir_ / "d1_k1"));
}

TEST_P(RecordAPITest, FixedAnswersAndAuthentication) {
  EXPECT_EQ(Do("GET", "/storages").raw, R"({"items":[],"total":0})");
  EXPECT_EQ(Do("GET", "/strategies").raw, "{}");
  struct Case {
    const char* method;
    const char* target;
  } routes[] = {{"POST", "/records/plans"},          {"DELETE", "/records/plans/1"},     {"GET", "/records/plans"},
                {"POST", "/records/plans/1/channels"}, {"GET", "/records/plans/1/channels"}, {"GET", "/records/channels"},
                {"DELETE", "/records/channels"},     {"GET", "/storages"},               {"GET", "/strategies"}};
  for (const auto& tc : routes) EXPECT_EQ(Do(tc.method, tc.target, "", false).status, 401) << tc.target;
  EXPECT_TRUE(Remarks().empty());  // refused before the recorder
}

}  // namespace
}  // namespace recordapi
