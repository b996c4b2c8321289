// The device API's frame: which routes exist, what stands before and behind each handler,
// the level gate, the binder and the ETag step.
#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using testing::DeviceAPITest;
using testing::Reply;
using testing::Who;

struct Row {
  const char* group;
  const char* method;
  const char* path;
  bool gate, etag;
  const char* remark;
};

// The routes of this package, in their registration order.
const Row kWant[] = {
    {"/groups", "GET", "/groups", false, false, ""},
    {"/groups", "POST", "/groups", true, false, "添加设备分组"},
    {"/groups", "POST", "/groups/:id", true, false, "绑定设备分组"},
    {"/groups", "DELETE", "/groups/:id", true, false, "删除设备分组"},
    {"/groups", "PUT", "/groups/:id", true, false, "编辑设备分组"},
    {"/groups", "POST", "/groups/:id/share", true, false, "添加分组共享"},
    {"/groups", "GET", "/groups/:id/share/users", true, false, ""},
    {"/groups", "GET", "/groups/share/list", false, false, ""},
    {"/groups", "PUT", "/groups/share/:id", true, false, "编辑分组共享"},
    {"/devices", "POST", "/devices", true, false, "添加设备"},
    {"/devices", "DELETE", "/devices", true, false, "批量删除设备"},
    {"/devices", "GET", "/devices", false, true, ""},
    {"/devices", "PUT", "/devices/:id", true, false, "编辑设备信息"},
    {"/devices", "GET", "/devices/:id/onvif", false, false, ""},
    {"/devices", "GET", "/devices/discover/onvif", true, false, "主动发现设备"},
    {"/devices", "POST", "/devices/discover/onvif", true, false, "刷新ONVIF列表设备"},
    {"/devices", "POST", "/devices/:id/ptz/start", false, false, "移动云台"},
    {"/devices", "POST", "/devices/:id/ptz/stop", false, false, "云台停止"},
    {"/devices", "GET", "/devices/:id/configs/basic", false, false, ""},
    {"/devices", "PUT", "/devices/:id/configs/basic", false, false, ""},
    {"/devices", "POST", "/devices/:id/ptz/cruise", false, false, "巡航"},
    {"/devices", "GET", "/devices/preset", false, false, ""},
    {"/devices", "DELETE", "/devices/:id/preset/:index", false, false, "删除预置位"},
    {"/devices", "POST", "/devices/:id/preset/:index", false, false, "跳转预置位"},
    {"/devices", "PUT", "/devices/:id/preset", false, false, "重置预置位"},
    {"/devices", "PUT", "/devices/subscribes", false, false, "设置订阅"},
    {"/devices", "GET", "/devices/:id/logs", false, false, "查询设备里的日志"},
    {"/devices", "GET", "/devices/logs", false, false, ""},
    {"/devices", "GET", "/devices/:id/rtc/:sid", false, false, "rtc 语音对讲"},
    {"/devices", "POST", "/devices/:id/rtc", false, false, ""},
    {"/devices", "POST", "/devices/:id/rtc/:sid/sdp", false, false, ""},
    {"/devices", "POST", "/devices/:id/rtc/:sid/candidate", false, false, ""},
    {"/devices", "POST", "/devices/:id/rtc/:sid/keepalive", false, false, ""},
    {"/devices", "DELETE", "/devices/:id/rtc/:sid", false, false, ""},
    {"/devices", "POST", "/devices/snapshot", false, false, ""},
    {"/devices", "POST", "/devices/:id/catalog", false, false, ""},
    {"/devices", "POST", "/devices/:id/logs:toggle", false, false, "pl设备日志开关"},
    {"/devices", "POST", "/devices/:id/led:toggle", false, false, "pl设备指示灯开关"},
    {"/devices", "POST", "/devices/:id/screen:turn", false, false, "pl设备画面翻转"},
    {"/devices", "GET", "/devices/:id/screen", false, false, "pl设备画面参数查看"},
    {"/devices", "PUT", "/devices/:id/screen", false, false, "pl设备画面参数配置"},
    {"/devices", "GET", "/devices/:id/1400", false, false, "获取GAT1400配置"},
    {"/devices", "PUT", "/devices/:id/1400", false, false, "配置GAT1400配置"},
    {"/devices", "PUT", "/devices/:id/sound", false, false, "设置pl设备扬声器音量"},
    {"/devices", "POST", "/devices/:id/light:toggle", false, false, "pl设备补光灯开关"},
    {"/devices", "GET", "/devices/:id/info", false, false, "服务器实时动态信息"},
    {"/devices", "POST", "/devices/broadcast", false, false, ""},
    {"/devices", "GET", "/devices/broadcast", false, false, ""},
    {"", "GET", "/devices/broadcast2", false, false, ""},
    {"", "GET", "/devices/client/broadcast", false, false, ""},
    {"/devices", "POST", "/devices/:id/handler", false, false, "pl协议通用操作"},
    {"/devices", "PUT", "/devices/:id/transport/:command", false, false, ""},
    {"/devices", "GET", "/devices/:id/client/*action", false, false, ""},
    {"/devices", "POST", "/devices/:id/client/*action", false, false, ""},
    {"/configs", "GET", "/configs/gb", false, false, ""},
    {"/configs", "PUT", "/configs/gb", true, false, ""},
    {"/configs", "PUT", "/configs/gb/alarm", true, false, ""},
    {"/configs", "GET", "/configs/gb/alarm", false, false, ""},
    {"/configs", "PUT", "/configs/info", true, false, ""},
    {"/configs", "GET", "/configs/gb/index", false, true, ""},
    {"", "GET", "/configs/info/:id", false, false, ""},
    {"", "POST", "/vaz/groups", false, false, ""},
    {"", "POST", "/fenwo/subscription/notify", false, false, ""},
    {"/channels", "GET", "/channels", false, true, ""},
    {"/channels", "GET", "/channels/users/:username", true, false, ""},
    {"/channels", "PUT", "/channels/users/:username", true, false, ""},
    {"/channels", "PUT", "/channels/:id/ptztype/:ptztype", false, false, "改变通道云台类型"},
    {"/channels", "POST", "/channels/:id/play", false, false, "预览直播"},
    {"/channels", "DELETE", "/channels/:id/play", false, false, "停止直播"},
    {"/channels", "POST", "/channels/:id/record/stop", false, false, "停止录像"},
    {"/channels", "PUT", "/channels/:id/services/:sid", true, false, "更改通道绑定的流媒体服务"},
    {"/channels", "PUT", "/channels/:id/playback", false, false, "国标回放控制"},
    {"/channels", "POST", "/channels/records/download", false, false, "国标录像下载"},
    {"/channels", "POST", "/channels/cloud/records/download", false, false, "云存录像下载"},
    {"/channels", "POST", "/channels/records/download/stop", false, false, "国标录像下载停止"},
    {"/channels", "GET", "/channels/:id/snapshot", false, false, ""},
    {"/channels", "POST", "/channels/:id/snapshot", false, false, ""},
    {"/channels", "POST", "/channels/:id/talk", false, false, "国标语音对讲"},
    {"/channels", "GET", "/channels/:id/talk", false, false, ""},
    {"/channels", "GET", "/channels/:id/logs", false, false, ""},
    {"", "POST", "/brisal/channels/logs", false, false, ""},
    {"/cascades", "GET", "/cascades", true, true, ""},
    {"/cascades", "POST", "/cascades", true, false, "添加 GB28181 上级平台"},
    {"/cascades", "PUT", "/cascades/:id", true, false, "修改 GB28181 上级平台"},
    {"/cascades", "DELETE", "/cascades/:id", true, false, "删除 GB28181 上级平台"},
    {"/cascades", "GET", "/cascades/:id/channels", true, false, ""},
    {"/cascades", "POST", "/cascades/:id/channels", true, false, ""},
    {"/cascades", "DELETE", "/cascades/:id/channels", true, false, ""},
    {"/cascades", "POST", "/cascades/:id/push", true, false, ""},
    {"/cascades", "POST", "/cascades/:id/all", true, false, ""},
    {"/cascades", "PUT", "/cascades/:id/customid", true, false, ""},
    {"/records", "GET", "/records/months", false, false, ""},
    {"/records", "GET", "/records/timeline", false, false, ""},
    {"/records", "GET", "/records", false, false, ""},
    {"", "GET", "/records/hls/index.m3u8", false, false, ""},
    {"", "GET", "/gbrecords/*path", false, false, ""},
    {"", "GET", "/events", false, false, ""},
    {"/records", "DELETE", "/records/cloud/channels/:id", false, false, "删除录像"},
    {"/records", "GET", "/records/cloud/channels", false, false, "查询录像文件列表"},
    {"", "GET", "/records/cloud/download/*path", false, false, ""},
    {"", "GET", "/records/:id/service", false, false, ""},
    {"/explain", "POST", "/explain/devices/:id/status", false, false, "状态诊断"},
    {"/explain", "POST", "/explain/channels/:id/play", false, false, "视频诊断"},
};

