#include "vidadedav/pkg/httpapi/api/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/httpapi/api/api_test_fixture.h"
#include "vidadedav/pkg/httpapi/api/record_links.h"
#include "vidadedav/pkg/httpapi/api/response.h"
#include "vidadedav/pkg/httpapi/api/serve_file.h"
#include "vidadedav/pkg/logic/config.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using apitest::ApiTest;
using apitest::FakeObserver;
using apitest::Reply;

base::StatGroup Group(std::string name) {
  base::StatGroup g;
  g.StreamName = std::move(name);
  g.AppName = "live";
  g.VideoCodec = "H264";
  g.StatPub.StatSession.SessionId = "RTMPPUBSUB1";
  g.StatPub.StatSession.BaseType = "PUB";
  g.StatPub.StatSession.ReadBytesSum = 1000;
  return g;
}

TEST(ApiCodes, TableAndUnknownCode) {
  EXPECT_EQ(api::Msg(0), "success");
  EXPECT_EQ(api::Msg(10001), "请求参数错误");
  EXPECT_EQ(api::Msg(11003), "relay pull 失败");
  EXPECT_EQ(api::Msg(12005), "gb ptz操作错误");
  EXPECT_EQ(api::Msg(99999), "服务繁忙");
}

// Envelope routes: code, msg and whether data is there, for good and bad input.
TEST_F(ApiTest, EnvelopeRoutes) {
  obs_.groups["s1"] = Group("s1");
  struct Case {
    std::string method, target, body;
    std::function<void(FakeObserver&)> setup;
    int64_t code;
    std::string msg;
    bool has_data;
  };
  std::vector<Case> cases{
      {"GET", "/api/stat/group?stream_name=s1", "", nullptr, 0, "success", true},
      {"GET", "/api/stat/group", "", nullptr, 10001, "请求参数错误", false},
      {"GET", "/api/stat/group?stream_name=nope", "", nullptr, 11001, "group不存在", false},
      {"GET", "/api/groups/s1", "", nullptr, 0, "success", true},
      {"GET", "/api/groups/nope", "", nullptr, 11001, "group不存在", false},
      {"GET", "/api/stat/frame_info", "", nullptr, 10001, "请求参数错误", false},
      {"GET", "/api/stat/frame_info?stream_name=s1", "", nullptr, 11001, "group不存在", false},
      {"GET", "/api/stat/info", "", nullptr, 0, "success", true},
      {"GET", "/api/stat/group_out_details?stream_name=nope", "", nullptr, 11001, "group不存在", false},
      {"POST", "/api/ctrl/kick_session", "", nullptr, 10001, "EOF", false},
      {"POST", "/api/ctrl/kick_session", "{bad", nullptr, 10001, "", false},
      {"POST", "/api/ctrl/kick_session", R"({"stream_name":"s1","session_id":"x"})",
       [](FakeObserver& o) { o.kick_code = 1003; }, 11002, "session不存在", false},
      {"POST", "/api/ctrl/kick_session", R"({"stream_name":"s9","session_id":"x"})",
       [](FakeObserver& o) { o.kick_code = 1001; }, 11001, "group不存在", false},
      {"POST", "/api/ctrl/kick_session", R"({"stream_name":"s1","session_id":"x"})",
       [](FakeObserver& o) { o.kick_code = 0; }, 0, "success", false},
      {"POST", "/api/ctrl/stop_relay_pull", "", nullptr, 10001, "请求参数错误", false},
      {"POST", "/api/ctrl/stop_relay_pull?stream_name=s1", "", nullptr, 0, "success", true},
      {"POST", "/api/ctrl/stop_relay_pull?stream_name=s1", "", [](FakeObserver& o) { o.stop_pull_code = 1003; },
       11002, "session不存在", false},
      {"POST", "/api/ctrl/start_relay_pull", R"({"url":"rtmp://127.0.0.1/a/b","stream_name":"b"})",
       [](FakeObserver& o) { o.relay_pull_code = 2001; }, 11003, "relay pull 失败", false},
      {"POST", "/api/ctrl/start_relay_pull", R"({"url":"rtmp://127.0.0.1/a/b","stream_name":"b"})",
       [](FakeObserver& o) { o.relay_pull_code = 0; }, 0, "success", true},
      {"POST", "/api/ctrl/start_relay_push", R"({"stream_name":"s1","push_url":"rtmp://127.0.0.1/x"})",
       [](FakeObserver& o) { o.push_code = 1001; }, 11001, "group不存在", false},
      {"POST", "/api/ctrl/del_relay_push", R"({"stream_name":"s1","session_ids":["a"]})",
       [](FakeObserver& o) { o.push_code = 0; }, 0, "success", false},
      {"POST", "/api/ctrl/del_relay_push", R"({"stream_name":"s1","session_ids":"a"})", nullptr, 10001, "", false},
      {"POST", "/api/ctrl/start_rtp_pub", R"({"stream_name":"s2"})",
       [](FakeObserver& o) { o.rtp_pub = {{2003, "exists"}, {"s2", "PSPUB1", 30000}}; }, 0, "success", true},
      {"DELETE", "/api/ctrl/stop_rtp_pub", "", nullptr, 10001, "请求参数错误", false},
      {"DELETE", "/api/ctrl/stop_rtp_pub?stream_name=none", "", nullptr, 0, "success", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    if (tc.setup) tc.setup(obs_);
    Reply r = Do(tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 200);
    json j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["code"], tc.code);
    if (!tc.msg.empty()) {
      EXPECT_EQ(j["msg"], tc.msg);
    }
    EXPECT_EQ(j.contains("data"), tc.has_data) << r.body;
  }
}

