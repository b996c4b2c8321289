// The snapshot routes: camera files of ONVIF channels, key frames from a loopback stand-in of
// the stream server, the start of a GB28181 stream when no frame is there, the alarm capture.
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "internal/web/api/device/device_fixture.h"
#include "platform/http/server.h"

namespace api {
namespace {

using json = nlohmann::json;
using testing::Reply;
namespace fs = std::filesystem;

// The stream server's key-frame route: a frame per stream name, after `failures` refusals.
struct FrameServer {
  FrameServer() {
    router.GET("/api/groups/:name/snapshot", [this](http::Context& c) {
      std::lock_guard l(mu);
      std::string name(c.Param("name"));
      asked.push_back(std::stoll(c.Query("timestamp")));
      auto it = frames.find(name);
      if (it == frames.end() || failures[name]-- > 0) return c.JSONText(400, R"({"msg":"没有找到关键帧"})");
      c.JSONText(200, json{{"msg", "ok"}, {"data", jsonx::Base64Encode(it->second, false, true)}}.dump());
    });
    srv = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0", .handler = router.AsHandler()});
    EXPECT_FALSE(srv->Listen());
    th = std::thread([this] { srv->Serve(); });
  }
  ~FrameServer() {
    srv->Close();
    th.join();
  }
  std::vector<std::int64_t> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  std::mutex mu;
  std::map<std::string, std::string> frames;
  std::map<std::string, int> failures;
  std::vector<std::int64_t> asked;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::thread th;
};

// An ONVIF bridge whose refresh writes the camera's picture into the snapshot folder.
class SnapOnvif : public media::testing::FakeOnvif {
 public:
  fs::path dir;
  bool writes = true;
  std::string refuse;
  media::asio::awaitable<media::Expected<std::string>> RefreshSnapshot(std::string d, std::string k) override {
    (void)calls.Ask("RefreshSnapshot", d, k);
    if (!refuse.empty()) co_return std::unexpected(refuse);
    if (writes) std::ofstream(dir / (d + "_" + k + ".jpeg"), std::ios::binary) << "fresh-jpeg";
    co_return std::string();
  }
};

class SnapshotRoutesTest : public testing::DeviceAPITest {
 protected:
  void SetUp() override {
    // The snapshot store lives in the working folder: a folder of this test's own.
    old_ = fs::current_path();
    work_ = fs::temp_directory_path() / ("snapshot-routes-" + std::to_string(::getpid()));
    fs::create_directories(work_ / "temporary" / "snaps");
    fs::current_path(work_);
    snapOnvif_->dir = work_ / "temporary" / "snaps";
    onvif_ = snapOnvif_;
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vaz_.clear();
    auto v = std::make_shared<conf::VAZ>();
    v->ServerID = "loop";
    v->LanIP = "127.0.0.1";
    v->HTTPPort = frames_.srv->Port();
    vaz_.push_back(v);
    uc_.Lookupd = lookupd::NewCore(nullptr, slog::Logger(), kv_, vaz_);
    PublishVaz();  // the device core's selection too
  }
  void TearDown() override {
    DeviceAPITest::TearDown();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  void PutFile(const std::string& name, const std::string& data, std::chrono::hours age) {
    auto p = work_ / "temporary" / "snaps" / name;
    std::ofstream(p, std::ios::binary) << data;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  void SetFrame(const std::string& stream, std::string data, int failures = 0) {
    std::lock_guard l(frames_.mu);
    frames_.frames[stream] = std::move(data);
    frames_.failures[stream] = failures;
  }
  static std::string B64(const std::string& s) { return jsonx::Base64Encode(s, false, true); }
  std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  fs::path old_, work_;
  std::shared_ptr<SnapOnvif> snapOnvif_ = std::make_shared<SnapOnvif>();
  FrameServer frames_;
};
OMB_BOTH_ENGINES(SnapshotRoutesTest);

TEST_P(SnapshotRoutesTest, OnvifChannelsAnswerTheCameraFile) {
  auto cam = PutDevice("Ocam1", "ONVIF");
  auto ch = PutChannel(cam, "profile_1");
  PutFile(ch.ID + ".jpeg", "old-jpeg", std::chrono::hours(24 * 5));

  // The read route takes the file whatever its age.
  Reply get = Do("GET", "/channels/" + ch.ID + "/snapshot");
  ASSERT_EQ(get.status, 200) << get.raw;
  EXPECT_EQ(get.body["img"], B64("old-jpeg"));
  EXPECT_EQ(get.body["type"], "image/jpeg");
  EXPECT_EQ(get.header.Get("X-Content-Type"), "image/jpeg");
  EXPECT_LT(get.body["created_at"].get<std::int64_t>(), Now() - 24 * 3600 * 4);

  // The create route refreshes it first and answers the new file.
  Reply post = Do("POST", "/channels/" + ch.ID + "/snapshot", "");
  ASSERT_EQ(post.status, 200) << post.raw;
  EXPECT_EQ(post.body["img"], B64("fresh-jpeg"));
  EXPECT_EQ(snapOnvif_->calls.Asked().back(), "RefreshSnapshot|Ocam1|profile_1");

  // No fresh file (the camera wrote elsewhere): the stream server's frame instead.
  snapOnvif_->writes = false;
  PutFile(ch.ID + ".jpeg", "old-jpeg", std::chrono::hours(24 * 5));
  SetFrame(ch.GetStreamName(), "key-frame");
  Reply fallback = Do("POST", "/channels/" + ch.ID + "/snapshot", R"({"time_s":3600})");
  ASSERT_EQ(fallback.status, 200) << fallback.raw;
  EXPECT_EQ(fallback.body["img"], B64("key-frame"));
  EXPECT_EQ(fallback.body["type"], "keyframe");

  snapOnvif_->refuse = "offline";
  Reply refused = Do("POST", "/channels/" + ch.ID + "/snapshot", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["reason"], "ErrDevice");
  EXPECT_EQ(refused.body["msg"], "生成快照失败");
}

TEST_P(SnapshotRoutesTest, KeyFramesOfTheLiveStream) {
  auto d = PutDevice("PULLdev000001", "PULL");
  auto ch = PutChannel(d, "c1");
  // Not running: 200 without an image.
  Reply none = Do("GET", "/channels/" + ch.ID + "/snapshot");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_TRUE(none.body["img"].is_null());
  EXPECT_EQ(none.body["type"], "image/jpeg");

  SetFrame(ch.GetStreamName(), std::string("\x00\x00\x00\x01key", 7));
  Reply got = Do("GET", "/channels/" + ch.ID + "/snapshot?time_s=60&w=100&img=true");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["img"], B64(std::string("\x00\x00\x00\x01key", 7)));
  EXPECT_EQ(got.body["type"], "keyframe");
  EXPECT_EQ(got.header.Get("X-Content-Type"), "keyframe");

  // How far back the create route asks: time_s, else three days.
  struct Case {
    std::string body;
    std::int64_t back;
  } cases[] = {{"", 259200}, {R"({"time_s":0})", 259200}, {R"({"time_s":-5})", 259200}, {R"({"time_s":60})", 60}};
  for (const auto& tc : cases) {
    std::int64_t before = Now();
    Reply r = Do("POST", "/channels/" + ch.ID + "/snapshot", tc.body);
    ASSERT_EQ(r.status, 200) << tc.body << r.raw;
    std::int64_t asked = frames_.Asked().back();
    EXPECT_GE(asked, before - tc.back) << tc.body;
    EXPECT_LE(asked, Now() - tc.back) << tc.body;
  }
}

TEST_P(SnapshotRoutesTest, AGB28181StreamIsStartedWhenNoFrameIsThere) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  SetFrame(ch.GetStreamName(), "gb-frame", 1);  // the first ask finds nothing
  Reply r = Do("POST", "/channels/" + ch.ID + "/snapshot", "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["img"], B64("gb-frame"));
  {
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->calls.plays.size(), 1u);
    EXPECT_EQ(gb_->calls.plays[0].ChannelID, "34020000001310000001");
  }
  // A second refusal: the stream server's text as the detail.
  SetFrame(ch.GetStreamName(), "gb-frame", 2);
  Reply f = Do("POST", "/channels/" + ch.ID + "/snapshot", "");
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.body["reason"], "ErrBadRequest");
  EXPECT_EQ(f.body["details"], json::array({"没有找到关键帧"}));
}

TEST_P(SnapshotRoutesTest, ChannelIdsAreCheckedBeforeAnyFileIsRead) {
  // A file outside the snapshot folder that a climbing id would name (a "/" never reaches the
  // handler: the router takes no encoded slash into a parameter).
  std::ofstream(work_ / "temporary" / "Oout.jpeg") << "outside";
  struct Case {
    std::string method, id, msg;
  } cases[] = {
      {"GET", "O%5C..%5COout", "ID格式有误"}, {"POST", "O%5C..%5COout", "ID格式有误"},
      {"GET", "O%20x", "ID格式有误"},
      {"GET", "Onobody_p", "通道不存在"},     {"POST", "Onobody", "设备信息错误"},
      {"GET", "34020000001320000001_x", "通道不存在"},
  };
  for (const auto& tc : cases) {
    Reply r = Do(tc.method, "/channels/" + tc.id + "/snapshot", "");
    EXPECT_NE(r.raw.find(tc.msg), std::string::npos) << tc.method << " " << tc.id << ": " << r.raw;
    EXPECT_EQ(r.raw.find(B64("outside")), std::string::npos);
  }
}

TEST_P(SnapshotRoutesTest, DeviceRouteByChannelReference) {
  auto cam = PutDevice("Ocam1", "ONVIF");
  auto onvifCh = PutChannel(cam, "profile_1");
  auto gb = PutDevice("34020000001320000001", "GB28181");
  PutChannel(gb, "34020000001310000001");
  struct Case {
    std::string body;
    int status;
    json want;  // the answer, or the failure's fields
  } cases[] = {
      {"", 400, {{"msg", "请求参数有误"}, {"details", {"正文不能为空"}}}},
      {R"({"device_id":"d","bid":"b"})", 400, {{"reason", "ErrNotFound"}, {"details", {"deviceID[d] bid[b]"}}}},
      {R"({"device_id":"Ocam1","bid":"profile_1"})", 200,
       {{"url", "http://127.0.0.1:10000/snapshot/" + onvifCh.ID + ".jpeg"}}},
      // The device core has no capture of its own yet.
      {R"({"device_id":"34020000001320000001","bid":"34020000001310000001"})", 400, {{"msg", "待实现"}}},
  };
  for (const auto& tc : cases) {
    Reply r = Do("POST", "/devices/snapshot", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << r.raw;
    if (tc.status == 200) EXPECT_EQ(r.body, tc.want);
    else
      for (auto& [k, v] : tc.want.items()) EXPECT_EQ(r.body[k], v) << tc.body << " " << k;
  }
  std::lock_guard l(gb_->calls.mu);
  ASSERT_EQ(gb_->calls.plays.size(), 1u);  // the GB28181 channel's stream was started
  EXPECT_EQ(gb_->calls.plays[0].ChannelID, "34020000001310000001");
  EXPECT_EQ(onvif_->calls.plays.size(), 0u);
}

}  // namespace
}  // namespace api
