// What the device, channel and play routes answer over the real device core.
#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using testing::DeviceAPITest;
using testing::Reply;
using testing::Who;

class DeviceHandlersTest : public DeviceAPITest {
 protected:
  std::string AddPush(const std::string& name = "cam") {
    Reply r = Do("POST", "/devices", nlohmann::json{{"name", name}, {"protocol", "push"}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["device"].value("id", "");
  }
};
OMB_BOTH_ENGINES(DeviceHandlersTest);

TEST_P(DeviceHandlersTest, AddedPushDeviceGetsItsPushAddress) {
  Reply r = Do("POST", "/devices", R"({"name":" cam ","protocol":"push"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body["rtmp_addr"].get<std::string>().empty());
  std::string id = r.body["device"]["id"];
  ASSERT_TRUE(Stored(id));
  EXPECT_EQ(Stored(id)->Name, "cam");
  EXPECT_EQ(Stored(id)->Protocol, "PUSH");
}

// The device list carries a pushed device's address under the creation's key, to whoever may
// see the device: an ordinary user only once the device's channel is granted.
TEST_P(DeviceHandlersTest, DeviceListShowsThePushAddressToThoseWhoSeeTheDevice) {
  Reply added = Do("POST", "/devices", R"({"name":"enc","protocol":"push","network":"LAN"})");
  ASSERT_EQ(added.status, 200) << added.raw;
  const std::string id = added.body["device"]["id"], addr = added.body["rtmp_addr"];
  ASSERT_FALSE(addr.empty());
  Who viewer{.uid = 5, .level = 3, .username = "viewer"}, stranger{.uid = 6, .level = 3, .username = "stranger"};
  std::vector<media::UserChannel> grants{{"viewer", id + "_01", id}};
  ASSERT_TRUE(store_->CreatUserChannel(grants));
  Reply none = Do("GET", "/devices?page=1&size=10", "", stranger);
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["total"], 0);
  EXPECT_EQ(none.raw.find(addr), std::string::npos);
  for (const auto& who : {Who{}, viewer}) {
    Reply list = Do("GET", "/devices?page=1&size=10", "", who);
    ASSERT_EQ(list.status, 200) << list.raw;
    ASSERT_EQ(list.body["items"].size(), 1u) << who.username;
    EXPECT_EQ(list.body["items"][0]["rtmp_addr"], addr) << who.username;
  }
}

TEST_P(DeviceHandlersTest, DeviceRepliesNeverCarryThePassword) {
  Reply r = Do("POST", "/devices",
               R"({"name":"gb","protocol":"GB28181","code":"34020000001320000077","username":" u ","password":" secret-pw "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["device"]["password"], "");
  EXPECT_TRUE(r.body["rtmp_addr"].get<std::string>().empty());
  std::string id = r.body["device"]["id"];
  ASSERT_TRUE(Stored(id));
  EXPECT_EQ(Stored(id)->Password, "secret-pw");
  EXPECT_EQ(Stored(id)->Username, "u");
  Reply edited = Do("PUT", "/devices/" + id, R"({"name":"gb2"})");
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["password"], "");
  EXPECT_EQ(Stored(id)->Password, "secret-pw");  // the empty reply value does not clear it
  Reply list = Do("GET", "/devices");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["items"][0]["password"], "");
  EXPECT_EQ(list.raw.find("secret-pw"), std::string::npos);
}

TEST_P(DeviceHandlersTest, OrdinaryUsersMayNotChangeDevices) {
  std::string id = AddPush();
  Who user{.uid = 9, .level = 3, .username = "viewer"};
  struct Case {
    std::string method, target, body;
  } cases[] = {{"POST", "/devices", R"({"name":"x","protocol":"push"})"},
               {"PUT", "/devices/" + id, R"({"name":"renamed"})"},
               {"DELETE", "/devices", nlohmann::json{{"ids", {id}}}.dump()}};
  for (const auto& tc : cases) {
    Reply r = Do(tc.method, tc.target, tc.body, user);
    EXPECT_EQ(r.status, 400) << tc.method;
    EXPECT_EQ(r.body["msg"], "权限不足") << tc.method;
  }
  Reply list = Do("GET", "/devices");
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["items"][0]["name"], "cam");
}

