// PL device command routes.
#include <gtest/gtest.h>

#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using testing::DeviceAPITest;
using testing::Reply;

class PLHandlersTest : public DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PutDevice("PL1", "PLSDK");
  }
};
OMB_BOTH_ENGINES(PLHandlersTest);

// No bridge of the family's SDK is wired: a command that would reach no device is refused,
// never answered as done, and the recorder still writes its entry.
TEST_P(PLHandlersTest, CommandsWithoutABridgeAreNotSupported) {
  struct Case {
    std::string method, path, body;
    bool recorded;
  } cases[] = {
      {"POST", "/devices/PL1/logs:toggle", R"({"enabled":true})", true},
      {"POST", "/devices/PL1/logs:anything", R"({"enabled":false})", true},
      {"POST", "/devices/PL1/led:toggle", R"({"enabled":true})", true},
      {"POST", "/devices/PL1/screen:turn", R"({"tb":true})", true},
      {"GET", "/devices/PL1/screen", "", true},
      {"PUT", "/devices/PL1/screen", R"({"channel":1,"width":1920,"height":1080,"codec":"h264"})", true},
      {"GET", "/devices/PL1/1400", "", true},
      {"PUT", "/devices/PL1/1400", R"({"ipv4_address":"192.0.2.1","username":"u","port_no":80})", true},
      {"PUT", "/devices/PL1/sound", R"({"value":100})", true},
      {"POST", "/devices/PL1/light:toggle", R"({"value":2})", true},
      {"GET", "/devices/PL1/info", "", true},
      {"POST", "/devices/PL1/handler", R"({"action":"PL_COMMAND_REBOOT"})", true},
      {"GET", "/devices/PL1/client/api/light/get", "", false},
      {"POST", "/devices/PL1/client/api/preset/curise", R"({"any":"text"})", false},
      {"POST", "/devices/PL1/client/not/in/the/table", "raw words", false},
  };
  for (const auto& tc : cases) {
    std::size_t before = logs_->Count();
    Reply r = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 400) << tc.path << " " << r.raw;
    EXPECT_EQ(r.body["reason"], "ErrNotSupport") << tc.path << " " << r.raw;
    EXPECT_EQ(r.body["msg"], "该设备不支持的操作") << tc.path;
    EXPECT_EQ(logs_->Count(), before + (tc.recorded ? 1 : 0)) << tc.path;
  }
  EXPECT_TRUE(gb_->calls.Asked().empty());
}

// The checks of the body come first, with the texts the browser shows.
TEST_P(PLHandlersTest, BodiesAreCheckedBeforeTheDevice) {
  struct Case {
    std::string method, path, body, msg, detail;
  } cases[] = {
      {"POST", "/devices/PL1/logs:toggle", "", "请求参数有误", "正文不能为空"},
      {"POST", "/devices/PL1/led:toggle", "", "请求参数有误", "正文不能为空"},
      {"POST", "/devices/PL1/screen:turn", "", "请求参数有误", "正文不能为空"},
      {"PUT", "/devices/PL1/screen", "", "请求参数有误", "正文不能为空"},
      {"PUT", "/devices/PL1/1400", "", "请求参数有误", "正文不能为空"},
      {"PUT", "/devices/PL1/sound", "", "请求参数有误", "正文不能为空"},
      {"POST", "/devices/PL1/light:toggle", "", "请求参数有误", "正文不能为空"},
      {"POST", "/devices/PL1/handler", "", "请求参数有误", "正文不能为空"},
      {"POST", "/devices/PL1/logs:toggle", R"({"enabled":"yes"})", "请求参数有误",
       "正文包含不正确的格式类型 \"enabled\""},
      {"PUT", "/devices/PL1/sound", R"({"value":101})", "请检查请求参数!", ""},
      {"PUT", "/devices/PL1/sound", R"({"value":-1})", "请检查请求参数!", ""},
      {"POST", "/devices/PL1/light:toggle", R"({"value":3})", "请检查请求参数！", ""},
      {"POST", "/devices/PL1/light:toggle", R"({"value":-1})", "请检查请求参数！", ""},
      {"PUT", "/devices/PL1/1400", R"({"ipv4_address":"192.0.2.1","port_no":80})", "请检查请求参数！", ""},
      {"PUT", "/devices/PL1/1400", R"({"username":"u","port_no":80})", "请检查请求参数！", ""},
      {"PUT", "/devices/PL1/1400", R"({"ipv4_address":"192.0.2.1","username":"u"})", "请检查请求参数！", ""},
      {"PUT", "/devices/a'b/sound", R"({"value":1})", "ID格式有误", ""},
      {"GET", "/devices/a'b/info", "", "ID格式有误", ""},
  };
  for (const auto& tc : cases) {
    Reply r = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 400) << tc.path << " " << tc.body;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << tc.path << " " << tc.body << ": " << r.raw;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.path << " " << tc.body;
    if (!tc.detail.empty()) EXPECT_EQ(r.body["details"], nlohmann::json::array({tc.detail})) << r.raw;
  }
  // Without credentials the chain refuses first.
  EXPECT_EQ(Do("PUT", "/devices/PL1/sound", R"({"value":1})", std::nullopt).status, 401);
}

}  // namespace
}  // namespace api
