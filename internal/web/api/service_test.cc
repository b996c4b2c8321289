// The /services routes over a real device core and store, with a loopback stand-in of the
// stream server's control API.
#include <thread>

#include "internal/web/api/device/device_fixture.h"
#include "internal/web/api/service.h"
#include "platform/http/server.h"

namespace api {
namespace {

using json = nlohmann::json;
using testing::Reply;
using testing::Who;

// The stream server's control API on a free loopback port.
struct StandIn {
  StandIn() {
    router.GET("/api/groups", [](http::Context& c) {
      c.JSONText(200, json{{"code", 0},
                           {"msg", "success"},
                           {"data", json::array({{{"stream_name", "34020000001320000001_34020000001310000001"},
                                                  {"video_codec", "H264"},
                                                  {"subs", json::array({{{"session_id", "s1"}}})}}})}}
                          .dump());
    });
    router.GET("/api/groups/:name", [](http::Context& c) {
      if (c.Param("name") != "dev_ch") return c.JSONText(200, R"({"error_code":1001,"desp":"group not found"})");
      c.JSONText(200, R"({"error_code":0,"desp":"","data":{"stream_name":"dev_ch","subs":[
        {"session_id":"FLVSUB1","protocol":"FLV","remote_addr":"127.0.0.1:5000","start_time":"2024-05-01 07:30:00.5",
         "last_update_at":1714521600}]}})");
    });
    router.GET("/api/configs", [](http::Context& c) { c.JSONText(200, R"({"storage":{"path":"./r","days":7}})"); });
    srv = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0", .handler = router.AsHandler()});
    EXPECT_FALSE(srv->Listen());
    th = std::thread([this] { srv->Serve(); });
  }
  ~StandIn() {
    srv->Close();
    th.join();
  }
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::thread th;
};

int ClosedPort() {
  http::Server s(http::ServerOptions{.addr = "127.0.0.1:0", .handler = http::Router().AsHandler()});
  EXPECT_FALSE(s.Listen());
  int port = s.Port();
  s.Close();
  return port;
}

std::shared_ptr<conf::VAZ> Entry(const std::string& id, int port) {
  auto v = std::make_shared<conf::VAZ>();
  v->ServerID = id;
  v->LanIP = "127.0.0.1";
  v->WanIP = "127.0.0.1";
  v->HTTPPort = port;
  return v;
}

class ServiceRoutesTest : public testing::DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uc_.Lookupd = lookupd::NewCore(nullptr, slog::Logger(), kv_, vaz_);
    registerService(*router_, uc_, {StandInAuth()});
    // Only loopback stream servers: the routes reach each of them.
    vaz_.clear();
    vaz_.push_back(Entry("loop", srv_.srv->Port()));
    uc_.Lookupd.Publish(vaz_);
    PublishVaz();
  }
  StandIn srv_;
};
OMB_BOTH_ENGINES(ServiceRoutesTest);

TEST_P(ServiceRoutesTest, EveryRouteNeedsTheChain) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/services"},
      {"PUT", "/services/devices"},
      {"GET", "/services/loop/streams"},
      {"POST", "/services/devices/status/push"},
      {"GET", "/services/vaz"},
      {"GET", "/services/loop/streams/dev_ch/subscriptions"},
  };
  for (auto [method, path] : routes) EXPECT_EQ(Do(method, path, "{}", std::nullopt).status, 401) << method << path;
  EXPECT_EQ(logs_->Count(), 0u);
}

TEST_P(ServiceRoutesTest, ServiceLookupTakesCmsOrVazInAnyCase) {
  struct Case {
    std::string query;
    int status;
  } cases[] = {{"?name=Vaz", 200}, {"?name=cms", 200}, {"?name=other", 400}, {"", 400}};
  for (const auto& tc : cases) {
    Reply r = Do("GET", "/services" + tc.query);
    EXPECT_EQ(r.status, tc.status) << tc.query << r.raw;
    if (tc.status == 200) {
      EXPECT_EQ(r.body, json::parse(R"({"items":null})"));
    } else {
      EXPECT_EQ(r.body["msg"], "不支持的 name");
      EXPECT_EQ(r.body["details"], json::array({"当前仅支持 cms, vaz"}));
    }
  }
}