// Routes on the router itself that still refuse a caller without credentials: the event
// streams, the browser's broadcast socket and the devices' one (its room key).
bool Guarded(std::string_view path) {
  return path == "/gbrecords/*path" || path == "/events" || path == "/devices/broadcast2" ||
         path == "/devices/client/broadcast";
}

TEST(DeviceRouteTable, HoldsEveryRouteWithItsFormAndRemark) {
  auto table = DeviceRouteTable();
  ASSERT_EQ(table.size(), std::size(kWant));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& got = table[i];
    const auto& want = kWant[i];
    SCOPED_TRACE(std::string(want.method) + " " + want.path);
    EXPECT_EQ(got.group, want.group);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.gate, want.gate);
    EXPECT_EQ(got.etag, want.etag);
    EXPECT_EQ(got.remark, want.remark);
  }
}

class DeviceRoutesTest : public DeviceAPITest {};
OMB_BOTH_ENGINES(DeviceRoutesTest);

TEST_P(DeviceRoutesTest, EveryRowIsRegisteredInTableOrder) {
  auto routes = router_->Routes();
  std::size_t at = 0;
  for (const auto& row : DeviceRouteTable()) {
    auto it = std::find_if(routes.begin() + at, routes.end(),
                           [&](const auto& r) { return r.method == row.method && r.path == row.path; });
    ASSERT_NE(it, routes.end()) << row.method << " " << row.path << " missing or out of order";
    at = static_cast<std::size_t>(it - routes.begin()) + 1;
  }
}

