// The /cascades routes over the device API, the real cascade core and store (both engines)
// and an in-memory cascade client: who may call them, what they answer, and that a superior's
// password is never shown.
#include "internal/core/cascade/cascade_testing.h"
#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using testing::Reply;
using testing::Who;

class CascadeRoutesTest : public testing::DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = std::make_shared<cascadedb::DB>(db());
    ASSERT_TRUE(store->AutoMigrate(true));
    uc_.Cascade = std::make_shared<cascade::app::Core>(store, slog::Logger());
    uc_.Cascade->GB28181 = client_;
  }
  Reply Add(nlohmann::json body) { return Do("POST", "/cascades", body.dump()); }
  std::string StoredPassword(const std::string& id) {
    auto r = orm::Raw(db(), "SELECT password FROM cascades WHERE server_id = ?", id);
    EXPECT_TRUE(r && !r->rows.empty());
    return r && !r->rows.empty() ? *r->rows[0][0].get<std::string>() : std::string();
  }
  static nlohmann::json Body(const std::string& id) {
    return {{"server_id", id}, {"name", "上级"}, {"server_ip", "127.0.0.1"}, {"server_port", "15070"},
            {"password", "superior-secret"}, {"transport", "udp"}, {"enabled", true}, {"directory_size", 20}};
  }

  std::shared_ptr<cascade::app::testing::FakeClient> client_ = std::make_shared<cascade::app::testing::FakeClient>();
};
OMB_BOTH_ENGINES(CascadeRoutesTest);

TEST_P(CascadeRoutesTest, OrdinaryUsersAreRefusedOnEveryRoute) {
  ASSERT_EQ(Add(Body("p1")).status, 200);
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/cascades"},          {"POST", "/cascades"},           {"PUT", "/cascades/p1"},
               {"DELETE", "/cascades/p1"},    {"GET", "/cascades/p1/channels"}, {"POST", "/cascades/p1/channels"},
               {"DELETE", "/cascades/p1/channels"}, {"POST", "/cascades/p1/push"}, {"POST", "/cascades/p1/all"},
               {"PUT", "/cascades/p1/customid"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    Reply r = Do(tc.method, tc.target, Body("p2").dump(), Who{.uid = 9, .level = 3, .username = "viewer"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["msg"], "权限不足");
  }
  EXPECT_TRUE(client_->Held("p1"));
  EXPECT_FALSE(client_->Held("p2"));
  EXPECT_EQ(Do("GET", "/cascades", "", Who{.level = 2}).status, 200);
}

TEST_P(CascadeRoutesTest, PlatformsAreAddedListedEditedAndDeletedWithPasswordsMasked) {
  EXPECT_EQ(Do("GET", "/cascades").raw, R"({"items":[]})");

  Reply added = Add(Body(" p1 "));
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.body["server_id"], "p1");
  EXPECT_EQ(added.body["username"], bc_.Sip.ID);  // none given: the server's own GB28181 id
  EXPECT_EQ(added.body["password"], "******");
  EXPECT_EQ(StoredPassword("p1"), "superior-secret");
  EXPECT_EQ(client_->Held("p1")->Password, "superior-secret");

  struct Refusal {
    nlohmann::json body;
    const char* msg;
  } refusals[] = {{Body("p1"), "上级平台已存在，禁止重复添加"}, {Body("  "), "级联ID不能为空"}};
  for (const auto& tc : refusals) {
    Reply r = Add(tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["msg"], tc.msg) << r.raw;
  }

  Reply list = Do("GET", "/cascades");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["password"], "******");
  EXPECT_EQ(list.body["items"][0]["transport"], "UDP");
  EXPECT_EQ(list.raw.find("superior-secret"), std::string::npos);

  // The masked form sent back keeps the password; a body without one stores none.
  auto edit = Body("p1");
  edit["password"] = "******";
  edit["name"] = "改名";
  Reply kept = Do("PUT", "/cascades/p1", edit.dump());
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.body["password"], "******");
  EXPECT_EQ(StoredPassword("p1"), "superior-secret");
  edit.erase("password");
  ASSERT_EQ(Do("PUT", "/cascades/p1", edit.dump()).status, 200);
  EXPECT_EQ(StoredPassword("p1"), "");
  EXPECT_EQ(Do("GET", "/cascades").body["items"][0]["password"], "");
  Reply none = Do("PUT", "/cascades/zz", edit.dump());
  EXPECT_EQ(none.body["reason"], "ErrNotFound");

  EXPECT_EQ(Do("DELETE", "/cascades/%20%20").body["msg"], "级联ID不能为空");
  Reply gone = Do("DELETE", "/cascades/p1");
  EXPECT_EQ(gone.body, (nlohmann::json{{"cascade_id", "p1"}}));
  EXPECT_EQ(Do("GET", "/cascades").raw, R"({"items":[]})");
  EXPECT_EQ(client_->deleted, std::vector<std::string>{"p1"});
}