TEST_P(DeviceHandlersTest, EditNormalisesTheNetwork) {
  std::string id = AddPush();
  struct Case {
    std::string sent, stored;
  } cases[] = {{"lan", "LAN"}, {"LAN", "LAN"}, {"", "WAN"}, {"internet", "WAN"}, {"wan", "WAN"}};
  for (const auto& tc : cases) {
    Reply r = Do("PUT", "/devices/" + id, nlohmann::json{{"name", "cam"}, {"network", tc.sent}}.dump());
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_TRUE(Stored(id));
    EXPECT_EQ(Stored(id)->Network, tc.stored) << tc.sent;
  }
  Reply missing = Do("PUT", "/devices/PUSHnone", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["reason"], "ErrNotFound");
  EXPECT_EQ(missing.body["msg"], "设备不存在");
}

TEST_P(DeviceHandlersTest, DeleteAnswersPerIdAndRemovesPulledDevices) {
  Reply pull = Do("POST", "/devices", R"({"name":"p","protocol":"pull","url":"rtsp://127.0.0.1:8554/x"})");
  ASSERT_EQ(pull.status, 200) << pull.raw;
  std::string pid = pull.body["device"]["id"];
  Reply r = Do("DELETE", "/devices", nlohmann::json{{"ids", {pid}}}.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["success"], 1);
  EXPECT_EQ(r.body["failure"], 0);
  EXPECT_EQ(r.body["result"][0]["id"], pid);
  EXPECT_FALSE(r.body["result"][0].contains("error"));
  EXPECT_FALSE(Stored(pid));
  EXPECT_FALSE(StoredChannel(pid + "_01"));
  {
    std::lock_guard l(pull_->calls.mu);
    EXPECT_EQ(pull_->calls.deletes, std::vector<std::string>{pid});
  }

  Reply none = Do("DELETE", "/devices", R"({"ids":["PUSHnone1","PUSHnone2"]})");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["success"], 2);
  for (const auto& e : none.body["result"]) EXPECT_FALSE(e.contains("error"));

  struct Case {
    std::string body, msg;
  } bad[] = {{R"({"ids":[]})", "请求参数不能为空"}, {R"({"ids":["../etc"]})", "ID格式有误"},
             {R"({"ids":["a b"]})", "ID格式有误"}, {R"({"ids":["x';--"]})", "ID格式有误"}};
  for (const auto& tc : bad) {
    Reply b = Do("DELETE", "/devices", tc.body);
    EXPECT_EQ(b.status, 400) << tc.body;
    EXPECT_EQ(b.body["msg"], tc.msg) << tc.body;
  }
}

TEST_P(DeviceHandlersTest, FixedAnswersOfTheGB28181SettingsAndLogFiles) {
  struct Case {
    std::string method, target, body;
    nlohmann::json want;
  } cases[] = {
      {"GET", "/devices/any-id/configs/basic", "",
       {{"name", ""}, {"expiration", 0}, {"heart_beat_interval", 0}, {"heart_beat_count", 0}}},
      {"PUT", "/devices/d1/configs/basic", R"({"name":"n","expiration":3600})", {{"device_id", "d1"}}},
      {"GET", "/devices/any-id/logs", "", {{"items", nullptr}}},
      {"POST", "/devices/discover/onvif", "", {{"msg", "ok"}}},
  };
  // The static segment wins over the device id: this is the log list, not a device's log files.
  EXPECT_NE(Do("GET", "/devices/logs").body, nlohmann::json({{"items", nullptr}}));
  for (const auto& tc : cases) {
    Reply r = Do(tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 200) << tc.target << " " << r.raw;
    EXPECT_EQ(r.body, tc.want) << tc.target;
  }
}

TEST_P(DeviceHandlersTest, SubscribeIdsAreIntegersWrittenAsText) {
  Reply number = Do("PUT", "/devices/subscribes", R"({"device_ids":["d1"],"storage_id":3})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.body["msg"], "请求参数有误");
  Reply text = Do("PUT", "/devices/subscribes", R"({"device_ids":["d1"],"storage_id":"3","strategy_id":"4"})");
  EXPECT_NE(text.body.value("msg", ""), "请求参数有误") << text.raw;
  Reply junk = Do("PUT", "/devices/subscribes", R"({"device_ids":["d1"],"strategy_id":"4x"})");
  EXPECT_EQ(junk.body["msg"], "请求参数有误");
}

TEST_P(DeviceHandlersTest, RefreshCatalogFailuresAreDeviceErrors) {
  Reply r = Do("POST", "/devices/34020000001320000099/catalog", "");
  if (NotBuiltYet(r)) GTEST_SKIP() << "catalog refresh not built yet";
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["reason"], "ErrDevice");
  EXPECT_EQ(r.body["msg"].get<std::string>().rfind("设备不存在", 0), 0u) << r.raw;
}

TEST_P(DeviceHandlersTest, OnvifQueryOfAnUnknownTypeIsNull) {
  auto d = PutDevice("ONVIFcam0001", "ONVIF");
  Reply r = Do("GET", "/devices/" + d.ID + "/onvif?type=Nothing");
  if (NotBuiltYet(r)) GTEST_SKIP() << "ONVIF queries not built yet";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "null");
}

TEST_P(DeviceHandlersTest, ChannelPagesHoldTwentyWhenTheSizeIsNotPositive) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  for (int i = 0; i < 25; ++i) PutChannel(d, fmt::format("340200000013100{:05d}", i));
  for (std::string size : {"0", "-5"}) {
    Reply r = Do("GET", "/channels?size=" + size);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["total"], 25);
    EXPECT_EQ(r.body["items"].size(), 20u) << size;
    EXPECT_EQ(r.raw.find("\"password\""), std::string::npos);
  }
  EXPECT_EQ(Do("GET", "/channels?size=5").body["items"].size(), 5u);
  // A GET binds the query only, whatever body it carries.
  EXPECT_EQ(Do("GET", "/channels?size=5", R"({"size":1})").body["items"].size(), 5u);
}

