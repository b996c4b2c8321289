// GB28181 record download and playback-control routes over the real device core.
#include <gmock/gmock.h>

#include <thread>

#include "internal/web/api/device/device_fixture.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/sse/sse.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DeviceAPITest;
using testing::Reply;

// Drives the download, stop and playback routes through HTTP-style requests and checks both the
// replies and what reached the fake GB side, gb_. The fixture stores one GB28181 and one ONVIF
// channel and fixes a ten-minute span, from which Query builds requests and name_ gives the
// expected task name. Downloads end on their own time, so the tests wait with WaitFreed and
// WaitDownloadsEnded before they look at the outcome.
constexpr char kGB[] = "34020000001320000001";
constexpr char kCam[] = "34020000001310000001";

class GBRecordsHandlersTest : public DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before core_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    gbCh_ = PutChannel(PutDevice(kGB, "GB28181"), kCam).ID;
    onvifCh_ = PutChannel(PutDevice("Ocam", "ONVIF"), "profile_1").ID;
    // The span is built from local time because the name holds local digits; name_ then matches in
    // whatever time zone the test runs.
    start_ = Ms(media::testing::LocalTime(2026, 12, 1, 8, 0, 0));
    end_ = Ms(media::testing::LocalTime(2026, 12, 1, 8, 10, 0));
  }
  static int64_t Ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::string Query(const std::string& channel, const std::string& extra = "") const {
    return "?channel_id=" + channel + "&start=" + std::to_string(start_) + "&end=" + std::to_string(end_) + extra;
  }
  // Polls up to 500 times with 10 ms between tries, about five seconds, because a name may be
  // released by the task's own end and not by the request. False means it was still taken at the
  // last look.
  bool WaitFreed(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (!core_->Rd->Has(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string gbCh_, onvifCh_;
  int64_t start_ = 0, end_ = 0;
  const std::string name_ = std::string(kCam) + "_20261201080000_20261201081000.mp4";
};
OMB_BOTH_ENGINES(GBRecordsHandlersTest);

TEST_P(GBRecordsHandlersTest, ADownloadIsNamedRegisteredOnceAndStopped) {
  // The fake download is held open, so the name is still registered when the second request comes;
  // a download that ended at once could let it through.
  gb_->downloadWaits = true;
  Reply r = Do("POST", "/channels/records/download" + Query(gbCh_, "&ssrc=12-34"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, nlohmann::json({{"channel_id", gbCh_},
                                    {"event_url", "http://example.test:8080/events?stream=" + name_}}));
  EXPECT_TRUE(core_->Rd->Has(name_));
  EXPECT_TRUE(uc_.Sse->StreamExists(name_));

  // This request has no ssrc and is refused all the same, since the name depends only on the
  // channel and the span.
  Reply twice = Do("POST", "/channels/records/download" + Query(gbCh_));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body.value("msg", ""), "任务已存在");

  Reply stop = Do("POST", "/channels/records/download/stop" + Query(gbCh_));
  ASSERT_EQ(stop.status, 200) << stop.raw;
  EXPECT_EQ(stop.body, nlohmann::json({{"download_url", "http://example.test:8080/gbrecords/" + name_}}));
  EXPECT_TRUE(WaitFreed(name_));
  EXPECT_TRUE(gb_->WaitDownloadsEnded(1));
  {
    // The list of downloads is read under the fake's mutex, as it is shared with the code that
    // runs them.
    std::lock_guard l(gb_->calls.mu);
    ASSERT_EQ(gb_->downloads.size(), 1u);
    // The query said 12-34: the dashes are gone by the time the stream id reaches the device side.
    EXPECT_EQ(gb_->downloads[0].VAZStreamID, "1234");
  }
  // Freed by the stop: the span can be downloaded again.
  gb_->downloadWaits = false;
  Reply again = Do("POST", "/channels/records/download" + Query(gbCh_));
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_TRUE(gb_->WaitDownloadsEnded(2));
  EXPECT_TRUE(WaitFreed(name_));  // and by the end of the task
}

TEST_P(GBRecordsHandlersTest, ChannelStepFailures) {
  for (std::string path : {"/channels/records/download", "/channels/records/download/stop"}) {
    Reply missing = Do("POST", path + Query("nope"));
    EXPECT_EQ(missing.status, 400) << path;
    EXPECT_EQ(missing.body.value("msg", ""), "通道不存在") << path;
    // "soon" is not a number, so binding the query fails before any channel is looked up.
    Reply bad = Do("POST", path + "?channel_id=" + gbCh_ + "&start=soon");
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body.value("reason", ""), web::ErrBadRequest.Reason()) << path;
  }
  // A stop of a span that is not downloading still answers the file's address.
  Reply idle = Do("POST", "/channels/records/download/stop" + Query(gbCh_));
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body.value("download_url", ""), "http://example.test:8080/gbrecords/" + name_);
}

