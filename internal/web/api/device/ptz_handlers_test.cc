// What the PTZ and preset routes answer and send over the real device core.
#include <gmock/gmock.h>

#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DeviceAPITest;
using testing::Reply;

constexpr char kGB[] = "34020000001320000001";
constexpr char kCam[] = "34020000001310000001";

class PTZHandlersTest : public DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gbCh_ = PutChannel(PutDevice(kGB, "GB28181"), kCam).ID;
    onvifCh_ = PutChannel(PutDevice("Ocam", "ONVIF"), "profile_1").ID;
  }
  std::string gbCh_, onvifCh_;
  const std::string to_ = std::string(kGB) + "|" + kCam;
};
OMB_BOTH_ENGINES(PTZHandlersTest);

// Lock, cruise and cruise stop are PL commands: answered at once, nothing reaches a bridge,
// whatever the device.
TEST_P(PTZHandlersTest, LockAndCruiseAnswerTheDeviceAndMoveNothing) {
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/devices/PLnone/ptz/start", R"({"direction":"Lock","channel_id":"x"})"},
      {"/devices/PLnone/ptz/stop", R"({"direction":"LOCK"})"},
      {"/devices/PLnone/ptz/stop", R"({"direction":"cruise","speed":5000})"},
      {"/devices/PLnone/ptz/cruise", R"({"presets":[1,3,2]})"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.raw;
    EXPECT_EQ(r.body, nlohmann::json({{"device_id", "PLnone"}})) << c.path;
  }
  EXPECT_THAT(gb_->calls.Asked(), IsEmpty());
  EXPECT_THAT(onvif_->calls.Asked(), IsEmpty());
}

TEST_P(PTZHandlersTest, BodiesThatDoNotDecodeAreRefused) {
  struct Case {
    std::string method, path, body, detail;
  } cases[] = {
      {"POST", "/devices/D1/ptz/start", "", "正文不能为空"},
      {"POST", "/devices/D1/ptz/stop", "", "正文不能为空"},
      {"POST", "/devices/D1/ptz/cruise", "", "正文不能为空"},
      {"PUT", "/devices/D1/preset", "", "正文不能为空"},
      {"POST", "/devices/D1/ptz/start", R"({"direction":"lock",)", "格式错误"},
      {"POST", "/devices/D1/ptz/start", R"({"speed":"fast"})", "正文包含不正确的格式类型 \"speed\""},
      {"PUT", "/devices/D1/preset", R"({"index":"3"})", "正文包含不正确的格式类型 \"index\""},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << r.raw;
    EXPECT_EQ(r.body["details"], nlohmann::json::array({c.detail})) << c.path << " " << c.body << ": " << r.raw;
  }
  for (std::string body : {R"({"presets":[]})", "{}"}) {
    Reply r = Do("POST", "/devices/D1/ptz/cruise", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["msg"], "未选择任何预置位") << body;
  }
}

TEST_P(PTZHandlersTest, StartPassesDirectionAndSpeedWithinRange) {
  struct Case {
    std::string direction;
    int speed;
    bool sent;
  } cases[] = {
      {"LEFT", 50, true},
      {"ZOOM_IN", 0, true},
      {"TOP_RIGHT", 100, true},
      {"Spin", 10, true},  // unknown words reach the bridge, which sends code 0
      {"LEFT", -1, false},
      {"LEFT", 101, false},
      {"LEFT", 2147483647, false},
  };
  for (const auto& c : cases) {
    gb_->calls.asked.clear();
    Reply r = Do("POST", std::string("/devices/") + kGB + "/ptz/start",
                 nlohmann::json{{"direction", c.direction}, {"speed", c.speed}, {"channel_id", gbCh_}}.dump());
    if (c.sent) {
      EXPECT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body["device_id"], kGB);
      EXPECT_THAT(gb_->calls.Asked(),
                  ElementsAre("PTZControll|" + to_ + " " + c.direction + " " + std::to_string(c.speed)));
    } else {
      EXPECT_EQ(r.status, 400) << c.speed;
      EXPECT_EQ(r.body["reason"], "ErrBadRequest");
      EXPECT_EQ(r.body["details"], nlohmann::json::array({"speed[" + std::to_string(c.speed) + "] not in 0..100"}));
      EXPECT_THAT(gb_->calls.Asked(), IsEmpty()) << c.speed;
    }
  }
  // A stop is never refused for its speed.
  gb_->calls.asked.clear();
  Reply stop = Do("POST", std::string("/devices/") + kGB + "/ptz/stop",
                  nlohmann::json{{"direction", "LEFT"}, {"speed", 900}, {"channel_id", gbCh_}}.dump());
  EXPECT_EQ(stop.status, 200) << stop.raw;
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre("PTZStopControll|" + to_));
}

