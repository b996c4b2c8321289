/*
 * Drives the frame view through a router with prepared statistics instead of a running stream.
 * SetUp fills a fake observer with three streams and registers the routes; the tests send targets
 * through Get and examine the recorded status, body and content type. The fixture is built anew
 * for each test, so changes to the streams do not carry over.
 */
#include "vidadedav/pkg/httpapi/dataview/dataview.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "platform/http/test/test_writer.h"

namespace {

class FakeStats : public dataview::IPacketDataObserver {
 public:
  std::optional<base::StatGroup> StatGroup(const std::string& name) override {
    auto it = stats.find(name);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, base::StatGroup> stats;
};

base::FrameInfo Frame(const char* type, const char* codec, uint32_t pts) {
  base::FrameInfo f;
  f.Type = type;
  f.Codec = codec;
  // The pts tells the frames of one kind apart, so a test can see from one number which record a
  // frame came from.
  f.Pts = f.Dts = pts;
  f.Size = 100 + pts;
  return f;
}

struct Served {
  int status;
  std::string body;
  std::string contentType;
};

class DataViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view and the fixture share this observer, so streams added after AddRouter are still
    // found.
    stats_ = std::make_shared<FakeStats>();
    view_ = std::make_unique<dataview::PacketDataView>(stats_);
    view_->AddRouter(router_);

    base::StatGroup both;
    both.StreamName = "cam1";
    base::RecordPerSec s1, s2, empty;
    s1.Videos = jsonx::Array<base::FrameInfo>{Frame("video", "H264", 0), Frame("video", "H264", 40)};
    s1.Audios = jsonx::Array<base::FrameInfo>{Frame("audio", "AAC", 0)};
    s2.Videos = jsonx::Array<base::FrameInfo>{Frame("video", "H264", 1000)};
    s2.Audios = jsonx::Array<base::FrameInfo>{Frame("audio", "AAC", 1000), Frame("audio", "AAC", 1023)};
    // The record without frames sits in the middle, so joining has to pass over it: 2 + 0 + 1
    // videos and 1 + 0 + 2 audios, three of each.
    both.FrameInfos = {s1, empty, s2};
    stats_->stats["cam1"] = both;

    base::StatGroup videoOnly;
    base::RecordPerSec v;
    v.Videos = jsonx::Array<base::FrameInfo>{Frame("video", "H265", 7)};
    videoOnly.FrameInfos = {v};
    stats_->stats["vonly"] = videoOnly;

    // Statistics exist for this stream but hold no frame, which reaches 404 by another branch than
    // an unknown name does.
    base::StatGroup noFrames;
    noFrames.FrameInfos = {empty, empty};
    stats_->stats["idle"] = noFrames;
  }

  Served Get(const std::string& target) {
    auto req = http::test::MakeRequest("GET", target);
    http::test::RecordingWriter w;
    router_.ServeHTTP(req, w);
    return {w.Status(), w.body, std::string(w.Headers().Get("Content-Type"))};
  }

  std::shared_ptr<FakeStats> stats_;
  std::unique_ptr<dataview::PacketDataView> view_;
  http::Router router_;
};

TEST_F(DataViewTest, InterviewJoinsFramesOfEverySecondInOrder) {
  auto r = Get("/dataview/interview?stream_name=cam1");
  ASSERT_EQ(r.status, 200);
  // The parsed object serves for values only: nlohmann::json sorts its keys, so their order is
  // checked on the raw text.
  auto j = nlohmann::json::parse(r.body);
  // Key order is part of the reply.
  EXPECT_EQ(r.body.find("\"video_codec\""), 1u);
  EXPECT_LT(r.body.find("\"audio_codec\""), r.body.find("\"videos\""));
  EXPECT_LT(r.body.find("\"videos\""), r.body.find("\"audios\""));
  EXPECT_EQ(j["video_codec"], "H264");
  EXPECT_EQ(j["audio_codec"], "AAC");
  ASSERT_EQ(j["videos"].size(), 3u);
  ASSERT_EQ(j["audios"].size(), 3u);
  // Index 2 is the last place. The pts 1000 is the only video of the third record and 1023 its
  // second audio, so later records follow earlier ones.
  EXPECT_EQ(j["videos"][2]["pts"], 1000);
  EXPECT_EQ(j["audios"][2]["pts"], 1023);
  EXPECT_TRUE(j["videos"][0].contains("seqence_number"));
  EXPECT_TRUE(j["videos"][0].contains("is_key"));
}

TEST_F(DataViewTest, InterviewAnswers) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/dataview/interview", 400},                         // no stream name
      {"/dataview/interview?stream_name=", 400},            // empty stream name
      {"/dataview/interview?stream_name=nobody", 404},      // no statistics
      {"/dataview/interview?stream_name=idle", 404},        // statistics without frames
      {"/dataview/interview?stream_name=vonly", 200},       // one kind only still answers
      {"/dataview/view", 400},                              // page without a stream name
      {"/dataview/favicon.ico", 200},
      {"/dataview/interview?stream_name=cam1", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;

  auto j = nlohmann::json::parse(Get("/dataview/interview?stream_name=vonly").body);
  // The kind without frames must give an empty string and an empty array, not null or a missing
  // key.
  EXPECT_EQ(j["video_codec"], "H265");
  EXPECT_EQ(j["audio_codec"], "");
  EXPECT_TRUE(j["audios"].is_array());
  EXPECT_TRUE(j["audios"].empty());
}

TEST_F(DataViewTest, ViewPageKeepsStreamNameInsideItsScriptString) {
  // The decoded name holds a double quote, which would end the string, and a closing script tag,
  // which would end the script element, if either were written unescaped.
  auto r = Get("/dataview/view?stream_name=a%22%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html");
  EXPECT_NE(r.body.find("动态显示音视频时间戳"), std::string::npos);
  EXPECT_EQ(r.body.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(r.body.find(R"("a\"\u003c/script\u003e)"), std::string::npos);
  EXPECT_NE(r.body.find("/dataview/interview?stream_name="), std::string::npos);
  EXPECT_NE(r.body.find("setInterval(reload, 1000)"), std::string::npos);
}

}  // namespace