TEST_P(ServiceRoutesTest, BindingChangesAndStatusPushesAreRecorded) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  struct Case {
    std::string method, path, body;
    int status;
    json want;  // the whole answer, or the error's msg and details
    std::string remark;
  } cases[] = {
      {"PUT", "/services/devices", R"({"device_id":")" + d.ID + R"(","vaz_id":"loop"})", 200,
       {{"device_id", d.ID}}, "更改设备绑定的服务"},
      {"PUT", "/services/devices", R"({"device_id":"nobody","vaz_id":"loop"})", 400,
       {{"msg", "设备不存在"}, {"reason", "ErrNotFound"}}, "更改设备绑定的服务"},
      {"PUT", "/services/devices", "", 400,
       {{"msg", "请求参数有误"}, {"details", {"正文不能为空", "请检查请求类型 application/json"}}}, "更改设备绑定的服务"},
      {"POST", "/services/devices/status/push", R"({"device_ids":[]})", 200, {{"device_ids", json::array()}},
       "推送设备状态"},
      {"POST", "/services/devices/status/push", R"({"device_ids":[")" + d.ID + R"("]})", 200,
       {{"device_ids", {d.ID}}}, "推送设备状态"},
      {"POST", "/services/devices/status/push", "", 400, {{"msg", "请求参数有误"}, {"details", {"正文不能为空"}}},
       "推送设备状态"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.body);
    std::size_t before = logs_->Count();
    Reply r = Do(tc.method, tc.path, tc.body, Who{.uid = 4, .username = "op"}, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, tc.status) << r.raw;
    if (tc.status == 200) {
      EXPECT_EQ(r.body, tc.want);
    } else {
      for (auto& [k, v] : tc.want.items()) EXPECT_EQ(r.body[k], v) << k;
    }
    ASSERT_EQ(logs_->Count(), before + 1);
    EXPECT_EQ(logs_->Last().Remark, tc.remark);
    EXPECT_EQ(logs_->Last().Username, "op");
  }
}

TEST_P(ServiceRoutesTest, LiveStreamsOfAStreamServer) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  PutChannel(d, "34020000001310000001");
  gosip::Stream s;
  s.DeviceID = d.ID;
  s.ChannelID = "34020000001310000001";
  s.VAZStreamName = d.ID + "_34020000001310000001";
  s.KeepAliveURL = "127.0.0.1:" + std::to_string(srv_.srv->Port());
  s.CreatedAt = std::chrono::system_clock::now();
  {
    std::lock_guard l(gb_->calls.mu);
    gb_->liveStreams = {{"k", s.MarshalBinary()}};
  }
  Reply r = Do("GET", "/services/loop/streams?page=1&size=10");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 1);
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["channel_id"], d.ID + "_34020000001310000001");
  EXPECT_EQ(r.body["items"][0]["video"]["codec"], "H264");
  EXPECT_EQ(r.body["items"][0]["online_play_count"], 1);

  struct Case {
    std::string target, reason, msg;
  } cases[] = {{"/services/nobody/streams", "ErrServer", "没有可用流媒体"},
               {"/services/a%20b/streams", "ErrBadRequest", "ID格式有误"},
               {"/services/loop/streams?page=x", "ErrBadRequest", "请求参数有误"}};
  for (const auto& tc : cases) {
    Reply f = Do("GET", tc.target);
    EXPECT_EQ(f.status, 400) << tc.target;
    EXPECT_EQ(f.body["reason"], tc.reason) << tc.target;
    EXPECT_EQ(f.body["msg"], tc.msg) << tc.target;
  }
  EXPECT_EQ(logs_->Count(), 0u);  // the listing writes no entry
}

TEST_P(ServiceRoutesTest, SubscribersOfAStream) {
  Reply r = Do("GET", "/services/loop/streams/dev_ch/subscriptions");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["session_id"], "FLVSUB1");
  EXPECT_EQ(r.body["items"][0]["created_at"], "2024-05-01 07:30:00");
  ASSERT_EQ(logs_->Count(), 1u);
  EXPECT_EQ(logs_->Last().Remark, "查询订阅者列表");

  struct Case {
    std::string target, msg;
  } cases[] = {{"/services/loop/streams/other_ch/subscriptions", "group not found"},
               {"/services/nobody/streams/dev_ch/subscriptions", "没有可用流媒体"},
               {"/services/loop/streams/a%20b/subscriptions", "ID格式有误"}};
  for (const auto& tc : cases) {
    Reply f = Do("GET", tc.target);
    EXPECT_EQ(f.status, 400) << tc.target;
    EXPECT_EQ(f.body["msg"], tc.msg) << tc.target << f.raw;
  }
}

// The storage settings of every stream server; one that does not answer fails the request.
TEST_P(ServiceRoutesTest, StreamServerListCarriesEachServersStorage) {
  Reply r = Do("GET", "/services/vaz");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0]["id"], "loop");
  EXPECT_EQ(r.body["items"][0]["storage"]["days"], 7);
  EXPECT_EQ(logs_->Last().Remark, "查询流媒体流服务列表");

  vaz_.push_back(Entry("dead", ClosedPort()));
  uc_.Lookupd.Publish(vaz_);
  PublishVaz();
  Reply f = Do("GET", "/services/vaz");
  EXPECT_EQ(f.status, 400) << f.raw;
  EXPECT_FALSE(f.body.contains("items"));
  EXPECT_FALSE(f.body.contains("msg"));
}

}  // namespace
}  // namespace api
