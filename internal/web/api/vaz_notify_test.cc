#include "internal/web/api/vaz_notify.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <mutex>

#include "internal/core/media/capability.h"
#include "lib/pkg/web/token.h"
#include "platform/http/test/test_writer.h"

namespace api {
namespace {

using namespace std::chrono_literals;

TEST(StreamProtocol, ByFirstLetterThenLength) {
  const std::string digits20 = "34020000001320000001", digits41 = digits20 + "_" + digits20;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "U"},
      {"3", "U"},
      {"P", "U"},
      {"P1_1", "PULL"},
      {"R1_1", "PUSH"},
      {"U1_1", "UNKNOW"},
      {"D1_1", "DAHUA"},
      {"H1_1", "HIKSDK"},
      {"O1_profile_1", "ONVIF"},
      {"o1_profile_1", "UNKNOW"},  // letters are upper case only
      {digits20, "GB28181"},
      {digits41, "GB28181"},
      {"D" + digits41.substr(1), "DAHUA"},  // the letter decides before the length
      {digits20.substr(1), "UNKNOW"},
      {digits41 + "1", "UNKNOW"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(StreamProtocol(name), want) << name;
}

TEST(NotifySender, LoopbackAndConfiguredStreamServersOnly) {
  auto v = std::make_shared<conf::VAZ>();
  v->LanIP = "10.0.0.7";
  // A missing and an empty entry are skipped.
  lookupd::Core servers = lookupd::NewCore(nullptr, {}, data::NewMemoryKv(), {nullptr, std::make_shared<conf::VAZ>(), v});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},  {"127.200.0.9", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"10.0.0.7", true},   {"::ffff:10.0.0.7", true}, {"10.0.0.8", false}, {"192.168.1.1", false},
      {"::2", false},       {"", false},          {"localhost", false}, {"0.0.0.0", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(NotifySenderAllowed(ip, servers), want) << ip;
}

TEST(StrictQuery, BrokenEscapesAndSemicolonsFail) {
  struct Case {
    std::string raw;
    std::optional<std::string> token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"a=1", std::nullopt, true},
      {"token=abc&token=def", "abc", true},
      {"x=1&&token=a%2Eb+c", "a.b c", true},
      {"token", "", true},
      {"tok%65n=v", "v", true},
      {"token=%zz", std::nullopt, false},
      {"token=ok&other=%4", std::nullopt, false},
      {"token=%", std::nullopt, false},
      {"token=a;b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = StrictQueryValue(c.raw, "token");
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*r, c.token) << c.raw;
    }
  }
}

// A bridge that keeps what it is told.
class FakeLiver : public media::Liver {
 public:
  std::map<std::string, std::string> GetLiveingStreams() override { return {}; }
  bool Living(const std::string&, const std::string&) override { return false; }
  media::asio::awaitable<std::pair<bool, media::Result>> Play(media::PlayInput, bool) override {
    co_return std::pair<bool, media::Result>{false, media::Result{}};
  }
  media::asio::awaitable<std::pair<int64_t, media::Result>> StopPlay(std::string, std::string) override {
    co_return std::pair<int64_t, media::Result>{0, media::Result{}};
  }
  void UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) override { got.push_back(std::move(in)); }
  std::vector<media::UpdateStreamKeepaliveInput> got;
};

struct Calls {
  std::vector<std::string> asked;  // protocols looked up
  std::vector<std::string> records, kicks, plays;
};

class VazNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_.Server.VazSecret = "play-secret";
    bc_.Server.EnabledPullStreamAuth = true;
    auto v = std::make_shared<conf::VAZ>();
    v->LanIP = "10.0.0.7";
    bc_.VAZ = {v};
    NotifyDeps d;
    d.conf = &bc_;
    servers_ = lookupd::NewCore(nullptr, {}, data::NewMemoryKv(), bc_.VAZ);
    d.servers = servers_;
    d.liver = [this](const std::string& protocol) -> media::Liver* {
      calls_.asked.push_back(protocol);
      static const std::set<std::string> kLive = {"GB28181", "ONVIF", "PUSH", "PULL"};
      return kLive.contains(protocol) ? &liver_ : nullptr;
    };
    d.channelIDByBID = [this](const std::string& device, const std::string& bid) -> std::optional<std::string> {
      auto it = channels_.find(device + "/" + bid);
      if (it == channels_.end()) return std::nullopt;
      return it->second;
    };
    d.isRecording = [this](const std::string& channel) { return recording_.contains(channel); };
    d.play = [this](const NotifyPlay& p) {
      calls_.plays.push_back(p.ChannelID + " " + p.Network + " " + std::to_string(p.ActiveSeconds) + " " + p.Reason);
    };
    d.recordNotify = [this](const std::string& addr, const std::string& stream, bool on) -> brisal::Result<void> {
      calls_.records.push_back(addr + " " + stream + (on ? " on" : " off"));
      if (failRecord_) return std::unexpected(std::string("refused"));
      return {};
    };
    d.subscriptionNotify = [this](const std::string& addr, const std::string& stream,
                                  const std::string& session) -> brisal::Result<void> {
      calls_.kicks.push_back(addr + " " + stream + " " + session);
      if (addr.empty() || failKick_) return std::unexpected(std::string("unreachable"));
      return {};
    };
    RegisterVazNotify(router_, std::move(d));
  }

  struct Reply {
    int status = 0;
    nlohmann::json body;
  };
  Reply Post(const std::string& path, const std::string& body, const std::string& from = "127.0.0.1") {
    auto req = http::test::MakeRequest("POST", path, body);
    req.remote_ip = from;
    http::test::RecordingWriter w;
    router_.ServeHTTP(req, w);
    return {w.Status(), nlohmann::json::parse(w.body, nullptr, false)};
  }
  std::string Token(const std::string& stream, const std::string& secret = "play-secret") {
    auto t = web::NewToken(0, 0, 0, stream, secret, "", 0, 1h);
    EXPECT_TRUE(t);
    return *t;
  }
  Reply Subscribe(const std::string& stream, const std::string& urlParam) {
    nlohmann::json in = {{"server_addr", "127.0.0.1:9090"}, {"session_id", "SUB1"}, {"stream_name", stream},
                         {"url_param", urlParam}, {"remotet_addr", "10.1.1.1:5000"}};
    return Post("/fenwo/subscription/notify", in.dump());
  }

  conf::Bootstrap bc_;
  lookupd::Core servers_;
  http::Router router_;
  FakeLiver liver_;
  Calls calls_;
  std::map<std::string, std::string> channels_;
  std::set<std::string> recording_;
  bool failRecord_ = false, failKick_ = false;
};

TEST_F(VazNotify, OtherSendersAreRefusedAndNothingHappens) {
  const std::string report = R"({"server_addr":"10.9.9.9:80","stat":{"stream_name":"R1_1","record_plan_enabled":true}})";
  channels_["R1/1"] = "ch";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/vaz/groups", report},
      {"/vaz/groups", "{not json"},
      {"/fenwo/subscription/notify", R"({"server_addr":"10.9.9.9:80","stream_name":"R1_1"})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = Post(path, body, "10.0.0.8");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, (nlohmann::json{{"msg", "forbidden"}})) << path;
  }
  EXPECT_TRUE(calls_.asked.empty());
  EXPECT_TRUE(calls_.records.empty());
  EXPECT_TRUE(calls_.kicks.empty());
  // The configured stream server is let through.
  EXPECT_EQ(Post("/vaz/groups", report, "10.0.0.7").body["msg"], "OK");
  EXPECT_EQ(calls_.records.size(), 1u);
}