TEST_P(DeviceHandlersTest, ChannelLogsNeedBothTimes) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  for (std::string q : {"", "?start_at=1700000000", "?end_at=1700000000"}) {
    Reply r = Do("GET", "/channels/" + ch.ID + "/logs" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body["msg"], "时间区间有误") << q;
  }
  Reply r = Do("GET", "/channels/" + ch.ID + "/logs?start_at=1600000000&end_at=2000000000&page=3&size=1");
  if (NotBuiltYet(r)) GTEST_SKIP() << "channel logs not built yet";
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_P(DeviceHandlersTest, UserChannelsNeedAKnownUser) {
  Reply missing = Do("PUT", "/channels/users/nobody", R"({"channel_ids":[]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["reason"], "ErrStore");
  EXPECT_EQ(missing.body["msg"], "用户不存在");
  EXPECT_EQ(Do("GET", "/channels/users/nobody").body["msg"], "用户不存在");

  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  Reply set = Do("PUT", "/channels/users/admin", nlohmann::json{{"channel_ids", {ch.ID, "missing_1"}}}.dump());
  if (NotBuiltYet(set)) GTEST_SKIP() << "user grants not built yet";
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body, nlohmann::json({{"result", "ok"}}));
  Reply got = Do("GET", "/channels/users/admin");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body, nlohmann::json::array({ch.ID}));
  ASSERT_EQ(Do("PUT", "/channels/users/admin", R"({"channel_ids":[]})").status, 200);
  EXPECT_EQ(Do("GET", "/channels/users/admin").body, nlohmann::json::array());
}

TEST_P(DeviceHandlersTest, PtzKindIsAnIntegerOrZero) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  struct Case {
    std::string sent;
    std::int64_t stored;
  } cases[] = {{"2", 2}, {"abc", 0}, {"1", 1}};
  for (const auto& tc : cases) {
    Reply r = Do("PUT", "/channels/" + ch.ID + "/ptztype/" + tc.sent);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["ptz_type"], tc.stored) << tc.sent;
    EXPECT_EQ(StoredChannel(ch.ID)->PTZType, tc.stored) << tc.sent;
  }
  Reply missing = Do("PUT", "/channels/34020000001320000001_nothing/ptztype/1");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["reason"], "ErrNotFound");
}

TEST_P(DeviceHandlersTest, ServiceChangeBindsTheChannelsDeviceToAConfiguredServer) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  Reply ok = Do("PUT", "/channels/" + ch.ID + "/services/vaz1");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, (nlohmann::json{{"channel_id", ch.ID}, {"service_id", "vaz1"}}));
  EXPECT_EQ(*uc_.Lookupd.cache()->GetDeviceWithService(d.ID), "vaz1");
  struct Case {
    std::string target, reason, msg;
    std::optional<Who> who;
  } cases[] = {
      {"/channels/" + ch.ID + "/services/nope", "ErrBadRequest", "没有可用流媒体", Who{}},
      {"/channels/34020000001320000001_none/services/vaz1", "ErrNotFound", "通道不存在", Who{}},
      {"/channels/a%27b/services/vaz1", "ErrBadRequest", "ID格式有误", Who{}},
      {"/channels/" + ch.ID + "/services/vaz1", "ErrBadRequest", "权限不足", Who{.uid = 9, .level = 3, .username = "v"}},
  };
  for (const auto& tc : cases) {
    Reply r = Do("PUT", tc.target, "", tc.who);
    EXPECT_EQ(r.status, 400) << tc.target << " " << r.raw;
    EXPECT_EQ(r.body["reason"], tc.reason) << tc.target;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.target;
  }
}