TEST_F(ApiTest, StatisticsReplies) {
  // No groups: all_group and /api/groups answer null, list_groups an empty list.
  EXPECT_TRUE(Do("GET", "/api/stat/all_group").Json()["data"].is_null());
  EXPECT_TRUE(Do("GET", "/api/groups").Json()["data"].is_null());
  EXPECT_EQ(Do("GET", "/api/stat/list_groups").Json()["data"], json::array());

  obs_.groups["s1"] = Group("s1");
  json all = Do("GET", "/api/stat/all_group").Json();
  EXPECT_EQ(all, Do("GET", "/api/groups").Json());
  EXPECT_EQ(all["data"][0]["stream_name"], "s1");
  EXPECT_EQ(all["data"][0]["pub"]["session_id"], "RTMPPUBSUB1");
  EXPECT_EQ(Do("GET", "/api/stat/list_groups").Json()["data"][0],
            json::parse(R"({"stream_name":"s1","app_name":"live","audio_codec":"","video_codec":"H264",
                            "video_width":0,"video_height":0})"));
  // "records" under /api/groups is the recording list, not a stream.
  EXPECT_TRUE(Do("GET", "/api/groups/records").Json().contains("items"));
  EXPECT_EQ(Do("GET", "/api/stat/group_out_details?stream_name=s1").Json()["data"], json::array());

  json start = Do("POST", "/api/ctrl/start_relay_pull", R"({"url":"rtmp://127.0.0.1/a/b","stream_name":"b"})").Json();
  EXPECT_EQ(start["data"], json::parse(R"({"stream_name":"b","session_id":"RTMPPULL1"})"));
  obs_.rtp_pub = {{0, "succ"}, {"s2", "PSPUB1", 30000}};
  EXPECT_EQ(Do("POST", "/api/ctrl/start_rtp_pub", R"({"stream_name":"s2"})").Json()["data"]["port"], 30000);
}

TEST_F(ApiTest, GroupInDetails) {
  base::StatGroup g = Group("p1");
  g.StatPub.StatSession = {};
  g.StatPull.StatSession.BaseType = "PULL";
  g.StatPull.StatSession.SessionId = "RTMPPULL7";
  g.StatPull.StatSession.ReadBytesSum = 77;
  obs_.groups["p1"] = g;
  base::RecordPerSec sec;
  sec.UnixSec = 100;
  sec.V = 2;
  sec.Videos.emplace();
  base::FrameInfo f;
  f.Size = 1000;
  f.Pts = 40;
  f.IsKey = true;
  sec.Videos->push_back(f);
  sec.Videos->push_back(f);
  base::FramesInfo fi;
  fi.FrameInfos.push_back(sec);
  obs_.frames = fi;
  json d = Do("GET", "/api/stat/group_in_details?stream_name=p1").Json()["data"];
  EXPECT_EQ(d["push_type"], "PULL");
  EXPECT_EQ(d["session_id"], "RTMPPULL7");
  EXPECT_EQ(d["read_bytes_sum"], 77);
  EXPECT_EQ(d["frames"]["second_stat"]["unix"], json::array({100}));
  EXPECT_EQ(d["frames"]["second_stat"]["vbitrate"], json::array({16}));
  EXPECT_EQ(d["frames"]["millisecond_stat"]["video_key"], json::array({true, true}));
  EXPECT_EQ(d["frames"]["millisecond_stat"]["video_pts"], json::array({40, 40}));
}

TEST_F(ApiTest, BasicReplyAndPlainForms) {
  Reply r = Do("POST", "/api/ctrl/start_pull_rtp", "not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), json::parse(R"({"error_code":1002,"desp":"param missing",
                                      "data":{"stream_name":"","session_id":"","port":0}})"));
  obs_.pull_rtp = {{3001, "流资源不存在"}, {}};
  EXPECT_EQ(Do("POST", "/api/ctrl/start_pull_rtp", R"({"stream_name":"x"})").Json()["desp"], "流资源不存在");

  r = Do("POST", "/api/ctrl/rtp_relay", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), json::parse(R"({"msg":"EOF"})"));
  obs_.relay_err = vornikerrors::Error::New("no such stream");
  r = Do("POST", "/api/ctrl/rtp_relay", R"({"stream_name":"s","call_id":"c1","network":"UDP"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "no such stream");
  obs_.relay_err = {};
  r = Do("POST", "/api/ctrl/rtp_relay", R"({"stream_name":"s","call_id":"c1","network":"UDP","tcpa_port":5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["tcpa_port"], 5);

  obs_.calls.clear();
  r = Do("DELETE", "/api/ctrl/rtp_relay?stream_name=s");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "call_id 不能为空");
  EXPECT_TRUE(obs_.calls.empty());
  r = Do("DELETE", "/api/ctrl/rtp_relay?stream_name=s&call_id=c1");
  EXPECT_EQ(r.Json(), json::parse(R"({"call_id":"c1","stream_name":"s"})"));

  r = Do("PUT", "/api/settings", R"({"cms_url":"http://127.0.0.1:1"})");
  EXPECT_EQ(r.Json(), json::parse(R"({"msg":"ok"})"));
  r = Do("POST", "/api/records/notify", R"({"stream_name":"none","record_plan_enabled":true})");
  EXPECT_EQ(r.Json(), json::parse(R"({"status":"OK"})"));
  EXPECT_EQ(obs_.calls.back(), "RecordsNotify none on");
  r = Do("POST", "/api/records/notify", R"({"record_plan_enabled":"yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["reason"], "ErrBadRequest");
}

TEST_F(ApiTest, AccessControl) {
  // Loopback in, another peer out; the player routes beside the API are not this gate's.
  EXPECT_EQ(Do("GET", "/api/stat/info").status, 200);
  EXPECT_EQ(Do("GET", "/api/stat/info", "", {}, "::1").status, 200);
  Reply r = Do("GET", "/api/stat/info", "", {}, "192.0.2.10");
  EXPECT_EQ(r.status, 403);
  obs_.calls.clear();
  EXPECT_EQ(Do("POST", "/api/ctrl/kick_session", R"({"stream_name":"a","session_id":"b"})", {}, "192.0.2.10").status,
            403);
  EXPECT_TRUE(obs_.calls.empty());

  api::HttpApiOptions o = Opt();
  o.allowed_addrs = {"192.0.2.0/24", "2001:db8::7", "bogus"};
  o.allowed_origins = {"https://ops.example"};
  o.own_names = {"nvr.lan", "203.0.113.9"};
  Build(o);
  EXPECT_EQ(Do("GET", "/api/stat/info", "", {}, "192.0.2.10").status, 200);
  EXPECT_EQ(Do("GET", "/api/stat/info", "", {}, "2001:db8::7").status, 200);
  EXPECT_EQ(Do("GET", "/api/stat/info", "", {}, "198.51.100.1").status, 403);

  struct Case {
    std::string origin;
    int status;
  };
  std::vector<Case> cases{{"https://ops.example", 200},
                          {"https://OPS.example/", 200},
                          {"http://localhost:5173", 200},  // pages of the host itself, any port
                          {"http://127.0.0.1:10000", 200},
                          {"http://[::1]:8080", 200},
                          {"https://nvr.lan", 200},  // configured names and addresses
                          {"http://203.0.113.9:10000", 200},
                          // A rebound name: the page's origin and the Host header agree, and
                          // neither is one of this server's names.
                          {"http://example.test:8080", 403},
                          {"http://localhost.evil.example", 403},
                          {"http://127.0.0.1.evil.example:8080", 403},
                          {"http://nvr.lan@evil.example", 403},
                          {"https://evil.example", 403},
                          {"ftp://localhost", 403},
                          {"null", 403}};
  // An address of one of the host's interfaces, when it has one besides loopback.
  if (ifaddrs* list = nullptr; getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, ip, sizeof ip);
      if (std::string(ip).starts_with("127.")) continue;
      cases.push_back({std::string("http://") + ip + ":10000", 200});
      break;
    }
    freeifaddrs(list);
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    r = Do("GET", "/api/stat/info", "", {{"Origin", tc.origin}, {"Host", "example.test:8080"}});
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 403) EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
  }
}