TEST_P(CascadeRoutesTest, ChannelsAreListedSharedWithdrawnAndRenamed) {
  ASSERT_EQ(Add(Body("p1")).status, 200);
  auto dev = PutDevice("34020000001110000001", "GB28181");
  auto ch = PutChannel(dev, "34020000001310000001");
  auto ch2 = PutChannel(dev, "34020000001310000002");

  Reply page = Do("GET", "/cascades/p1/channels?page=1&size=1");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["total"], 2);
  ASSERT_EQ(page.body["items"].size(), 2u);  // a size below 2 counts as 10
  EXPECT_EQ(page.body["items"][0]["cascade_id"], "");
  EXPECT_EQ(page.body["items"][0]["custom_id"], ch.BID);

  nlohmann::json ids = {{"channel_ids", {ch.ID, ch2.ID}}};
  EXPECT_EQ(Do("POST", "/cascades/p1/channels", ids.dump()).body, ids);
  EXPECT_EQ(Do("DELETE", "/cascades/p1/channels", ids.dump()).body, ids);
  Reply shown = Do("GET", "/cascades/p1/channels");
  for (const auto& item : shown.body["items"]) {
    EXPECT_EQ(item["cascade_id"], "p1");
    EXPECT_EQ(item["enable"], false);
  }

  struct Case {
    std::string channel, custom;
    std::vector<std::string> details;  // in any order
  } cases[] = {
      {ch.ID, "340200000013100000011", {"CustomID 长度不能小于 20"}},
      {"short", "short", {"ChannelID 长度不能小于 20", "CustomID 长度不能小于 20"}},
      {ch.ID, "34020000001320000009", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.custom);
    Reply r = Do("PUT", "/cascades/p1/customid",
                 nlohmann::json{{"channel_id", tc.channel}, {"custom_id", tc.custom}, {"enable", true}}.dump());
    if (tc.details.empty()) {
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body, (nlohmann::json{{"channel_id", tc.channel}, {"custom_id", tc.custom}, {"enable", true},
                                        {"is_repeat", false}}));
      continue;
    }
    EXPECT_EQ(r.body["reason"], "ErrBadRequest");
    auto got = r.body["details"].get<std::vector<std::string>>();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.details);
  }
  // Shared again: the row keeps its custom id.
  ASSERT_EQ(Do("POST", "/cascades/p1/channels", ids.dump()).status, 200);
  Reply again = Do("GET", "/cascades/p1/channels");
  EXPECT_EQ(again.body["items"][0]["custom_id"], "34020000001320000009");
  EXPECT_EQ(again.body["items"][0]["enable"], true);

  EXPECT_EQ(Do("POST", "/cascades/p1/all", R"({"all_share_channels":true})").raw, R"({"all_share_channels":true})");
  EXPECT_EQ(Do("POST", "/cascades/%20/push").body["msg"], "级联ID不能为空");
  Reply offline = Do("POST", "/cascades/p1/push");
  EXPECT_EQ(offline.body["reason"], "ErrDevice");
  EXPECT_EQ(offline.body["msg"], "推送通道失败");
  client_->Held("p1")->Online = true;
  EXPECT_EQ(Do("POST", "/cascades/p1/push").body, (nlohmann::json{{"status", "OK"}}));
}

}  // namespace
}  // namespace api
