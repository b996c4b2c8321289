// The stream listings against a loopback stand-in of the stream server's group API, with
// streams that the fake bridges report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

#include "internal/core/media/core_testing.h"
#include "internal/core/media/ops_streams.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace media::testing {
namespace {

using json = nlohmann::json;

// The stream server's group API on a free loopback port; answers are set by the test.
struct GroupAPI {
  GroupAPI() {
    router.GET("/api/groups", [this](http::Context& c) {
      std::lock_guard l(mu);
      c.JSONText(200, groups);
    });
    router.GET("/api/groups/:name", [this](http::Context& c) {
      std::lock_guard l(mu);
      auto it = group.find(std::string(c.Param("name")));
      c.JSONText(200, it != group.end() ? it->second : R"({"error_code":0,"desp":"","data":{}})");
    });
    srv = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0", .handler = router.AsHandler()});
    EXPECT_FALSE(srv->Listen());
    th = std::thread([this] { srv->Serve(); });
  }
  ~GroupAPI() {
    srv->Close();
    th.join();
  }
  void SetGroups(const json& data) {
    std::lock_guard l(mu);
    groups = json{{"code", 0}, {"msg", "success"}, {"data", data}}.dump();
  }
  void SetRaw(std::string body) {
    std::lock_guard l(mu);
    groups = std::move(body);
  }
  void SetGroup(const std::string& name, std::string body) {
    std::lock_guard l(mu);
    group[name] = std::move(body);
  }
  int Port() { return srv->Port(); }