TEST_F(ApiTest, RecordRoutes) {
  fs::path rec = tmp_ / "rec";
  // Segments at 10:00:00 and 10:01:00 local time of 2026-03-05 (start ms in their names).
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  tm.tm_isdst = -1;
  int64_t t0 = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  fs::path day = rec / "dev1" / "ch_a" / "20260305";
  WriteFile(day / (std::to_string(t0) + "-60000.ts"), "0123456789");
  WriteFile(day / (std::to_string(t0 + 60000) + "-60000.ts"), "abcdefghij");
  WriteFile(day / "short.ts", "x");
  fs::create_directories(rec / "dev1" / "empty");
  fs::create_directories(rec / "dev2" / "ch9" / "20260301");

  Reply r = Do("GET", "/api/records?stream_name=dev1_ch_a&start_ms=" + std::to_string(t0 + 20000) +
                          "&end_ms=" + std::to_string(t0 + 70000) + "&url=http://h:1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Each address is signed for its own file (the signature is checked in RecordFileSigned).
  std::vector<std::string> paths;
  const json listed = r.Json()["items"];
  for (const auto& item : listed) {
    std::string a = item.get<std::string>();
    auto q = a.find('?');
    ASSERT_NE(q, std::string::npos) << a;
    EXPECT_TRUE(api::RecordQueryValid(a.substr(std::string("http://h:1/api/records/hls/").size(), q - 27),
                                      a.substr(q + 1), std::chrono::system_clock::now()))
        << a;
    paths.push_back(a.substr(0, q));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "http://h:1/api/records/hls/dev1/ch_a/20260305/" + std::to_string(t0) + "-60000.ts",
                       "http://h:1/api/records/hls/dev1/ch_a/20260305/" + std::to_string(t0 + 60000) + "-60000.ts"}));
  r = Do("GET", "/api/records?stream_name=dev1_ch_a&start_ms=1&end_ms=2");
  EXPECT_EQ(r.Json()["items"], json::array());

  r = Do("GET", "/api/records/months?stream_name=dev1_ch_a&yyyymm=202603");
  EXPECT_EQ(r.Json()["data"], "0000100000000000000000000000000");
  EXPECT_EQ(Do("GET", "/api/records/months?stream_name=dev1_ch_a&yyyymm=2026").Json()["msg"], "月份有误");
  EXPECT_EQ(Do("GET", "/api/records/months?stream_name=dev2_ch9&yyyymm=202402").Json()["data"].get<std::string>().size(),
            29u);

  for (std::string target : {"/api/records?stream_name=nounderscore", "/api/records/months?stream_name=x"}) {
    r = Do("GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["msg"], "stream name is error");
  }

  json items = Do("GET", "/api/groups/records").Json()["items"];
  ASSERT_EQ(items.size(), 2u) << items;
  EXPECT_EQ(items[0]["device_id"], "dev1");
  EXPECT_EQ(items[0]["bid"], "ch_a");
  EXPECT_EQ(items[0]["created_at"], "");
  EXPECT_EQ(items[1]["device_id"], "dev2");

  // Deletion never climbs out of the storage folder.
  for (std::string name : {"dev1_..", ".._rec", "..__", "dev1_", "nounderscore"}) {
    r = Do("DELETE", "/api/groups/" + name + "/records");
    EXPECT_EQ(r.status, 400) << name;
  }
  EXPECT_TRUE(fs::exists(rec / "dev1"));
  EXPECT_EQ(Do("DELETE", "/api/groups/dev2_ch9/records").Json()["status"], "OK");
  EXPECT_FALSE(fs::exists(rec / "dev2" / "ch9"));
  EXPECT_EQ(Do("DELETE", "/api/groups/dev2_none/records").Json()["status"], "OK");
}

