// The talk, broadcast and WebRTC sockets and the event and diagnosis streams of the device API
// behind a real HTTP server: who may open them, what travels on them in which order, and many
// of them coming and going.
#include <set>

#include "internal/web/api/device/device_fixture.h"
#include "internal/web/api/device/events_testing.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/web/token.h"
#include "lib/pkg/wsock/wsock.h"
#include "lib/pkg/wsock/wsock_testing.h"
#include "platform/http/test/server_fixture.h"

namespace api {
namespace {

using json = nlohmann::json;
using testing::EventsReader;
using testing::Reply;
using testing::Who;
using wsocktest::Client;
using wsocktest::Eventually;

constexpr char kSecret[] = "sockets-test-secret";
const std::vector<std::pair<std::string, std::string>> kAdmin = {
    {"X-Test-Uid", "1"}, {"X-Test-Level", "1"}, {"X-Test-User", "admin"}, {"X-Test-Group", "0"}};

std::string RawHeaders(const std::vector<std::pair<std::string, std::string>>& h) {
  std::string out;
  for (const auto& [k, v] : h) out += k + ": " + v + "\r\n";
  return out;
}

// "scheme://host" off an absolute address.
std::string PathOf(const std::string& url) {
  auto at = url.find("://");
  return url.substr(url.find('/', at == std::string::npos ? 0 : at + 3));
}

std::string QueryValue(const std::string& url, const std::string& key) {
  auto at = url.find("?" + key + "=");
  if (at == std::string::npos) at = url.find("&" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return url.substr(at, url.find('&', at) - at);
}

class SocketsTest : public testing::DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bc_.Server.HTTP.JwtSecret = kSecret;
    // No stream server: a diagnosis ends at the choice of one, on the loopback.
    uc_.Lookupd = lookupd::NewCore(nullptr, slog::Logger(), kv_, noServers_);
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }
  void TearDown() override {
    server_.reset();
    DeviceAPITest::TearDown();
  }
  uint16_t Port() { return server_->server().Port(); }
  std::unique_ptr<Client> Dial(const std::string& target, bool signedIn = true, int* status = nullptr) {
    return Client::Dial(Port(), target, false, status, signedIn ? kAdmin : decltype(kAdmin){});
  }
  // The status a plain GET of the target answers (an event stream stays open: its first line).
  int Status(const std::string& target, bool signedIn) {
    EventsReader r(Port(), target, signedIn ? RawHeaders(kAdmin) : "");
    EXPECT_TRUE(Eventually([&] { return r.Status() != 0; }));
    return r.Status();
  }
  // The events of a stream until the one of the given type.
  std::vector<json> FollowUntil(const std::string& target, const std::string& last) {
    EventsReader r(Port(), target);
    auto ended = [&] {
      auto ev = r.Events();
      return !ev.empty() && ev.back().second.value("type", "") == last;
    };
    EXPECT_TRUE(Eventually(ended)) << "no " << last;
    std::vector<json> out;
    for (auto& [id, j] : r.Events()) out.push_back(j);
    return out;
  }
  lookupd::LoadBalancer::List noServers_;
  std::unique_ptr<http::testing::TestServer> server_;
};
OMB_BOTH_ENGINES(SocketsTest);

TEST_P(SocketsTest, EventsNeedASignedInCallerOrTheAddressMadeForTheStream) {
  PutDevice("gb1", "GB28181");
  Reply r = Do("POST", "/explain/devices/gb1/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string url = r.body["url"];
  const std::string stream = QueryValue(url, "stream"), token = QueryValue(url, "token");
  ASSERT_TRUE(stream.starts_with("gb1")) << url;
  ASSERT_FALSE(token.empty()) << url;
  std::string forged = token;  // one signature character changed (not the last: its low bits are padding)
  char& ch = forged[forged.size() - 5];
  ch = ch == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string target;
    bool signedIn;
    int want;
  } cases[] = {
      {"nobody", "/events?stream=" + stream, false, 401},
      {"signed in", "/events?stream=" + stream, true, 200},
      {"the address handed out", PathOf(url), false, 200},
      {"its token as a bearer", "/events?stream=" + stream + "&token=Bearer%20" + token, false, 200},
      {"its token for another stream", "/events?stream=stats&token=" + token, false, 401},
      {"a forged token", "/events?stream=" + stream + "&token=" + forged, false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.target, c.signedIn), c.want);
  }
}

