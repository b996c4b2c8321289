// The alarm and dictionary routes over real stores of each engine: what each answers, the
// binding failures, the key-frame route's folder boundary and the public notification.
#include "lib/plugin/plugin/alarm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/finder/finder.h"
#include "lib/plugin/core/alarm/store/alarmdb/db.h"
#include "lib/plugin/core/dict/store/dictdb/db.h"
#include "lib/plugin/plugin/dict.h"
#include "platform/http/test/test_writer.h"
#include "tests/support/orm_fixture.h"

namespace plugin {
namespace {

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string keyHeader;
};

class AlarmRoutesTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto alarms = std::make_shared<alarmdb::DB>(db());
    ASSERT_TRUE(alarms->AutoMerge(true));
    files_ = finder::NewEngine((tmpdir() / "alarm").string(), std::chrono::hours(1));
    core_ = alarmcore::NewCore(alarms, slog::Logger(), files_, nullptr);
    auto dicts = std::make_shared<dictdb::DB>(db());
    ASSERT_TRUE(dicts->AutoMerge(true));
    dictdb::Seed(*dicts, slog::Logger());
    // Stands for the authentication middleware: no header, no entry.
    http::HandlerFunc auth = [](http::Context& c) {
      if (c.GetHeader("X-Auth").empty()) return c.AbortWithStatusJSON(401, nlohmann::json{{"msg", "身份验证失败"}});
      auto level = c.GetHeader("X-Level");  // an administrator unless said otherwise
      c.Set("level", std::int64_t(level.empty() ? 1 : std::stoll(std::string(level))));
      c.Set("uid", std::int64_t(1));
      c.Set("username", std::string("admin"));
    };
    auto api = std::make_shared<alaramAPI>(core_);
    r_.POST("/alarms/notify", [api](http::Context& c) { api->push(c); });
    RegisterAlarm(r_, core_, {auth});
    RegisterDict(r_, dict::Core(dicts, dicts, slog::Logger()), {auth});
  }
  void TearDown() override {
    if (core_) core_.Close(std::chrono::seconds(30));
    if (files_) files_->Close();
    OrmTest::TearDown();
  }
  Reply Do(std::string method, std::string target, std::string body = "", bool auth = true) {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    req.header.Set("Content-Type", "application/json");
    if (auth) req.header.Set("X-Auth", "1");
    http::test::RecordingWriter w;
    r_.ServeHTTP(req, w);
    return {w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body,
            std::string(w.header.Get("X-Content-Type"))};
  }

  alarmcore::Core core_;
  std::shared_ptr<finder::Engine> files_;
  http::Router r_;
};
OMB_BOTH_ENGINES(AlarmRoutesTest);

TEST_P(AlarmRoutesTest, NotificationsAreStoredAndListed) {
  auto empty = Do("POST", "/alarms/notify", "", false);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["details"], nlohmann::json::array({"正文不能为空"}));
  auto nosn = Do("POST", "/alarms/notify", R"({"channel_id":"c"})", false);
  EXPECT_EQ(nosn.status, 400);
  EXPECT_EQ(nosn.body["msg"], "设备编码不能为空");
  EXPECT_EQ(Do("POST", "/alarms/notify", R"({"sn":1})", false).status, 400);  // wrong type

  for (int i = 0; i < 12; ++i) {
    auto r = Do("POST", "/alarms/notify",
                nlohmann::json{{"sn", "dev" + std::to_string(i % 3)}, {"method", 5}, {"type", 6}, {"priority", 1}}.dump(),
                false);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["type"], "5-6");
    EXPECT_EQ(r.body["snapshots"], nlohmann::json::array());
    EXPECT_TRUE(r.body.contains("AlarmDescription"));
  }
  // The notifier's own pictures, video and log are kept and listed.
  auto paths = Do("POST", "/alarms/notify",
                  R"({"sn":"cam9","id":"p1","snap_paths":"a/1.jpg,b/2.jpg","video_path":"v/1.mp4","log_path":"l/1.txt"})",
                  false);
  ASSERT_EQ(paths.status, 200) << paths.raw;
  auto listed = Do("GET", "/alarms?device_id=cam9");
  ASSERT_EQ(listed.body["items"].size(), 1u) << listed.raw;
  for (const auto& a : {paths.body, listed.body["items"][0]}) {
    EXPECT_EQ(a["snapshots"], nlohmann::json::array({"a/1.jpg", "b/2.jpg"})) << a;
    EXPECT_EQ(a["video_path"], "v/1.mp4");
    EXPECT_EQ(a["log_path"], "l/1.txt");
  }
  auto list = Do("GET", "/alarms?size=0");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 13);
  EXPECT_EQ(list.body["items"].size(), 10u);
  auto none = Do("GET", "/alarms?device_id=nobody");
  EXPECT_EQ(none.body["items"], nlohmann::json::array());
  EXPECT_EQ(none.body["total"], 0);
  EXPECT_EQ(Do("GET", "/alarms?page=x").status, 400);
  EXPECT_EQ(Do("GET", "/alarms", "", false).status, 401);

  auto info = Do("GET", "/alarms/info");
  ASSERT_EQ(info.status, 200) << info.raw;
  EXPECT_EQ(info.body["Total"], 13);
  EXPECT_EQ(info.body["DeviceTop"].size(), 4u);
  EXPECT_EQ(info.body["DeviceTop"][0]["Count"], 4);
  EXPECT_EQ(Do("GET", "/alarms/info?top=1&start_at=1&end_at=4102444800").body["DeviceTop"].size(), 1u);
}

