// The snapshot callback over stand-in steps (paths from validated ids only, each failing
// step) and the notification route's sender check.
#include "internal/web/api/alarm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "lib/pkg/finder/finder.h"
#include "platform/http/test/test_writer.h"

namespace api {
namespace {

class AlarmIFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("alarm_iframe_" + std::to_string(::getpid()));
    files_ = finder::NewEngine(root_.string(), std::chrono::hours(1));
    deps_.files = files_;
    deps_.vazAddr = [this]() -> std::expected<std::string, std::string> {
      if (noServer_) return std::unexpected(std::string("没有可用流媒体"));
      return std::string("127.0.0.1:1");
    };
    deps_.play = [this](const std::string& key) -> std::expected<void, std::string> {
      played_.push_back(key);
      return {};
    };
    deps_.keyFrame = [this](const std::string& addr, const std::string& stream,
                            int64_t) -> std::expected<std::string, std::string> {
      asked_ = addr + " " + stream;
      if (noFrame_) return std::unexpected(std::string("没有找到关键帧"));
      return std::string("\x00\x00\x00\x01\x65", 5);
    };
    deps_.toJpeg = [](std::string_view) -> std::expected<std::string, std::string> { return std::string("\xff\xd8jpg"); };
  }
  void TearDown() override {
    files_->Close();
    std::filesystem::remove_all(root_);
  }
  static alarmcore::Alarm Of(std::string id, std::string device, std::string key) {
    alarmcore::Alarm a;
    a.model.id = std::move(id);
    a.DeviceID = std::move(device);
    a.ChannelID = std::move(key);
    return a;
  }

  std::filesystem::path root_;
  std::shared_ptr<finder::Engine> files_;
  AlarmIFrameDeps deps_;
  std::vector<std::string> played_;
  std::string asked_;
  bool noServer_ = false, noFrame_ = false;
};

TEST_F(AlarmIFrameTest, TheFrameLandsUnderDayDeviceAndChannel) {
  auto shot = AlarmIFrame(deps_);
  auto path = shot(Of("34020000001320000001177000000000Ab3d", "34020000001320000001",
                      "34020000001320000001_34020000001340000001"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(std::regex_match(*path, std::regex("alarm/snaps/[0-9]{8}/34020000001320000001/"
                                                 "34020000001320000001_34020000001340000001/"
                                                 "34020000001320000001177000000000Ab3d\\.jpg\\.kf")))
      << *path;
  EXPECT_EQ(played_, std::vector<std::string>{"34020000001320000001_34020000001340000001"});
  EXPECT_EQ(asked_, "127.0.0.1:1 34020000001320000001_34020000001340000001");
  auto data = files_->ReadFile(path->substr(std::string("alarm/").size()));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "\xff\xd8jpg");
}

TEST_F(AlarmIFrameTest, UnsafeIdsAndFailingStepsWriteNothing) {
  auto shot = AlarmIFrame(deps_);
  struct Case {
    const char* name;
    alarmcore::Alarm a;
  } cases[] = {
      {"device climbs", Of("a1", "..", "x_1")},
      {"channel holds a slash", Of("a1", "dev", "dev_../../etc")},
      {"id holds a slash", Of("../a1", "dev", "dev_1")},
      {"empty device", Of("a1", "", "_1")},
      {"hidden name", Of("a1", ".dev", ".dev_1")},
  };
  for (const auto& c : cases) EXPECT_FALSE(shot(c.a)) << c.name;
  EXPECT_TRUE(played_.empty());
  noServer_ = true;
  EXPECT_EQ(shot(Of("a1", "dev", "dev_1")).error(), "没有可用流媒体");
  noServer_ = false;
  noFrame_ = true;
  EXPECT_EQ(shot(Of("a1", "dev", "dev_1")).error(), "没有找到关键帧");
  std::size_t files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root_); it != decltype(it)(); ++it)
    files += it->is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST(AlarmSenderCheck, OnlyKnownSendersOrTheSecret) {
  conf::Bootstrap bc;
  auto vaz = std::make_shared<conf::VAZ>();
  vaz->LanIP = "10.0.0.7";
  bc.VAZ.push_back(vaz);
  bc.Server.AlarmSenders = {"192.0.2.9", "198.51.100.0/24", "not an address"};
  bc.Server.AlarmSecret = "s3cret";
  http::Router r;
  r.SetTrustedProxies(http::TrustedProxies::Parse({"127.0.0.1"}));
  r.POST("/alarms/notify", AlarmSenderCheck(&bc, lookupd::NewCore(nullptr, {}, data::NewMemoryKv(), bc.VAZ)), [](http::Context& c) { c.String(200, "in"); });
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"loopback", "127.0.0.1", {}, 200},
      {"stream server", "10.0.0.7", {}, 200},
      {"listed address", "192.0.2.9", {}, 200},
      {"listed network", "198.51.100.77", {}, 200},
      {"anyone else", "10.0.0.8", {}, 403},
      {"the secret", "10.0.0.8", {{"X-Alarm-Secret", "s3cret"}}, 200},
      {"a wrong secret", "10.0.0.8", {{"X-Alarm-Secret", "s3cre"}}, 403},
      {"forwarded by the trusted proxy", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, 403},
      {"forwarded, listed", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.9"}}, 200},
      {"forwarded by someone else", "10.0.0.8", {{"X-Forwarded-For", "127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    auto req = http::test::MakeRequest("POST", "/alarms/notify", "{}");
    req.remote_ip = c.remote;
    for (const auto& [k, v] : c.headers) req.header.Set(k, v);
    http::test::RecordingWriter w;
    r.ServeHTTP(req, w);
    EXPECT_EQ(w.Status(), c.want) << c.name;
    if (c.want == 403) EXPECT_EQ(nlohmann::json::parse(w.body), (nlohmann::json{{"msg", "forbidden"}})) << c.name;
  }
  // No secret configured: an empty header is no secret.
  bc.Server.AlarmSecret.clear();
  auto req = http::test::MakeRequest("POST", "/alarms/notify", "{}");
  req.remote_ip = "10.0.0.8";
  req.header.Set("X-Alarm-Secret", "");
  http::test::RecordingWriter w;
  r.ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 403);
}

}  // namespace
}  // namespace api