TEST_F(VazNotify, ReportKeepsTheBridgeInformedAndSwitchesRecording) {
  const std::string gb20 = "34020000001320000001";
  channels_[gb20 + "/34020000001310000001"] = "gb-ch";
  channels_["O1/profile_1"] = "onvif-ch";
  channels_["R1/a_b"] = "push-ch";
  recording_ = {"gb-ch"};
  struct Case {
    std::string name;
    bool planEnabled;  // what the stream server does now
    std::string protocol;
    bool keepalive;
    int64_t lastUpdated;  // of the session the record must take
    std::string pubProtocol;
    std::vector<std::string> records;
    // the bridge's idle start: none while the channel should record, also in the report that
    // switches recording on (the stream server still reports the stream idle then)
    int64_t idle = 77;
  };
  const std::vector<Case> cases = {
      {"O1_profile_1", false, "ONVIF", true, 200, "RTSP-PULL", {}},
      {gb20, false, "GB28181", true, 100, "RTP", {}},  // no underscore: no record decision
      {gb20 + "_34020000001310000001", false, "GB28181", true, 100, "RTP", {"127.0.0.1:8080 " + gb20 + "_34020000001310000001 on"}, 0},
      {gb20 + "_34020000001310000001", true, "GB28181", true, 100, "RTP", {}, 0},
      {"R1_a_b", true, "PUSH", true, 100, "RTP", {"127.0.0.1:8080 R1_a_b off"}},
      {"D" + gb20.substr(1) + "_" + gb20, false, "DAHUA", false, 0, "", {}},
      {"3", true, "U", false, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = {};
    liver_.got.clear();
    nlohmann::json in = {{"server_addr", "127.0.0.1:8080"},
                         {"server_id", "s1"},
                         {"extra", 1},
                         {"stat",
                          {{"stream_name", c.name},
                           {"record_plan_enabled", c.planEnabled},
                           {"idle_start_at", 77},
                           {"subs", nlohmann::json::array({{{"protocol", "FLV"}}, {{"protocol", "RTSP"}}})},
                           {"pub", {{"protocol", "RTP"}, {"last_update_at", 100}}},
                           {"pull", {{"protocol", "RTSP-PULL"}, {"last_update_at", 200}}}}}};
    auto r = Post("/vaz/groups", in.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (nlohmann::json{{"msg", "OK"}}));
    EXPECT_EQ(calls_.asked, std::vector<std::string>{c.protocol});
    ASSERT_EQ(liver_.got.size(), c.keepalive ? 1u : 0u);
    if (c.keepalive) {
      const auto& k = liver_.got[0];
      EXPECT_EQ(k.StreamName, c.name);
      EXPECT_EQ(k.SubCount, 2);
      EXPECT_EQ(k.ServerAddr, "127.0.0.1:8080");
      EXPECT_EQ(k.IdleStartAt, c.idle);
      EXPECT_EQ(k.LastUpdatedAt, c.lastUpdated);
      EXPECT_EQ(k.PubProtocol, c.pubProtocol);
    }
    EXPECT_EQ(calls_.records, c.records);
  }
}

// The report is read without keeping its players' rows; whatever the body, the answer and
// what reaches the bridge are those of reading it whole.
TEST_F(VazNotify, ReportBodiesOfEveryShapeAnswerAsBefore) {
  const std::string row = R"({"session_id":"FLVSUB1","protocol":"HTTP-FLV","base_type":"SUB",)"
                          R"("remote_addr":"10.1.1.1:5000","start_time":"2026-01-02 03:04:05.678",)"
                          R"("last_update_at":5,"read_bytes_sum":1,"wrote_bytes_sum":2,"bitrate_kbits":3})";
  struct Case {
    std::string name;
    std::string body;
    int status;
    int64_t subs;  // -1: the handler is not reached
    int64_t lastUpdated = 0;
  };
  const std::vector<Case> cases = {
      {"rows", R"({"stat":{"stream_name":"O1_p","subs":[)" + row + "," + row + "," + row + "]}}", 200, 3},
      {"keys in another case", R"({"Stat":{"Stream_Name":"O1_p","SUBS":[)" + row + ",{}]}}", 200, 2},
      {"rows with nested values and unknown keys",
       R"({"stat":{"stream_name":"O1_p","subs":[{"x":{"y":[1,{"z":null}]},"protocol":"FLV"}]}})", 200, 1},
      {"the pull after the rows is still read",
       R"({"stat":{"stream_name":"O1_p","subs":[)" + row + R"(],"pull":{"last_update_at":9}}})", 200, 1, 9},
      {"null rows", R"({"stat":{"stream_name":"O1_p","subs":[null,)" + row + ",null]}}", 200, 3},
      {"the record named twice", R"({"stat":{"subs":[{},{}]},"STAT":{"stream_name":"O1_p","subs":null}})", 200, 2},
      {"the rows named twice", R"({"stat":{"stream_name":"O1_p","subs":[{},{}],"Subs":[{}]}})", 200, 2},
      {"no rows", R"({"stat":{"stream_name":"O1_p","subs":null}})", 200, 0},
      {"subs outside the record", R"({"subs":[{},{}],"stat":{"stream_name":"O1_p"}})", 200, 0},
      {"text after the value", R"({"stat":{"stream_name":"O1_p","subs":[{}]}} trailing)", 200, 1},
      {"a row of the wrong type", R"({"stat":{"stream_name":"O1_p","subs":[{"read_bytes_sum":"x"}]}})", 400, -1},
      {"a row that is no record", R"({"stat":{"stream_name":"O1_p","subs":[7]}})", 400, -1},
      {"a row that is a list", R"({"stat":{"stream_name":"O1_p","subs":[{},[]]}})", 400, -1},
      {"a wrong type after the rows", R"({"stat":{"stream_name":"O1_p","subs":[{}],"idle_start_at":"x"}})", 400, -1},
      {"cut short inside a row", R"({"stat":{"stream_name":"O1_p","subs":[{"protocol":"FL)", 400, -1},
      {"only blanks", "  \n ", 400, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = {};
    liver_.got.clear();
    auto r = Post("/vaz/groups", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.subs < 0) {
      EXPECT_EQ(r.body["reason"], "ErrBadRequest");
      EXPECT_TRUE(calls_.asked.empty());
      continue;
    }
    EXPECT_EQ(r.body, (nlohmann::json{{"msg", "OK"}}));
    ASSERT_EQ(liver_.got.size(), 1u);
    EXPECT_EQ(liver_.got[0].StreamName, "O1_p");
    EXPECT_EQ(liver_.got[0].SubCount, c.subs);
    EXPECT_EQ(liver_.got[0].LastUpdatedAt, c.lastUpdated);
  }
}

// Record switches and kicks go to the control address the stream server's entry configures,
// whatever address the server reports about itself (an empty LanIP reports ":28080").
TEST_F(VazNotify, CallbacksGoToTheConfiguredAddress) {
  auto local = std::make_shared<conf::VAZ>();
  local->ServerID = "local";
  local->LanIP = "10.88.0.1";
  local->HTTPPort = 28080;
  auto edge = std::make_shared<conf::VAZ>(*local);
  edge->ServerID = "edge";
  edge->LanIP = "10.0.0.7";
  auto other = std::make_shared<conf::VAZ>(*local);
  other->ServerID = "other";
  other->LanIP = "10.0.0.9";
  other->HTTPPort = 8080;
  bc_.Server.EnabledPullStreamAuth = true;
  // The handlers were made with the fixture's list: a new one is published to the same core.
  servers_.Publish({local, edge, other});
  channels_["R1/1"] = "ch";
  struct Case {
    std::string name, id, reported, sender, want;
  } cases[] = {
      {"empty LanIP, loopback sender", "", ":28080", "127.0.0.1", "10.88.0.1:28080"},
      {"the entry's own address", "", "10.88.0.1:28080", "127.0.0.1", "10.88.0.1:28080"},
      {"same port, the sender's entry", "", ":28080", "10.0.0.7", "10.0.0.7:28080"},
      {"by the server's id", "other", "192.0.2.1:1", "10.0.0.9", "10.0.0.9:8080"},
      {"no entry: as reported", "", "192.0.2.1:1", "127.0.0.1", "192.0.2.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = {};
    nlohmann::json report = {{"server_addr", c.reported},
                             {"server_id", c.id},
                             {"stat", {{"stream_name", "R1_1"}, {"record_plan_enabled", true}}}};
    EXPECT_EQ(Post("/vaz/groups", report.dump(), c.sender).body["msg"], "OK");
    EXPECT_EQ(calls_.records, std::vector<std::string>{c.want + " R1_1 off"});
    nlohmann::json sub = {{"server_addr", c.reported}, {"server_id", c.id}, {"session_id", "SUB1"},
                          {"stream_name", "R1_1"},     {"url_param", "token=bad"}};
    Post("/fenwo/subscription/notify", sub.dump(), c.sender);
    EXPECT_EQ(calls_.kicks, std::vector<std::string>{c.want + " R1_1 SUB1"});
  }
}

TEST_F(VazNotify, ReportRepliesOKWhateverFails) {
  channels_["R1/1"] = "ch";
  failRecord_ = true;
  auto r = Post("/vaz/groups", R"({"server_addr":"127.0.0.1:1","stat":{"stream_name":"R1_1","record_plan_enabled":true}})");
  EXPECT_EQ(r.body["msg"], "OK");
  EXPECT_EQ(calls_.records.size(), 1u);
  // An empty request is an empty report.
  calls_ = {};
  r = Post("/vaz/groups", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["msg"], "OK");
  EXPECT_EQ(calls_.asked, std::vector<std::string>{"U"});
  // A body that does not decode never reaches the handler.
  calls_ = {};
  r = Post("/vaz/groups", R"({"stat":{"subs":3}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["reason"], "ErrBadRequest");
  EXPECT_TRUE(calls_.asked.empty());
}

TEST_F(VazNotify, SubscriberTokenDecidesKickOrPlay) {
  const std::string gb = "34020000001320000001_34020000001310000001";
  channels_["34020000001320000001/34020000001310000001"] = "gb-ch";
  channels_["P1/1"] = "pull-ch";
  const std::string kick = "127.0.0.1:9090 " + gb + " SUB1";
  struct Case {
    std::string what;
    bool auth;
    std::string secret;
    std::string stream, urlParam;
    bool kickFails;
    std::string msg;
    std::vector<std::string> kicks, plays;
  };
  const std::vector<Case> cases = {
      {"auth off", false, "play-secret", gb, "", false, "ok", {}, {}},
      {"valid", true, "play-secret", gb, "token=" + Token(gb), false, "ok", {}, {"gb-ch WAN 60 访问流地址拉起直播流"}},
      {"valid among others", true, "play-secret", gb, "a=1&token=" + Token(gb) + "&token=x", false, "ok", {}, {"gb-ch WAN 60 访问流地址拉起直播流"}},
      {"valid, not a GB28181 id", true, "play-secret", "P1_1", "token=" + Token("P1_1"), false, "ok", {}, {}},
      {"token of another stream", true, "play-secret", gb, "token=" + Token("P1_1"), false, "ok", {kick}, {}},
      {"other secret", true, "play-secret", gb, "token=" + Token(gb, "other"), false, "ok", {kick}, {}},
      {"no token", true, "play-secret", gb, "", false, "ok", {kick}, {}},
      {"kick fails", true, "play-secret", gb, "token=bad", true, "401", {kick}, {}},
      {"no secret configured", true, "", gb, "token=" + Token(gb, ""), false, "ok", {kick}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_ = {};
    bc_.Server.EnabledPullStreamAuth = c.auth;  // read at each call
    bc_.Server.VazSecret = c.secret;
    failKick_ = c.kickFails;
    auto r = Subscribe(c.stream, c.urlParam);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (nlohmann::json{{"msg", c.msg}}));
    EXPECT_EQ(calls_.kicks, c.kicks);
    EXPECT_EQ(calls_.plays, c.plays);
  }
}

TEST_F(VazNotify, SubscriberEdgeCases) {
  auto r = Subscribe("R1_1", "token=%zz");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["reason"], "ErrBadRequest");
  EXPECT_EQ(r.body["msg"], "参数有误");
  EXPECT_TRUE(calls_.kicks.empty());
  // An empty request with authentication on: no token, no server to reach.
  r = Post("/fenwo/subscription/notify", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["msg"], "401");
  EXPECT_EQ(calls_.kicks, std::vector<std::string>{"  "});
}

}  // namespace
}  // namespace api