TEST_P(SocketsTest, DiagnosisWalksItsStepsToAVerdict) {
  PutDevice("gb1", "GB28181");
  auto off = PutChannel(PutDevice("pull-off", "PULL", false), "c1");
  auto on = PutChannel(PutDevice("pull-on", "PULL", true), "c1");
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> want;  // the types, in order; "*" any one
  } cases[] = {
      // The test bridge is no GB28181 library: the device never registered there.
      {"unregistered GB28181 device", "/explain/devices/gb1/status", {"TITLE", "ERROR", "END"}},
      {"channel of an offline device", "/explain/channels/" + off.ID + "/play", {"TITLE", "STATUS", "END"}},
      // Status, signalling, then the stream server the test has none of.
      {"channel of an online device", "/explain/channels/" + on.ID + "/play",
       {"TITLE", "STATUS", "TITLE", "PLAYSIP", "TITLE", "ERROR", "END"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", c.target);
    ASSERT_EQ(r.status, 200) << r.raw;
    auto events = FollowUntil(PathOf(r.body["url"]), "END");
    std::vector<std::string> types;
    for (auto& e : events) types.push_back(e.value("type", ""));
    EXPECT_EQ(types, c.want);
  }
  for (std::string target : {"/explain/devices/nobody/status", "/explain/channels/nobody/play"}) {
    Reply r = Do("POST", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body.value("reason", ""), "ErrNotFound") << r.raw;
    EXPECT_EQ(r.body.value("msg", ""), "设备不存在") << r.raw;
  }
}

TEST_P(SocketsTest, WebrtcSocketAnswersEachMessageAndEndsOnOneItCannotRead) {
  int status = 0;
  EXPECT_FALSE(Dial("/devices/d1/rtc/s1", false, &status));
  EXPECT_EQ(status, 401);
  std::size_t before = logs_->Count();
  auto c = Dial("/devices/d1/rtc/s1");
  ASSERT_TRUE(c);
  auto first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->data), json({{"type", "webrtc"}}));
  struct Case {
    const char* sent;
    json want;
  } cases[] = {
      {R"({"type":"ping"})", {{"type", "pong"}}},
      {R"({"type":"SDP","sdp":"v=0"})", {{"type", "sdp"}, {"sdp", ""}, {"is_relay", false}}},
      {R"({"type":"candidate","candidate":"c"})", {{"type", "candidate"}}},
      {R"({"type":"what"})", {{"type", "Err"}, {"msg", "未知类型"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    ASSERT_TRUE(c->Write(k.sent, true));
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(json::parse(m->data, nullptr, false), k.want);
  }
  ASSERT_TRUE(c->Write("not json", true));
  for (std::optional<wsocktest::Frame> m; (m = c->Read());) {
  }
  EXPECT_TRUE(Eventually([] { return wsock::OpenConns() == 0; }));
  EXPECT_EQ(logs_->Count(), before + 1);
  EXPECT_EQ(logs_->Last().Remark, "rtc 语音对讲");
}

// A client that sends and never reads: the writer's write stalls until its limit and ends; the
// reader, which queues an answer to every message, must not wait on the full queue for ever.
// Off in the suite for its length, not its outcome: the client's kernel keeps compacting its
// receive queue and reopening the window, so a write of ours first stalls for the whole limit
// after about two minutes. Run it with --gtest_also_run_disabled_tests.
TEST_P(SocketsTest, DISABLED_WebrtcReaderEndsOnceItsWriterHas) {
  if (postgres()) GTEST_SKIP() << "no store involved, and the server's send buffer takes long to fill";
  auto c = Client::Dial(Port(), "/devices/d1/rtc/s1", false, nullptr, kAdmin, 4096);
  ASSERT_TRUE(c);
  while (c->Write(R"({"type":"ping"})", true)) {
  }
  EXPECT_TRUE(Eventually([] { return wsock::OpenConns() == 0; }));
}

// The addresses of the talk and WebRTC sockets carry a token of the caller: not of anyone more.
TEST_P(SocketsTest, SocketAddressesCarryTheCallersOwnLevel) {
  auto ch = PutChannel(PutDevice("gb1", "GB28181"), "ch1");
  const Who user{.uid = 7, .level = 3, .username = "u3"};
  ASSERT_TRUE(core_->EditUserChannel({"u3", 7, {ch.ID}}));  // the camera's one channel: the whole camera
  Reply talk = Do("POST", "/channels/" + ch.ID + "/talk", "", user);
  ASSERT_EQ(talk.status, 200) << talk.raw;
  Reply rtc = Do("POST", "/devices/gb1/rtc", "", user);
  ASSERT_EQ(rtc.status, 200) << rtc.raw;
  for (std::string url : {talk.body.value("talk_url", ""), rtc.body.value("ws_url", "")}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(url.starts_with("ws://")) << url;
    auto at = url.find("token=Bearer ");
    ASSERT_NE(at, std::string::npos);
    auto claims = web::ParseToken(url.substr(at + 13), kSecret);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->UID, 7);
    EXPECT_EQ(claims->Username, "u3");
    EXPECT_EQ(claims->Level, 3);
  }
}

TEST_P(SocketsTest, TalkSocketAnswersThenEndsWithTheTalk) {
  auto ch = PutChannel(PutDevice("gb1", "GB28181"), "ch1");
  Reply r = Do("POST", "/channels/" + ch.ID + "/talk");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["transport"], "TCP/RTP/AVP");
  int status = 0;
  EXPECT_FALSE(Dial("/channels/nobody/talk", true, &status));
  EXPECT_EQ(status, 400);  // ErrNotFound, before any upgrade
  EXPECT_FALSE(Dial("/channels/" + ch.ID + "/talk", false, &status));
  EXPECT_EQ(status, 401);
  auto c = Dial("/channels/" + ch.ID + "/talk");
  ASSERT_TRUE(c);
  auto m = c->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->data), json({{"type", "pong"}}));
  // The test bridge's talk returns at once: the socket goes with it.
  EXPECT_FALSE(c->Read());
  auto asked = gb_->calls.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "SipBroadcast|gb1|ch1"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Talk|gb1|ch1"), asked.end());
}