TEST_P(PTZHandlersTest, CoreRefusalsAndBadIdsReachTheClient) {
  struct Case {
    std::string method, target, body, reason, msg;
  } cases[] = {
      {"POST", "/devices/D1/ptz/start", R"({"direction":"LEFT","speed":50})", "ErrDevice", "该协议不支持的功能"},
      {"POST", "/devices/missing/ptz/stop", nlohmann::json{{"channel_id", gbCh_}}.dump(), "ErrNotFound", "设备不存在"},
      {"POST", "/devices/D1/ptz/start", R"({"direction":"LEFT","channel_id":"../etc"})", "ErrBadRequest",
       "ID格式有误"},
      {"PUT", "/devices/D1/preset", R"({"index":1,"channel_id":"a'b"})", "ErrBadRequest", "ID格式有误"},
      {"POST", "/devices/D1/preset/1?channel_id=a%20b", "", "ErrBadRequest", "ID格式有误"},
      {"GET", std::string("/devices/preset?device_id=Ocam&channel_id=") + gbCh_, "", "ErrBadRequest",
       "设备与通道不匹配"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body["reason"], c.reason) << c.target << ": " << r.raw;
    EXPECT_EQ(r.body["msg"], c.msg) << c.target;
  }
  EXPECT_THAT(gb_->calls.Asked(), IsEmpty());
}

TEST_P(PTZHandlersTest, PresetRoutesSendTheIndexOfPathOrBody) {
  const std::string gbDev = std::string("/devices/") + kGB;
  struct Case {
    std::string method, target, body;
    int status;
    std::string sent;  // what the GB28181 bridge got, "" for nothing
  } cases[] = {
      {"PUT", gbDev + "/preset", nlohmann::json{{"index", 3}, {"name", "door"}, {"channel_id", gbCh_}}.dump(), 200,
       "PresetControl|" + to_ + " SET 3 door"},
      {"POST", gbDev + "/preset/5?channel_id=" + gbCh_, "", 200, "PresetControl|" + to_ + " GOTO 5 "},
      {"DELETE", gbDev + "/preset/+7?channel_id=" + gbCh_, "", 200, "PresetControl|" + to_ + " DELETE 7 "},
      // Not a number: preset 0, which a GB28181 camera does not have.
      {"POST", gbDev + "/preset/abc?channel_id=" + gbCh_, "", 400, ""},
      {"DELETE", gbDev + "/preset/3x?channel_id=" + gbCh_, "", 400, ""},
      {"PUT", gbDev + "/preset", nlohmann::json{{"index", 256}, {"channel_id", gbCh_}}.dump(), 400, ""},
  };
  for (const auto& c : cases) {
    gb_->calls.asked.clear();
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.body, nlohmann::json({{"device_id", kGB}}));
      EXPECT_THAT(gb_->calls.Asked(), ElementsAre(c.sent));
    } else {
      EXPECT_EQ(r.body["reason"], "ErrBadRequest");
      EXPECT_THAT(gb_->calls.Asked(), IsEmpty());
    }
  }
  // An ONVIF preset token may be "0": the letters go to the camera as preset 0.
  Reply r = Do("POST", "/devices/Ocam/preset/abc?channel_id=" + onvifCh_);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_THAT(onvif_->calls.Asked(), ElementsAre("PresetControl|Ocam|profile_1 GOTO 0 "));
}

TEST_P(PTZHandlersTest, FindPresetNamesUnnamedPresetsByTheirPlace) {
  gb_->presets = {{"1", "", {}}, {"4", "门口", {}}, {"9", "", {}}};
  Reply r = Do("GET", std::string("/devices/preset?device_id=") + kGB + "&channel_id=" + gbCh_);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, nlohmann::json::parse(R"({"total":3,"items":[
      {"name":"预置位0","index":"1","enabled":true},
      {"name":"门口","index":"4","enabled":true},
      {"name":"预置位2","index":"9","enabled":true}]})"));
}

}  // namespace
}  // namespace api