TEST_P(DeviceRoutesTest, GroupRoutesNeedTheChainAndPublicOnesDoNot) {
  for (const auto& row : DeviceRouteTable()) {
    if (row.path == "/gbrecords/*path") continue;  // signed-in callers only, checked below
    auto r = Do(std::string(row.method), http::test::TargetFor(std::string(row.path)), "{}", std::nullopt);
    if (row.group.empty() && !Guarded(row.path)) EXPECT_NE(r.status, 401) << row.method << " " << row.path;
    else EXPECT_EQ(r.status, 401) << row.method << " " << row.path;
  }
  EXPECT_EQ(Do("GET", "/gbrecords/x/y", "", std::nullopt).status, 401);
}

TEST_P(DeviceRoutesTest, FinishedDownloadsAreServedToSignedInCallers) {
  ASSERT_TRUE(uc_.GbRecords->WriteFile("a_1_2.mp4", "mp4-bytes"));
  Reply r = Do("GET", "/gbrecords/a_1_2.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "mp4-bytes");
  EXPECT_NE(r.header.Get("Content-Disposition").find("a_1_2.mp4"), std::string_view::npos);
}

// Level 3 against every group route: a gate refuses before anything runs and nothing is
// recorded; a route with a recorder records exactly one entry, whatever its handler answered.
TEST_P(DeviceRoutesTest, GateRefusesBeforeTheRecorderAndRecordersWriteOneEntry) {
  for (const auto& row : DeviceRouteTable()) {
    if (row.group.empty()) continue;
    std::string target = http::test::TargetFor(std::string(row.path));
    // The transport is checked from the path: a valid one reaches the binding.
    if (row.path == "/devices/:id/transport/:command") target = "/devices/1/transport/TCP";
    SCOPED_TRACE(std::string(row.method) + " " + target);
    std::size_t before = logs_->Count();
    Reply r = Do(std::string(row.method), target, "{}", Who{.uid = 7, .level = 3, .username = "u3"});
    // A scope in the path always names something the level-3 caller does not hold.
    bool named = std::any_of(row.scopes.begin(), row.scopes.end(), [](const web::Scope& s) { return s.in == web::In::kPath; });
    if (row.gate || named) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body["msg"], "权限不足");
      EXPECT_EQ(r.body["reason"], "ErrBadRequest");
      EXPECT_FALSE(r.body.contains("details"));
      EXPECT_EQ(logs_->Count(), before);
      continue;
    }
    // A socket route answers a plain request with the upgrade's failure, not the binder's.
    bool socket = r.raw.find("websocket") != std::string::npos;
    if (r.body.is_object() && !socket) EXPECT_NE(r.body.value("msg", ""), "请求参数有误") << r.raw;
    if (row.remark.empty()) {
      EXPECT_EQ(logs_->Count(), before);
      continue;
    }
    ASSERT_EQ(logs_->Count(), before + 1);
    auto e = logs_->Last();
    EXPECT_EQ(e.Remark, row.remark);
    EXPECT_EQ(e.Username, "u3");
    EXPECT_EQ(e.TargetID, 7);
    EXPECT_EQ(e.Misc.Method, row.method);
    EXPECT_EQ(e.Misc.Path, target);
  }
}