// A browser's room: the devices it names join with the keys of their addresses, and every
// frame of the browser reaches each of them in the browser's order.
TEST_P(SocketsTest, BroadcastRoomRelaysInOrderToTheDevicesItAskedFor) {
  int status = 0;
  EXPECT_FALSE(Dial("/devices/broadcast2?device_ids=d1", false, &status));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(Dial("/devices/broadcast?device_ids=", true, &status));
  EXPECT_EQ(status, 400);
  auto browser = Dial("/devices/broadcast2?device_ids=d1,d2");
  ASSERT_TRUE(browser);
  std::map<std::string, std::string> address;  // device -> path
  for (int i = 0; i < 2; ++i) {
    auto m = browser->Read();
    ASSERT_TRUE(m);
    auto j = json::parse(m->data);
    ASSERT_EQ(j["type"], "CLIENT") << m->data;
    std::string url = j["msg"];
    EXPECT_TRUE(url.starts_with("ws://")) << url;
    address[QueryValue(url, "did")] = PathOf(url);
  }
  ASSERT_EQ(address.size(), 2u);
  std::string d1 = address["d1"], d2 = address["d2"];
  struct Refused {
    const char* name;
    std::string target;
  } refused[] = {
      {"no key", d1.substr(0, d1.find("&token="))},
      {"another device's key", d1.substr(0, d1.find("&token=")) + "&token=" + QueryValue(d2, "token")},
      {"a device the room did not ask for", "/devices/client/broadcast?did=d3&rid=" + QueryValue(d1, "rid") +
                                                "&token=" + QueryValue(d1, "token")},
      {"another room", "/devices/client/broadcast?did=d1&rid=x&token=" + QueryValue(d1, "token")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Dial(c.target, false, &status));
    EXPECT_EQ(status, 401);
  }
  auto dev1 = Dial(d1, false), dev2 = Dial(d2, false);
  ASSERT_TRUE(dev1 && dev2);
  auto send = browser->Read();
  ASSERT_TRUE(send);
  EXPECT_EQ(json::parse(send->data), json({{"type", "SEND"}}));
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(browser->Write(std::string(100 + i, char('a' + i % 26)), false));
  for (auto* dev : {dev1.get(), dev2.get()}) {
    for (int i = 0; i < kFrames; ++i) {
      auto m = dev->Read();
      ASSERT_TRUE(m) << i;
      EXPECT_FALSE(m->text);
      EXPECT_EQ(m->data, std::string(100 + i, char('a' + i % 26))) << i;
    }
  }
  // The room goes with its browser, and the devices' sockets with the room.
  browser->Close();
  EXPECT_FALSE(dev1->Read());
  EXPECT_FALSE(dev2->Read());
  EXPECT_TRUE(Eventually([] { return wsock::OpenConns() == 0; }));
}

// Every kind of socket and the event streams opened and left many times, cleanly or cut: no
// socket, subscriber or stream stays, and no thread is added.
TEST_P(SocketsTest, ChurnLeavesNoSocketNoSubscriberAndNoThread) {
  auto ch = PutChannel(PutDevice("gb1", "GB28181"), "ch1");
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      {
        auto rtc = Dial("/devices/d1/rtc/s" + std::to_string(i));
        ASSERT_TRUE(rtc);
        ASSERT_TRUE(rtc->Write(R"({"type":"ping"})", true));
        if (i % 2) rtc->Close();
        else rtc->Drop();
      }
      {
        auto talk = Dial("/channels/" + ch.ID + "/talk");
        ASSERT_TRUE(talk);
        if (i % 2) talk->Close();
        else talk->Drop();
      }
      {
        auto browser = Dial("/devices/broadcast?device_ids=d1");
        ASSERT_TRUE(browser);
        auto m = browser->Read();
        ASSERT_TRUE(m);
        auto dev = Dial(PathOf(json::parse(m->data)["msg"]), false);
        ASSERT_TRUE(dev);
        if (i % 2) browser->Close();
        else dev->Drop();
      }
      EventsReader events(Port(), "/events?stream=churn" + std::to_string(i % 4), RawHeaders(kAdmin));
      ASSERT_TRUE(Eventually([&] { return events.Status() == 200; }));
    }
  };
  round(10);
  ASSERT_TRUE(Eventually([] { return wsock::OpenConns() == 0; }));
  const std::size_t threads = conc::ProcessThreadCount();
  round(100);
  EXPECT_TRUE(Eventually([] { return wsock::OpenConns() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n += uc_.Sse->Subscribers("churn" + std::to_string(i));
    return n == 0;
  }));
  EXPECT_LE(conc::ProcessThreadCount(), threads + 2);
}

}  // namespace
}  // namespace api