TEST_F(ApiTest, RecordFileRangesAndConfinement) {
  WriteFile(tmp_ / "rec" / "d" / "c" / "20260305" / "seg.ts", "0123456789");
  WriteFile(tmp_ / "secret.txt", "top secret");
  std::string url = "/api/records/hls/d/c/20260305/seg.ts";
  Reply r = Do("GET", url, "", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header.Get("Cache-Control"), "max-age=10");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  for (const auto& tc : std::vector<Case>{{"bytes=2-4", 206, "234", "bytes 2-4/10"},
                                          {"bytes=7-", 206, "789", "bytes 7-9/10"},
                                          {"bytes=-3", 206, "789", "bytes 7-9/10"},
                                          {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
                                          {"bytes=10-", 416, "", "bytes */10"},
                                          {"bytes=4-2", 416, "", "bytes */10"},
                                          {"bytes=-0", 416, "", "bytes */10"},
                                          {"items=1-2", 416, "", "bytes */10"},
                                          {"bytes=0-1,4-5", 200, "0123456789", ""}}) {
    SCOPED_TRACE(tc.range);
    r = Do("GET", url, "", {{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status);
    if (tc.status != 416) EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range);
  }

  for (std::string bad : {"/api/records/hls/../secret.txt", "/api/records/hls/d/../../secret.txt",
                          "/api/records/hls/d/c/none.ts", "/api/records/hls/d"}) {
    SCOPED_TRACE(bad);
    r = Do("GET", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), json::parse(R"({"msg":"文件不存在"})"));
  }
}

// Recording files for browsers of any origin and peer, with the stream's token; the token
// opens that stream's files only, and nothing else of the API.
TEST_F(ApiTest, RecordFileWithStreamToken) {
  fs::path rec = tmp_ / "rec";
  WriteFile(rec / "dev1" / "ch1" / "20260305" / "seg.ts", "dev1 ch1");
  WriteFile(rec / "dev2" / "ch1" / "20260305" / "seg.ts", "dev2 ch1");
  WriteFile(rec / "dev_x" / "ch1" / "20260305" / "seg.ts", "ambiguous");
  fs::create_directories(rec / "dev1" / "ch9");
  fs::create_symlink(rec / "dev2" / "ch1" / "20260305", rec / "dev1" / "ch9" / "20260305");
  api::HttpApiOptions o = Opt();
  o.stream_token = [](const std::string& name, const std::string& query) { return query == "vaz_secret=tok-" + name; };
  Build(o);
  const std::vector<std::pair<std::string, std::string>> page{{"Origin", "https://app.example:10000"}};
  const std::string lan = "192.0.2.10";
  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"own stream", "/api/records/hls/dev1/ch1/20260305/seg.ts?vaz_secret=tok-dev1_ch1", 200, "dev1 ch1"},
      {"no token", "/api/records/hls/dev1/ch1/20260305/seg.ts", 403, ""},
      {"wrong token", "/api/records/hls/dev1/ch1/20260305/seg.ts?vaz_secret=bad", 403, ""},
      {"another stream's token", "/api/records/hls/dev2/ch1/20260305/seg.ts?vaz_secret=tok-dev1_ch1", 403, ""},
      {"climbing to another stream", "/api/records/hls/dev1/ch1/../../dev2/ch1/20260305/seg.ts?vaz_secret=tok-dev1_ch1",
       403, ""},
      {"a link to another stream", "/api/records/hls/dev1/ch9/20260305/seg.ts?vaz_secret=tok-dev1_ch9", 403, ""},
      {"device with an underscore", "/api/records/hls/dev_x/ch1/20260305/seg.ts?vaz_secret=tok-dev_x_ch1", 403, ""},
      {"other routes stay closed", "/api/stat/info?vaz_secret=tok-dev1_ch1", 403, ""},
      {"listing stays closed", "/api/groups/records?vaz_secret=tok-dev1_ch1", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Do("GET", c.target, "", page, lan);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header.Get("Cache-Control"), "max-age=10");
    }
  }
  // The host's own pages still need no token.
  EXPECT_EQ(Do("GET", "/api/records/hls/dev2/ch1/20260305/seg.ts").body, "dev2 ch1");
}