  std::mutex mu;
  std::string groups = R"({"code":0,"msg":"success","data":[]})";
  std::map<std::string, std::string> group;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::thread th;
};

// A loopback port that nothing listens on.
int ClosedPort() {
  http::Server s(http::ServerOptions{.addr = "127.0.0.1:0", .handler = http::Router().AsHandler()});
  EXPECT_FALSE(s.Listen());
  int port = s.Port();
  s.Close();
  return port;
}

// A GB28181 stream record as the bridge writes it.
std::string GBStream(const std::string& device, const std::string& bid, const std::string& keepAlive,
                     gosip::Time created, int64_t t = 0) {
  gosip::Stream s;
  s.T = t;
  s.DeviceID = device;
  s.ChannelID = bid;
  s.VAZStreamName = device + "_" + bid;
  s.Status = true;
  s.KeepAliveURL = keepAlive;
  s.RTPIP = "10.1.1.1";
  s.RTPPort = 30002;
  s.CreatedAt = created;
  return s.MarshalBinary();
}

class StreamsTest : public CoreTest {
 protected:
  void SetUp() override {
    now_ = LocalTime(2024, 5, 1, 8, 0, 0);
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    api_ = std::make_unique<GroupAPI>();
    auto v = std::make_shared<conf::VAZ>();
    v->ServerID = "loop";
    v->LanIP = "127.0.0.1";
    v->HTTPPort = api_->Port();
    vaz_.push_back(v);
    PublishVaz();
  }
  void TearDown() override {
    api_.reset();
    CoreTest::TearDown();
  }
  std::string Here() { return "127.0.0.1:" + std::to_string(api_->Port()); }
  gosip::Time Ago(int seconds) { return *now_ - std::chrono::seconds(seconds); }
  FindStreamsInput Page(int page, int size) {
    FindStreamsInput in;
    in.PagerFilter.Page = page;
    in.PagerFilter.Size = size;
    return in;
  }
  std::unique_ptr<GroupAPI> api_;
};
OMB_BOTH_ENGINES(StreamsTest);

TEST_P(StreamsTest, FailuresNameTheStreamServer) {
  auto dead = std::make_shared<conf::VAZ>();
  dead->ServerID = "dead";
  dead->LanIP = "127.0.0.1";
  dead->HTTPPort = ClosedPort();
  vaz_.push_back(dead);
  PublishVaz();
  struct Case {
    std::string id, msg;
  } cases[] = {{"nobody", "没有可用流媒体"},
               {"dead", "brisal:127.0.0.1:" + std::to_string(dead->HTTPPort) + " 无法连接"}};
  for (const auto& tc : cases) {
    auto got = core_->FenwoFindStreams(tc.id, Page(1, 10), "");
    ASSERT_FALSE(got) << tc.id;
    EXPECT_EQ(got.error().Reason(), "ErrServer") << tc.id;
    EXPECT_EQ(got.error().Message(), tc.msg);
  }
  auto subs = core_->FindSubscriptions("nobody", "a_b", "");
  ASSERT_FALSE(subs);
  EXPECT_EQ(subs.error().Message(), "没有可用流媒体");
}

TEST_P(StreamsTest, AnEmptyServerListsNothing) {
  auto got = core_->FenwoFindStreams("loop", Page(1, 10), "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->first.empty());
  EXPECT_EQ(got->second, 0);
}

// Every bridge's streams on this server, oldest first, joined with the statistics of their
// names; streams of another server are not counted, streams without a channel are.
TEST_P(StreamsTest, StreamsAreJoinedWithStatisticsAndChannels) {
  auto gb = PutDevice("34020000001320000001", "GB28181");
  PutChannel(gb, "34020000001310000001");
  PutChannel(gb, "34020000001310000002");
  auto ov = PutDevice("Oc1", "ONVIF");
  PutChannel(ov, "profile_1");
  {
    std::lock_guard l(gb_->calls.mu);
    gb_->liveStreams = {
        {"k1", GBStream(gb.ID, "34020000001310000001", Here(), Ago(60))},
        {"k2", GBStream(gb.ID, "34020000001310000002", Here(), Ago(30), 1)},  // playback, no statistics
        {"k3", GBStream(gb.ID, "34020000001310000009", Here(), Ago(90))},     // no such channel
        {"k4", GBStream(gb.ID, "34020000001310000001", "10.0.0.2:28080", Ago(10))},  // another server
        {"k5", "{not json"},
        {"k6", json{{"t", "1"}, {"keep_alive_url", Here()}}.dump()},  // a key of the wrong type
    };
  }
  {
    std::lock_guard l(onvif_->calls.mu);
    onvif_->liveStreams = {{"o1", json{{"vaz_stream_name", "Oc1_profile_1"},
                                       {"device_id", "Oc1"},
                                       {"channel_id", "profile_1"},
                                       {"status", true},
                                       {"keep_alive_url", Here()},
                                       {"created_at", "2024-05-01T07:59:50+08:00"},
                                       {"t", 0},
                                       {"pull_url", ""}}
                                      .dump()}};
  }
  api_->SetGroups(json::array({
      {{"stream_name", "Oc1_profile_1"}, {"video_codec", "H265"}},
      {{"stream_name", gb.ID + "_34020000001310000001"},
       {"video_codec", "H264"},
       {"device_audio_codec", "G711A"},
       {"audio_codec", "AAC"},
       {"video_width", 1920},
       {"video_height", 1080},
       {"idle_start_at", 1714521000},
       {"pub", {{"bitrate_kbits", 2048}, {"packet_loss_rate", 3}, {"read_bytes_sum", 123456}}},
       {"subs", json::array({{{"session_id", "a"}}, {{"session_id", "b"}}})},
       {"in_frame_per_sec", json::array({{{"unix_sec", 1}, {"v", 25}}, {{"unix_sec", 2}, {"v", 24}}})}},
      {{"stream_name", gb.ID + "_34020000001310000001"}, {"video_codec", "second entry of a name"}},
  }));

  auto got = core_->FenwoFindStreams("loop", Page(1, 10), "192.168.0.10");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->second, 4);  // k1, k2, k3 and o1
  ASSERT_EQ(got->first.size(), 3u);

  const auto& live = got->first[0];  // 60 s old; k3 (90 s) has no channel
  EXPECT_EQ(json::parse(jsonx::Marshal(live)),
            json::parse(R"({"device_id":"34020000001320000001","channel_id":"34020000001320000001_34020000001310000001",
              "bid":"34020000001310000001","stream_type":"LIVE","ipc_ip":"","ipc_port":"","lefttime_ms":60000,
              "idle_start_at":1714521000,"online_play_count":2,
              "video":{"codec":"H264","bit_rate":2048,"fps":25,"width":1920,"height":1080},
              "audio":{"device_codec":"G711A","codec":"AAC","sample_rate":8000,"bit_rate":2048},
              "created_at":"2024-04-30 23:59:00","stream_name":"34020000001320000001_34020000001310000001",
              "push_addr":"10.1.1.1:30002","unabled":false,"status":true,"lose_packet_rate":3,
              "read_bytes_sum":123456,"total_bytes_sum":0,"pull_url":""})"));
  // Keys in their documented order.
  EXPECT_TRUE(jsonx::Marshal(live).starts_with(R"({"device_id":"34020000001320000001","channel_id":)"));

  const auto& record = got->first[1];  // 30 s old, playback, no statistics on the server
  EXPECT_EQ(record.stream_type, "RECORD");
  EXPECT_EQ(record.online_play_count, 0);
  EXPECT_EQ(record.video.codec, "");
  EXPECT_EQ(record.video.fps, 0);
  EXPECT_EQ(record.audio.sample_rate, 8000);
  EXPECT_EQ(record.idle_start_at, 0);

  const auto& onvif = got->first[2];  // 10 s old, its time written at +08:00
  EXPECT_EQ(onvif.channel_id, "Oc1_profile_1");
  EXPECT_EQ(onvif.push_addr, ":0");
  EXPECT_FALSE(onvif.unabled);
  EXPECT_EQ(onvif.video.codec, "H265");
  EXPECT_EQ(onvif.created_at, "2024-05-01 07:59:50");
  EXPECT_EQ(onvif.lefttime_ms, 10000);

  int missing = 0, undecodable = 0;
  for (const auto& line : CapturedLines()) {
    if (line.starts_with("GetChannelIDByBID ") && line.find("bid=34020000001310000009") != std::string::npos) ++missing;
    if (line.starts_with("FenwoFindStreams err=")) ++undecodable;
  }
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(undecodable, 2);
}

TEST_P(StreamsTest, PagesAreCutFromTheSortedList) {
  auto d = PutDevice("PULLdev000001", "PULL");
  std::map<std::string, std::string> streams;
  for (int i = 0; i < 25; ++i) {
    std::string bid = fmt::format("c{:02d}", i);
    PutChannel(d, bid);
    // Creation times run backwards to the keys: the sort, not the map, gives the order.
    streams["s" + std::to_string(i)] = json{{"device_id", d.ID},
                                            {"channel_id", bid},
                                            {"vaz_stream_name", d.ID + "_" + bid},
                                            {"keep_alive_url", Here()},
                                            {"created_at", gosip::TimeText(Ago(1000 - i))},
                                            {"pull_url", "rtsp://127.0.0.1/" + bid}}
                                           .dump();
  }
  {
    std::lock_guard l(pull_->calls.mu);
    pull_->liveStreams = streams;
  }
  struct Case {
    int page, size;
    int first, count;  // first listed c-number and how many
  } cases[] = {
      {0, 10, 0, 10},   {1, 10, 0, 10},  {-4, 10, 0, 10},  // a page below 1 is the first
      {0, 0, 0, 10},    {1, 1, 0, 10},                       // 1 or less: 10 a page
      {2, 5, 5, 5},     {3, 10, 20, 5},  {4, 10, 0, 0},    // the last page is short, then empty
      {1, 20000, 0, 25}, {2, 20000, 0, 0},
      {2, -5, 10, 10},  {3, -1, 20, 5},                     // negative size: pages like 10
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", tc.page, tc.size));
    auto got = core_->FenwoFindStreams("loop", Page(tc.page, tc.size), "");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->second, 25);
    ASSERT_EQ(static_cast<int>(got->first.size()), tc.count);
    for (int i = 0; i < tc.count; ++i) EXPECT_EQ(got->first[i].bid, fmt::format("c{:02d}", tc.first + i));
    if (tc.count) {
      EXPECT_EQ(got->first[0].pull_url, fmt::format("rtsp://127.0.0.1/c{:02d}", tc.first));
    }
  }
}