TEST_P(DeviceHandlersTest, AGB28181CodeTheOtherRoutesWouldRefuseIsRefusedAtCreation) {
  const std::string longest(api::kMaxIDLen, '3');
  struct Case {
    std::string code;
    bool accepted;
  } cases[] = {{std::string(300, '3'), false}, {std::string(api::kMaxIDLen + 1, '3'), false}, {longest, true}};
  for (const auto& tc : cases) {
    Reply r = Do("POST", "/devices", nlohmann::json{{"name", "gb"}, {"protocol", "GB28181"}, {"code", tc.code}}.dump());
    if (!tc.accepted) {
      EXPECT_EQ(r.status, 400) << tc.code.size();
      EXPECT_EQ(r.body["msg"], "国标编码格式错误") << tc.code.size();
      EXPECT_FALSE(Stored(tc.code));
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.raw;
    // What is accepted can be edited and deleted.
    Reply edited = Do("PUT", "/devices/" + tc.code, R"({"name":"gb2"})");
    EXPECT_EQ(edited.status, 200) << edited.raw;
    Reply del = Do("DELETE", "/devices", nlohmann::json{{"ids", {tc.code}}}.dump());
    EXPECT_EQ(del.status, 200) << del.raw;
    EXPECT_EQ(del.body["success"], 1) << del.raw;
    EXPECT_FALSE(Stored(tc.code));
  }
}

TEST_P(DeviceHandlersTest, EditWithAnEmptyBodyOrFewKeysKeepsTheRest) {
  Reply added = Do("POST", "/devices", R"({"name":"gate","protocol":"GB28181","code":"34020000001320000009",)"
                                       R"("remark":"north","network":"LAN","media_transport":"UDP"})");
  ASSERT_EQ(added.status, 200) << added.raw;
  const std::string id = "34020000001320000009";
  auto ch = PutChannel(*Stored(id), "34020000001310000009", true, "UDP");
  for (std::string body : {"", "{}"}) {
    Reply r = Do("PUT", "/devices/" + id, body);
    ASSERT_EQ(r.status, 200) << body << " " << r.raw;
    auto d = Stored(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Name, "gate") << body;
    EXPECT_EQ(d->Remark, "north") << body;
    EXPECT_EQ(d->Network, "LAN") << body;
    EXPECT_EQ(d->MediaTransport, "UDP") << body;
  }
  // A key that is there changes its field, in any letter case; the transport reaches the channels.
  Reply r = Do("PUT", "/devices/" + id, R"({"Remark":"","media_transport":"tcpa"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(Stored(id)->Remark, "");
  EXPECT_EQ(Stored(id)->Name, "gate");
  EXPECT_EQ(Stored(id)->MediaTransport, "TCPA");
  EXPECT_EQ(StoredChannel(ch.ID)->Transport, "TCPA");

  ASSERT_TRUE(core_->InitGroup());
  Reply g = Do("POST", "/groups", R"({"name":"east","pid":1})");
  ASSERT_EQ(g.status, 200) << g.raw;
  const std::string gid = std::to_string(g.body["id"].get<int64_t>());
  for (std::string body : {"", "{}"}) {
    Reply e = Do("PUT", "/groups/" + gid, body);
    ASSERT_EQ(e.status, 200) << body << " " << e.raw;
    EXPECT_EQ(e.body["name"], "east") << body;
  }
}

TEST_P(DeviceHandlersTest, PlayTakesThePathsChannelAndStopsAnswerAsSpecified) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  auto other = PutChannel(d, "34020000001310000002");
  Reply r = Do("POST", "/channels/" + ch.ID + "/play", nlohmann::json{{"channel_id", other.ID}}.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["channel_id"], ch.ID);
  EXPECT_TRUE(r.body["address"].contains("rtmp"));
  {
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->calls.plays.size(), 1u);
  }
  Reply stop = Do("DELETE", "/channels/" + ch.ID + "/play");
  EXPECT_EQ(stop.status, 200) << stop.raw;
  EXPECT_EQ(stop.body, nlohmann::json({{"id", ch.ID}}));

  Reply missing = Do("DELETE", "/channels/34020000001320000001_none/play");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["reason"], "ErrDevice");
  EXPECT_EQ(missing.body["msg"].get<std::string>().rfind("通道不存在", 0), 0u) << missing.raw;

  for (std::string target : std::vector<std::string>{"/channels/" + ch.ID + "/record/stop?ssrc=0100000001",
                                                     "/channels/none_1/record/stop",
                                                     "/channels/bad%20id/record/stop?ssrc=1"}) {
    Reply s = Do("POST", target);
    EXPECT_EQ(s.status, 200) << target;
    EXPECT_TRUE(s.body.contains("channel_id")) << target;
  }
}