// A signed address opens its one file to any peer and page until it expires; the shipped
// settings set no stream key, so this is how a browser elsewhere reads recordings.
TEST_F(ApiTest, RecordFileSigned) {
  fs::path rec = tmp_ / "rec";
  WriteFile(rec / "dev1" / "ch1" / "20260305" / "seg.ts", "dev1 ch1");
  WriteFile(rec / "dev1" / "ch1" / "20260305" / "other.ts", "other");
  fs::create_directories(rec / "dev1" / "ch9");
  fs::create_symlink(rec / "dev1" / "ch1" / "20260305", rec / "dev1" / "ch9" / "20260305");
  Build(Opt());
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  const std::string seg = "dev1/ch1/20260305/seg.ts";
  const std::string good = api::SignRecordQuery(seg, now + 1h);
  const std::string expired = api::SignRecordQuery(seg, now - 1s);
  std::string forged = good;
  forged.replace(forged.find("expires=") + 8, 1, "9");  // a later expiry under the old signature
  const std::vector<std::pair<std::string, std::string>> page{{"Origin", "http://10.88.0.1:10000"}};
  const std::string viewer = "10.88.0.2";
  struct Case {
    const char* what;
    std::string target;
    int status;
  } cases[] = {
      {"signed", "/api/records/hls/" + seg + "?" + good, 200},
      {"unsigned", "/api/records/hls/" + seg, 403},
      {"expired", "/api/records/hls/" + seg + "?" + expired, 403},
      {"expiry changed", "/api/records/hls/" + seg + "?" + forged, 403},
      {"another file", "/api/records/hls/dev1/ch1/20260305/other.ts?" + good, 403},
      {"through a link", "/api/records/hls/dev1/ch9/20260305/seg.ts?" + good, 403},
      {"signature alone", "/api/records/hls/" + seg + "?" + good.substr(good.find("sign=")), 403},
      {"other routes stay closed", "/api/stat/info?" + good, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Do("GET", c.target, "", page, viewer);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "dev1 ch1");
      EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
    }
  }
  // A page elsewhere asks before it reads: the preflight names no file and needs no signature.
  Reply pre = Do("OPTIONS", "/api/records/hls/" + seg, "",
                 {{"Origin", "http://10.88.0.1:10000"}, {"Access-Control-Request-Method", "GET"}}, viewer);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(pre.body.empty());
}