TEST_P(StreamsTest, SubscribersOfOneStream) {
  api_->SetGroup("dev_ch", json{{"error_code", 0},
                                {"desp", "succ"},
                                {"data",
                                 {{"stream_name", "dev_ch"},
                                  {"subs", json::array({{{"session_id", "FLVSUB1"},
                                                         {"protocol", "FLV"},
                                                         {"remote_addr", "127.0.0.1:5000"},
                                                         {"start_time", "2024-05-01 07:30:00.123"},
                                                         {"last_update_at", 1714521600},
                                                         {"read_bytes_sum", 10},
                                                         {"wrote_bytes_sum", 9000000000},
                                                         {"bitrate_kbits", 800},
                                                         {"read_bitrate_kbits", 1},
                                                         {"write_bitrate_kbits", 799}},
                                                        {{"session_id", "RTMPSUB2"},
                                                         {"start_time", "2024-05-01 07:31:00"},
                                                         {"last_update_at", 0}}})}}}}
                                  .dump());
  api_->SetGroup("bad", R"({"error_code":1001,"desp":"group not found","data":{}})");

  auto got = core_->FindSubscriptions("loop", "dev_ch", "");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(json::parse(jsonx::Marshal((*got)[0])),
            json::parse(R"({"session_id":"FLVSUB1","created_at":"2024-05-01 07:30:00","protocol":"FLV",
              "remote_addr":"127.0.0.1:5000","last_updated_at":"2024-05-01 08:00:00","bitrate_kbits":800,
              "read_bytes_sum":10,"read_bitrate_kbits":1,"wrote_bytes_sum":9000000000,"write_bitrate_kbits":799})"));
  EXPECT_EQ((*got)[1].created_at, "2024-05-01 07:31:00");
  EXPECT_EQ((*got)[1].last_updated_at, "2024-05-01 08:00:00");  // no report: the current time

  auto none = core_->FindSubscriptions("loop", "nobody_watches", "");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  auto bad = core_->FindSubscriptions("loop", "bad", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Reason(), "ErrServer");
  EXPECT_EQ(bad.error().Message(), "group not found");
}