TEST_P(DeviceRoutesTest, GatePassesLevelsOneAndTwoOnly) {
  struct Case {
    std::int64_t level;
    bool passes;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {9, false}, {-1, false}};
  for (const auto& tc : cases) {
    Reply r = Do("GET", "/channels/users/admin", "", Who{.level = tc.level});
    bool refused = r.status == 400 && r.body.value("msg", "") == "权限不足";
    EXPECT_EQ(!refused, tc.passes) << "level " << tc.level << ": " << r.raw;
  }
}

TEST_P(DeviceRoutesTest, BindingFailureAnswersTheDetailAndIsStillRecorded) {
  std::size_t before = logs_->Count();
  Reply r = Do("POST", "/devices?x=1", "{\"name\": ", Who{.uid = 3, .username = "op"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["reason"], "ErrBadRequest");
  EXPECT_EQ(r.body["msg"], "请求参数有误");
  ASSERT_TRUE(r.body["details"].is_array());
  EXPECT_EQ(r.body["details"].size(), 1u);
  ASSERT_EQ(logs_->Count(), before + 1);
  auto e = logs_->Last();
  EXPECT_EQ(e.Remark, "添加设备");
  EXPECT_EQ(e.Username, "op");
  EXPECT_EQ(e.Misc.Method, "POST");
  EXPECT_EQ(e.Misc.Path, "/devices?x=1");
}

TEST_P(DeviceRoutesTest, AnEmptyBodyRunsTheHandlerWithAZeroRecord) {
  // No ids at all reaches the handler, which names what is missing.
  Reply r = Do("DELETE", "/devices", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["msg"], "请求参数不能为空");
}

TEST_P(DeviceRoutesTest, EtagAnswers304OnlyToTheExactTag) {
  PutDevice("PUSHdev000001", "PUSH");
  Reply first = Do("GET", "/devices");
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string tag(first.header.Get("ETag"));
  ASSERT_EQ(tag.size(), 42u);
  struct Case {
    std::string sent;
    int status;
    bool body;
  } cases[] = {{tag, 304, false}, {"W/" + tag, 200, true}, {"\"0000\"", 200, true}, {"*", 200, true}};
  for (const auto& tc : cases) {
    Reply r = Do("GET", "/devices", "", Who{}, {{"If-None-Match", tc.sent}});
    EXPECT_EQ(r.status, tc.status) << tc.sent;
    EXPECT_EQ(!r.raw.empty(), tc.body) << tc.sent;
    if (tc.body) {
      EXPECT_EQ(r.header.Get("ETag"), tag);
      EXPECT_EQ(r.raw, first.raw);
    } else {
      EXPECT_TRUE(r.header.Get("ETag").empty());
    }
  }
}

}  // namespace
}  // namespace api