TEST(ApiServeFile, IsInside) {
  EXPECT_TRUE(api::IsInside("/a/b", "/a/b/c", false));
  EXPECT_FALSE(api::IsInside("/a/b", "/a/b", false));
  EXPECT_TRUE(api::IsInside("/a/b/", "/a/b", true));
  EXPECT_FALSE(api::IsInside("/a/b", "/a/bc", false));
  EXPECT_FALSE(api::IsInside("/a/b", "/a/b/../c", false));
  EXPECT_FALSE(api::IsInside("/a/b", "/a/b/c/../..", false));
}

TEST_F(ApiTest, ConfigChecks) {
  obs_.stored.Storage.Secret = "s3cr3t";
  json got = Do("GET", "/api/configs").Json();
  EXPECT_EQ(got["storage"]["format"], "ts");
  EXPECT_EQ(got["storage"]["secret"], "");

  auto body = [&](std::string path, int days, double ratio, std::string format, int frag) {
    json j{{"storage",
            {{"path", path}, {"days", days}, {"disk_usage_ratio", ratio}, {"format", format},
             {"fragment_duration_s", frag}}}};
    return j.dump();
  };
  std::string ok = (tmp_ / "rec2").string();
  struct Case {
    std::string body, msg;
  };
  std::vector<Case> cases{
      {"", "存储路径不能为空"},
      {body("", 1, 1, "ts", 20), "存储路径不能为空"},
      {body(ok, 0, 1, "ts", 20), "存储天数不能为空"},
      {body(ok, 1, 0, "ts", 20), "存储使用率不能为空"},
      {body(ok, 1, 1, "MP4", 20), "存储格式必须是 mp4 或 ts"},
      {body(ok, 1, 1, "ts", 9), "分片时长必须在 10 到 300 之间"},
      {body(ok, 1, 1, "ts", 301), "分片时长必须在 10 到 300 之间"},
      {body("/", 1, 1, "ts", 20), "存储路径不合法"},
      {body(fs::current_path().string(), 1, 1, "ts", 20), "存储路径不合法"},
      {body(fs::current_path().parent_path().string(), 1, 1, "ts", 20), "存储路径不合法"},
      {R"({"storage":{"days":"x"}})", ""},
  };
  obs_.calls.clear();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Reply r = Do("PUT", "/api/configs", tc.body);
    EXPECT_EQ(r.status, 400);
    if (!tc.msg.empty()) EXPECT_EQ(r.Json()["msg"], tc.msg) << r.body;
  }
  EXPECT_TRUE(obs_.calls.empty());

  // 300 passes; the stored secret survives a record sent back without one.
  Reply r = Do("PUT", "/api/configs", body("  " + ok + "  ", 3, 80, "", 300));
  EXPECT_EQ(r.Json(), json::parse(R"({"msg":"OK"})")) << r.body;
  EXPECT_EQ(obs_.stored.Storage.Path, ok);
  EXPECT_EQ(obs_.stored.Storage.Secret, "s3cr3t");
  EXPECT_TRUE(fs::is_directory(ok));

  // By default the path must lie in the shipped recording folder beside the program; a
  // relative path counts from there.
  api::HttpApiOptions shipped;
  Build(shipped);
  std::string rel = "r/api_test_rel_" + std::to_string(::getpid());
  r = Do("PUT", "/api/configs", body(rel, 3, 80, "mp4", 20));
  EXPECT_EQ(r.status, 200) << r.body;
  fs::path want = fs::path(sys::Executable()) / rel;
  EXPECT_EQ(obs_.stored.Storage.Path, want.string());
  EXPECT_TRUE(fs::is_directory(want));
  fs::remove_all(want);
  std::error_code ec;
  fs::remove(want.parent_path(), ec);  // when empty
  EXPECT_EQ(Do("PUT", "/api/configs", body(ok, 3, 80, "ts", 20)).Json()["msg"], "存储路径不合法");

  // A storage root bounds where the path may go.
  api::HttpApiOptions o;
  o.storage_roots = {(tmp_ / "root").string()};
  Build(o);
  EXPECT_EQ(Do("PUT", "/api/configs", body(ok, 3, 80, "ts", 20)).Json()["msg"], "存储路径不合法");
  EXPECT_EQ(Do("PUT", "/api/configs", body((tmp_ / "root" / "r").string(), 3, 80, "ts", 20)).status, 200);

  obs_.reload_err = vornikerrors::Error::New("reload failed");
  EXPECT_EQ(Do("PUT", "/api/configs", body((tmp_ / "root" / "r").string(), 3, 80, "ts", 20)).Json()["msg"],
            "reload failed");
}