TEST_P(StreamsTest, GroupInfoCountsNamesByTheirUnderscores) {
  api_->SetRaw(json{{"error_code", 0},
                    {"desp", "succ"},
                    {"data",
                     {{"groups", json::array({{{"stream_name", "dev_ch"}},
                                              {{"stream_name", "a_b_c_d"}},
                                              {{"stream_name", "plain"}},
                                              {{"stream_name", "a_b_c"}}})}}}}
                   .dump());
  auto got = core_->GetGroupInfo(Here());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::make_pair(1, 1));

  api_->SetRaw("<html>");
  auto bad = core_->GetGroupInfo(Here());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Reason(), "ErrNotFound");
  EXPECT_EQ(bad.error().Message(), "反序列化body失败!");

  auto dead = core_->GetGroupInfo("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Reason(), "ErrNotFound");
  EXPECT_EQ(dead.error().Message(), "访问Groups接口失败！");
}

TEST_P(StreamsTest, ChannelIDByBIDAndTheUnbuiltListing) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  PutChannel(d, "34020000001310000001");
  EXPECT_EQ(core_->GetChannelIDByBID(d.ID, "34020000001310000001").value(), d.ID + "_34020000001310000001");
  EXPECT_EQ(core_->GetChannelIDByBID(d.ID, "none").value(), "");
  EXPECT_THROW(core_->FindStreams({}, "", Page(1, 10)), std::logic_error);
}

}  // namespace
}  // namespace media::testing