TEST_P(GBRecordsHandlersTest, ARefusedDownloadLeavesItsNameFree) {
  // The first request registers the name and is then refused by the core. Only the second round
  // shows that the handler released it: a name left behind would answer that the task exists.
  for (int i = 0; i < 2; ++i) {
    Reply r = Do("POST", "/channels/records/download" + Query(onvifCh_));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("msg", ""), media::kErrUnsupported);  // never "任务已存在"
  }
  EXPECT_FALSE(core_->Rd->Has("profile_1_20261201080000_20261201081000.mp4"));
}

TEST_P(GBRecordsHandlersTest, PlaybackControlSetsTheSpeed) {
  struct Case {
    std::string body;
    int status;
    std::string msg, detail;
  } cases[] = {
      {"", 400, "", "正文不能为空"},
      {R"({"cmd":"play","scale":0,"ssrc":"1"})", 400, "scale 或 cmd 不能为空", ""},
      {R"({"scale":2,"ssrc":"1"})", 400, "scale 或 cmd 不能为空", ""},
      {R"({"cmd":"play","scale":-1})", 400, "scale 或 cmd 不能为空", ""},
  };
  // An empty msg or detail in a case means that this part of the reply is not checked.
  for (const auto& c : cases) {
    Reply r = Do("PUT", "/channels/" + gbCh_ + "/playback", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.body.value("msg", ""), c.msg) << c.body;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["details"], nlohmann::json::array({c.detail})) << c.body;
    }
  }
  // Refused input must stop in the handler, so the fake has not been asked anything yet.
  EXPECT_THAT(gb_->calls.Asked(), IsEmpty());

  Reply ok = Do("PUT", "/channels/" + gbCh_ + "/playback", R"({"cmd":"play","scale":2,"ssrc":"01-23-45"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, nlohmann::json({{"channel_id", gbCh_}, {"scale", 2}, {"cmd", "play"}}));
  // The command "play" is not one of the steering words, so it becomes a speed request with scale
  // 2 and the SSRC without dashes.
  EXPECT_THAT(gb_->calls.Asked(), ElementsAre(std::string("RecordPlaySpeed|") + kGB + "|" + kCam + " 012345 2.000000"));

  // Pause, resume and seek go to the device as such; the speed stays as it was.
  struct Steer {
    std::string body, asked;
  } steers[] = {
      {R"({"cmd":"PAUSE","scale":1,"ssrc":"0-1"})", "RecordPlayPause|" + std::string(kGB) + "|01"},
      {R"({"cmd":"resume","scale":1,"ssrc":"01"})", "RecordPlayResume|" + std::string(kGB) + "|01"},
      {R"({"cmd":"seek","scale":1,"ssrc":"01","position":120})", "RecordPlaySeek|" + std::string(kGB) + "|01 120"},
  };
  for (const auto& s : steers) {
    Reply r = Do("PUT", "/channels/" + gbCh_ + "/playback", s.body);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.raw;
    // The newest entry is compared, as the list still holds the earlier calls. "PAUSE" with "0-1"
    // covers both the case folding and the dash removal.
    EXPECT_EQ(gb_->calls.Asked().back(), s.asked);
  }
  // One speed request and three steering requests make four, which proves that steering did not
  // send a speed as well.
  EXPECT_EQ(gb_->calls.Asked().size(), 4u);

  Reply missing = Do("PUT", "/channels/nope/playback", R"({"cmd":"play","scale":4,"ssrc":"1"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body.value("msg", ""), "通道不存在");
}

}  // namespace
}  // namespace api