// Even with the whole file system as its root the route refuses the system's folders (by any
// spelling or link), makes nothing there, and never changes the mode of a folder that exists.
TEST_F(ApiTest, StorageFolderSafety) {
  auto body = [](const std::string& path) {
    return json{{"storage", {{"path", path}, {"days", 3}, {"disk_usage_ratio", 80}, {"format", "ts"},
                             {"fragment_duration_s", 20}}}}
        .dump();
  };
  api::HttpApiOptions o;
  o.storage_roots = {"/"};
  Build(o);
  fs::create_symlink("/etc", tmp_ / "etc_link");
  const std::string pid = std::to_string(::getpid());
  for (const std::string& path : std::vector<std::string>{"/", "/etc", "/etc/ombrino_" + pid, "/proc/self", "/sys/kernel", "/dev/shm/x", "/usr/local/rec",
                           "/var/lib/ombrino_" + pid, "/var/log/rec", "/boot/r", "/root/r", "/run/r", "/home", "/tmp",
                           "/var", "/tmp/../etc/x", (tmp_ / "etc_link" / ("rec_" + pid)).string()}) {
    SCOPED_TRACE(path);
    Reply r = Do("PUT", "/api/configs", body(path));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["msg"], "存储路径不合法");
  }
  EXPECT_FALSE(fs::exists("/etc/ombrino_" + pid));
  EXPECT_FALSE(fs::exists("/etc/rec_" + pid));
  EXPECT_FALSE(fs::exists("/var/lib/ombrino_" + pid));

  // A shared folder's mode stays as it is; new folders get 0755 (less the umask).
  fs::path shared = tmp_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  EXPECT_EQ(Do("PUT", "/api/configs", body(shared.string())).status, 200);
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  fs::path fresh = shared / "a" / "b";
  EXPECT_EQ(Do("PUT", "/api/configs", body(fresh.string())).status, 200);
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& p : {shared / "a", fresh}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << p;
  }
  EXPECT_EQ(obs_.stored.Storage.Path, fresh.string());
}

// The storage settings go through the route into release.vaz.toml; each rewrite keeps the
// file before it as a numbered copy.
TEST_F(ApiTest, SettingsRoundTripIntoReleaseFile) {
  std::string file = (tmp_ / "configs" / "release.vaz.toml").string();
  obs_.on_reload = [&](const base::SetConfigInput& in) {
    logic::Bootstrap b;
    b.Storage = in.Storage;
    if (auto r = logic::WriteConfig(b, file); !r) return vornikerrors::Error::New(r.error());
    obs_.stored = in;
    return vornikerrors::Error();
  };
  auto put = [&](int days) {
    json j = Do("GET", "/api/configs").Json();
    j["storage"]["path"] = (tmp_ / "rec").string();
    j["storage"]["days"] = days;
    j["storage"]["disk_usage_ratio"] = 85.5;
    j["storage"]["fragment_duration_s"] = 20;
    j["storage"]["bucket"] = "b1";
    return Do("PUT", "/api/configs", j.dump());
  };
  ASSERT_EQ(put(7).status, 200);
  ASSERT_EQ(put(9).status, 200);
  logic::Bootstrap back;
  ASSERT_TRUE(logic::SetupConfig(back, file));
  EXPECT_EQ(back.Storage.Days, 9);
  EXPECT_EQ(back.Storage.Bucket, "b1");
  EXPECT_FLOAT_EQ(back.Storage.DiskUsageRatio, 85.5f);
  bool copy_of_first = false;
  for (int n = 1; n <= 9; ++n) {
    logic::Bootstrap old;
    if (fs::exists(file + "." + std::to_string(n)) && logic::SetupConfig(old, file + "." + std::to_string(n)) &&
        old.Storage.Days == 7)
      copy_of_first = true;
  }
  EXPECT_TRUE(copy_of_first);
  json j = Do("GET", "/api/configs").Json();
  EXPECT_EQ(j["storage"]["days"], 9);
}