TEST_P(AlarmRoutesTest, KeyFramesAreServedFromTheAlarmFolderOnly) {
  // The alarm snapshots are JPEG pictures (start-of-image, then an APP0 marker); a raw H.264
  // key frame stays "keyframe".
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF", 10), raw("\x00\x00\x00\x01\x65\x88", 6);
  ASSERT_TRUE(files_->MkdirAll("snaps/20260101/dev/dev_ch").WriteFile("snaps/20260101/dev/dev_ch/a1.jpg.kf", jpeg));
  ASSERT_TRUE(files_->WriteFile("snaps/20260101/dev/dev_ch/a2.kf", raw));
  ASSERT_TRUE(finder::NewEngine((tmpdir() / "outside").string(), std::chrono::hours(1))->WriteFile("secret", "s"));
  struct Case {
    const char* path;
    const std::string& bytes;
    const char* type;
  };
  for (const Case& c : {Case{"/alarm/snaps/20260101/dev/dev_ch/a1.jpg.kf?w=1&img=true", jpeg, "image/jpeg"},
                        Case{"/alarm/snaps/20260101/dev/dev_ch/a2.kf", raw, "keyframe"}}) {
    auto ok = Do("GET", c.path, "", false);
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body["type"], c.type) << c.path;
    EXPECT_EQ(ok.keyHeader, c.type) << c.path;
    EXPECT_EQ(ok.body["img"], jsonx::Base64Encode(c.bytes, false, true));
    EXPECT_GT(ok.body["created_at"].get<int64_t>(), 0);
  }
  EXPECT_EQ(Do("GET", "/alarm/snaps/x/../20260101/dev/dev_ch/a1.jpg.kf", "", false).status, 200);  // stays inside
  // A link planted in the folder is not followed out of it.
  std::filesystem::create_symlink(tmpdir() / "outside" / "secret", std::filesystem::path(files_->Prefix()) / "snaps" / "planted.kf");
  auto planted = Do("GET", "/alarm/snaps/planted.kf", "", false);
  EXPECT_EQ(planted.status, 400) << planted.raw;
  for (const char* bad : {"/alarm/snaps/none.jpg.kf", "/alarm/../outside/secret", "/alarm/snaps/../../outside/secret",
                          "/alarm/%2e%2e/outside/secret", "/alarm/", "/alarm/snaps/x.jpg.kf?w=abc"}) {
    auto r = Do("GET", bad, "", false);
    EXPECT_EQ(r.status, 400) << bad << " " << r.raw;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << bad;
  }
}

TEST_P(AlarmRoutesTest, PlansAndTheirChannels) {
  EXPECT_EQ(Do("POST", "/alarms/plans", "{}", false).status, 401);
  // A new plan is in force unless the body says otherwise, with or without a body.
  for (const char* body : {"{}", R"({"name":"any"})", ""}) {
    auto fresh = Do("POST", "/alarms/plans", body);
    ASSERT_EQ(fresh.status, 200) << body << " " << fresh.raw;
    EXPECT_EQ(fresh.body["enabled"], true) << body;
    EXPECT_EQ(Do("DELETE", "/alarms/plans/" + fresh.body["id"].get<std::string>()).status, 200);
  }
  auto p = Do("POST", "/alarms/plans", R"({"name":"gate","snap_interval":30,"enable":false})");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["enabled"], false);
  const std::string id = p.body["id"];
  EXPECT_EQ(Do("POST", "/alarms/plans", R"({"name":1})").status, 400);

  auto edited = Do("PUT", "/alarms/plans/" + id, R"({"id":"other","name":"door","enabled":true})");
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["id"], id);
  EXPECT_EQ(edited.body["name"], "door");
  EXPECT_EQ(edited.body["snap_interval"], 0);
  EXPECT_EQ(Do("PUT", "/alarms/plans/nope", "{}").body["reason"], "ErrStore");

  EXPECT_EQ(Do("GET", "/alarms/plans/" + id + "/channels").body, nlohmann::json::array());
  auto set = Do("PUT", "/alarms/plans/" + id + "/channels", R"({"channel_ids":["d_1","d_2"]})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body, (nlohmann::json{{"result", "ok"}}));
  auto bound = Do("GET", "/alarms/plans/" + id + "/channels").body;
  std::sort(bound.begin(), bound.end());
  EXPECT_EQ(bound, nlohmann::json::array({"d_1", "d_2"}));
  EXPECT_EQ(Do("PUT", "/alarms/plans/nope/channels", R"({"channel_ids":["a"]})").body["msg"], "报警预案不存在");
  EXPECT_EQ(Do("PUT", "/alarms/plans/" + id + "/channels", "{}").body["details"],
            nlohmann::json::array({"channelIDs is empty"}));

  auto list = Do("GET", "/alarms/plans?page=1&size=5");
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["items"][0]["id"], id);
  auto del = Do("DELETE", "/alarms/plans/" + id);
  EXPECT_EQ(del.body["id"], id);
  EXPECT_EQ(Do("GET", "/alarms/plans/" + id + "/channels").body, nlohmann::json::array());
  auto gone = Do("DELETE", "/alarms/plans/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["id"], "");
  EXPECT_EQ(Do("GET", "/alarms/plans").body["items"], nlohmann::json::array());
}