TEST_P(DeviceHandlersTest, IdsOutsideTheirFormNeverReachTheCore) {
  for (std::string id : std::vector<std::string>{"a%20b", "x%27y", "%2e%2e", std::string(200, 'a')}) {
    Reply r = Do("POST", "/channels/" + id + "/play");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body["msg"], "ID格式有误") << id;
    EXPECT_EQ(Do("DELETE", "/channels/" + id + "/play").body["msg"], "ID格式有误") << id;
  }
  std::lock_guard l(gb_->calls.mu);
  EXPECT_TRUE(gb_->calls.plays.empty());
  EXPECT_TRUE(gb_->calls.stops.empty());
}

TEST_P(DeviceHandlersTest, ShareTokensPlayOnlyTheirGroupsChannels) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto inside = PutChannel(d, "34020000001310000001");
  auto outside = PutChannel(d, "34020000001310000002");
  media::Group g;
  g.Name = "g";
  g.PID = 0;
  ASSERT_TRUE(store_->AddGroup(g));
  media::GroupWithChannel link;
  link.GroupID = g.ID;
  link.ChannelID = inside.ID;
  link.DeviceID = d.ID;
  ASSERT_TRUE(store_->AddGroupChannel(link));
  Who share{.uid = 0, .level = 1, .username = "", .groupID = g.ID};
  Reply out = Do("POST", "/channels/" + outside.ID + "/play", "", share);
  if (NotBuiltYet(out)) GTEST_SKIP() << "group check not built yet";
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body["msg"], "该通道未共享");
  EXPECT_EQ(Do("POST", "/channels/" + inside.ID + "/play", "", share).status, 200);
  EXPECT_EQ(Do("POST", "/channels/" + outside.ID + "/play", "").status, 200);  // a user token
}

TEST_P(DeviceHandlersTest, OrdinaryUsersPlayOnlyGrantedChannels) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto granted = PutChannel(d, "34020000001310000001");
  auto other = PutChannel(d, "34020000001310000002");
  std::vector<media::UserChannel> grants{{"viewer", granted.ID, d.ID}};
  ASSERT_TRUE(store_->CreatUserChannel(grants));
  Who viewer{.uid = 5, .level = 3, .username = "viewer"};
  Reply r = Do("POST", "/channels/" + other.ID + "/play", "", viewer);
  if (NotBuiltYet(r)) GTEST_SKIP() << "user grants not built yet";
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["msg"], "权限不足");
  EXPECT_EQ(Do("POST", "/channels/" + granted.ID + "/play", "", viewer).status, 200);
  EXPECT_EQ(Do("POST", "/channels/" + other.ID + "/play", "", Who{.level = 2}).status, 200);
}

TEST_P(DeviceHandlersTest, PostedDeviceLogsComeOnlyFromStreamServersAndAreBounded) {
  std::string ok = R"({"device_id":"34020000001320000001","status":"ON","ext":{"a":1}})";
  Reply far = Do("POST", "/brisal/channels/logs", ok, std::nullopt, {}, "10.9.9.9");
  EXPECT_EQ(far.status, 403);
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {nlohmann::json{{"device_id", "34020000001320000001"}, {"remark", std::string(5000, 'x')}}.dump(), 400},
      {nlohmann::json{{"device_id", "../x"}}.dump(), 400},
      {nlohmann::json{{"device_id", "d1"}, {"status", std::string(100, 'O')}}.dump(), 400},
      {R"({"device_id":"d1","ext":[1]})", 400},
  };
  for (const auto& tc : cases) EXPECT_EQ(Do("POST", "/brisal/channels/logs", tc.body, std::nullopt).status, tc.status) << tc.body;
  Reply near = Do("POST", "/brisal/channels/logs", ok, std::nullopt);
  if (NotBuiltYet(near)) GTEST_SKIP() << "device log intake not built yet";
  ASSERT_EQ(near.status, 200) << near.raw;
  EXPECT_EQ(near.body["device_id"], "34020000001320000001");
  EXPECT_EQ(near.body["ext"], nlohmann::json::object());
}

}  // namespace
}  // namespace api