TEST_F(ApiTest, Snapshot) {
  Reply r = Do("GET", "/api/groups/cam_1/snapshot");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "没有找到关键帧");

  cache_->Set("cam_1", base::SharedBytes::Copy(std::string_view("\x00\x00\x00\x01\x65\x88", 6)));
  r = Do("GET", "/api/groups/cam_1/snapshot?timestamp=0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["data"], "AAAAAWWI");
  EXPECT_EQ(r.Json()["req_timestamp"].get<std::string>().size(), 19u);
  // A frame stored before the asked time is not given.
  EXPECT_EQ(Do("GET", "/api/groups/cam_1/snapshot?timestamp=99999999999").status, 400);

  r = Do("GET", "/api/groups/cam_1/snapshot?download=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment;filename=\"cam_1_keyframe.raw\"");
  EXPECT_EQ(r.body, std::string("\x00\x00\x00\x01\x65\x88", 6));
}

// A key frame as a GB28181 input stores it (H.264 Annex B) comes back decodable.
TEST_F(ApiTest, SnapshotDecodesWithFfmpeg) {
  fs::path h264 = tmp_ / "key.h264", out = tmp_ / "key.png", got = tmp_ / "got.h264";
  std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -c:v libx264 "
                     "-bsf:v h264_mp4toannexb -f h264 " + h264.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(h264, std::ios::binary);
  std::string frame((std::istreambuf_iterator<char>(in)), {});
  cache_->Set("cam_2", base::SharedBytes::Copy(frame));
  Reply r = Do("GET", "/api/groups/cam_2/snapshot?download=1");
  ASSERT_EQ(r.status, 200);
  std::ofstream(got, std::ios::binary) << r.body;
  std::string decode = "ffmpeg -v error -y -f h264 -i " + got.string() + " -frames:v 1 " + out.string();
  ASSERT_EQ(std::system(decode.c_str()), 0);
  EXPECT_GT(fs::file_size(out), 0u);
}

TEST_F(ApiTest, RtpDump) {
  for (std::string bad : {"/api/ctrl/rtp_dump?stream_name=s", "/api/ctrl/rtp_dump?stream_name=s&wait=0",
                          "/api/ctrl/rtp_dump?stream_name=s&wait=x", "/api/ctrl/rtp_dump?stream_name=../../etc/x&wait=1",
                          "/api/ctrl/rtp_dump?stream_name=a/b&wait=1"}) {
    SCOPED_TRACE(bad);
    obs_.calls.clear();
    Reply r = Do("GET", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["msg"], "请求参数不正确");
    EXPECT_TRUE(obs_.calls.empty());
  }
  obs_.dump_err = vornikerrors::Error::New("group not found");
  EXPECT_EQ(Do("GET", "/api/ctrl/rtp_dump?stream_name=s&wait=1").Json()["msg"], "group not found");

  obs_.dump_err = {};
  obs_.calls.clear();
  EXPECT_EQ(Do("GET", "/api/ctrl/rtp_dump?stream_name=s&wait=1000").status, 404);  // no file written
  EXPECT_EQ(obs_.calls, (std::vector<std::string>{"SetRTPDump s on", "SetRTPDump s off"}));
  WriteFile(tmp_ / "dump" / "dump_s.rtp", "rtpbytes");
  Reply r = Do("GET", "/api/ctrl/rtp_dump?stream_name=s&wait=1", "", {{"Range", "bytes=3-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "bytes");
}

TEST_F(ApiTest, Pages) {
  Reply r = Do("GET", "/api/morvo.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<td>srv1</td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>v1</td>"), std::string::npos);   // GitTag from the build text
  EXPECT_NE(r.body.find("linux/amd64<"), std::string::npos);  // trailing "." dropped
  EXPECT_NE(r.body.find("/api/stat/all_group"), std::string::npos);
  r = Do("GET", "/api/list");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html");
  EXPECT_NE(r.body.find("API List"), std::string::npos);
}

}  // namespace