// Alarm plans and dictionaries are shared settings: level 3 reads them and changes none.
TEST_P(AlarmRoutesTest, OrdinaryUsersReadPlansAndDictionariesAndChangeNone) {
  auto as3 = [&](std::string method, std::string target, std::string body = "{}") {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-Auth", "1");
    req.header.Set("X-Level", "3");
    http::test::RecordingWriter w;
    r_.ServeHTTP(req, w);
    return std::pair{w.Status(), nlohmann::json::parse(w.body, nullptr, false)};
  };
  for (const char* read : {"/alarms/plans", "/dicts/types", "/dicts/datas?code=alarm_level"})
    EXPECT_EQ(as3("GET", read, "").first, 200) << read;
  const std::pair<const char*, const char*> writes[] = {
      {"POST", "/alarms/plans"}, {"PUT", "/alarms/plans/1"}, {"DELETE", "/alarms/plans/1"},
      {"PUT", "/alarms/plans/1/channels"}, {"POST", "/dicts/types"}, {"PUT", "/dicts/types/alarm_level"},
      {"DELETE", "/dicts/types/alarm_level"}, {"POST", "/dicts/datas"}, {"PUT", "/dicts/datas/1"},
      {"DELETE", "/dicts/datas/1"}};
  for (const auto& [method, target] : writes) {
    auto [status, body] = as3(method, target);
    EXPECT_EQ(status, 400) << method << " " << target;
    EXPECT_EQ(body.value("msg", ""), "权限不足") << method << " " << target;
  }
  EXPECT_EQ(Do("GET", "/dicts/datas?code=alarm_level").body["total"], 5);
}

TEST_P(AlarmRoutesTest, DictionaryRoutes) {
  EXPECT_EQ(Do("GET", "/dicts/types", "", false).status, 401);
  auto types = Do("GET", "/dicts/types?size=2");
  ASSERT_EQ(types.status, 200) << types.raw;
  EXPECT_EQ(types.body["items"].size(), 2u);
  EXPECT_EQ(types.body["total"], 7);
  auto levels = Do("GET", "/dicts/datas?code=alarm_level");
  EXPECT_EQ(levels.body["total"], 5);
  EXPECT_EQ(levels.body["items"][4]["label"], "四级警情");
  auto flagged = Do("GET", "/dicts/datas?code=device_type&flag=none");
  EXPECT_EQ(flagged.body["items"], nlohmann::json::array());
  EXPECT_EQ(flagged.body["total"], 4);

  EXPECT_EQ(Do("POST", "/dicts/types", R"({"code":"road","name":"道路"})").body["id"], "road");
  EXPECT_EQ(Do("PUT", "/dicts/types/road", R"({"name":"路"})").body, (nlohmann::json{{"id", "road"}}));
  EXPECT_EQ(Do("PUT", "/dicts/types/alarm_level", R"({"name":"x"})").body["reason"], "ErrUsedLogic");
  auto row = Do("POST", "/dicts/datas", R"({"code":"road","label":"a","value":" 1 ","enabled":false,"flag":"f"})");
  ASSERT_EQ(row.status, 200) << row.raw;
  EXPECT_EQ(row.body["id"], "road_1");
  EXPECT_EQ(row.body["enabled"], false);
  EXPECT_EQ(Do("POST", "/dicts/datas", R"({"code":"road","label":"a","value":"1"})").body["reason"],
            "ErrAccountDisabled");
  auto edited = Do("PUT", "/dicts/datas/road_1", R"({"code":"road","label":"b","value":"2","enabled":true})");
  EXPECT_EQ(edited.body["id"], "road_1");
  EXPECT_EQ(edited.body["value"], "2");
  EXPECT_EQ(Do("DELETE", "/dicts/datas/road_1").body, (nlohmann::json{{"id", "road_1"}}));
  EXPECT_EQ(Do("DELETE", "/dicts/datas/road_1").body["msg"], "字典不存在");
  EXPECT_EQ(Do("DELETE", "/dicts/types/road").body, (nlohmann::json{{"id", "road"}}));
  EXPECT_EQ(Do("POST", "/dicts/types", "{bad").body["reason"], "ErrBadRequest");
}

}  // namespace
}  // namespace plugin
