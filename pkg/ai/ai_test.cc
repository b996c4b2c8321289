// The help desk against a loopback stand-in of the chat service that streams its answer in
// pieces, with browsers as raw HTTP/1.1 clients of the desk's event server.
#include "pkg/ai/ai.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/pkg/sse/sse_testing.h"
#include "pkg/ai/post.h"
#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"

namespace ai {
namespace {

using namespace std::chrono_literals;

using ssetest::Eventually;
using ssetest::RawClient;

std::string Piece(const std::string& text) {
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}};
  return "data: " + j.dump() + "\n\n";
}

// The chat service: streams the scripted lines with a pause between them; keeps what it got.
struct StandIn {
  StandIn() {
    router.POST("/v4/chat/completions", [this](http::Context& c) {
      {
        std::lock_guard lk(mu);
        body = c.Body();
        auth = std::string(c.GetHeader("Authorization"));
      }
      if (status != 200) {
        c.JSON(status, {{"error", {{"message", "quota"}}}});
        return;
      }
      c.Header("Content-Type", "text/event-stream");
      c.Status(200);
      for (const auto& l : lines) {
        c.Writer().Write(l);
        c.Writer().Flush();
        std::this_thread::sleep_for(pause);
      }
    });
    server = std::make_unique<http::testing::TestServer>(router);
  }
  std::string Url() { return server->Url("/v4/chat/completions"); }
  std::vector<std::string> lines;
  std::chrono::milliseconds pause{20ms};
  int status = 200;
  std::mutex mu;
  std::string body, auth;
  http::Router router;
  std::unique_ptr<http::testing::TestServer> server;
};

struct Desk {
  explicit Desk(std::optional<ChatClient> chat, EventsOptions o = {}) : ai(std::move(chat), std::move(o)) {
    ai.start_delay = 0ms;
    router.GET("/chat/events", [this](http::Context& c) { ai.ServerHTTP(c); });
    server = std::make_unique<http::testing::TestServer>(router);
  }
  uint16_t Port() { return server->server().Port(); }
  AI ai;
  http::Router router;
  std::unique_ptr<http::testing::TestServer> server;
};

std::string Encipher(const std::string& plain, const std::string& key) {
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 7 + 1);
  std::string out(reinterpret_cast<char*>(iv), 16);
  out.resize(16 + plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 16), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

TEST(HelpDesk, LateBrowserGetsEveryPieceFromZeroAndAnEmptyPieceDoesNotEndIt) {
  StandIn chat;
  chat.lines = {Piece("GB28181 "), Piece(""), R"(data: {"choices":[]})" "\n\n", Piece("注册"), Piece("流程"), "data: [DONE]\n\n"};
  chat.pause = 100ms;
  Desk desk(ChatClient{chat.Url(), "glm-4-flash", "k-1"});
  std::thread q([&] {
    auto err = desk.ai.Question({{"assistant", "你好"}, {"user", "REGISTER 怎么做?"}}, "s1");
    EXPECT_FALSE(err) << *err;
  });
  ASSERT_TRUE(Eventually([&] { return desk.ai.events().StreamExists("s1"); }));
  std::this_thread::sleep_for(250ms);  // the browser comes after the first pieces
  RawClient br(desk.Port(), "/chat/events?stream=s1");
  q.join();
  ASSERT_TRUE(Eventually([&] { return br.Body().find("id: 2\n") != std::string::npos; })) << br.Got();
  EXPECT_TRUE(br.Got().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(br.Got().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(br.Body(), "id: 0\ndata: GB28181 \n\nid: 1\ndata: 注册\n\nid: 2\ndata: 流程\n\n");
  EXPECT_FALSE(br.Ended());

  // The request: the model, the system prompt first, then the conversation in its order.
  auto body = nlohmann::json::parse(chat.body);
  EXPECT_EQ(body["model"], "glm-4-flash");
  EXPECT_EQ(body["stream"], true);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], SystemPrompt());
  EXPECT_EQ(body["messages"][1], (nlohmann::json{{"role", "assistant"}, {"content", "你好"}}));
  EXPECT_EQ(body["messages"][2], (nlohmann::json{{"role", "user"}, {"content", "REGISTER 怎么做?"}}));
  EXPECT_EQ(chat.auth, "Bearer k-1");
}

TEST(HelpDesk, LastEventIdReplaysFromThatPlaceAndLeavingRemovesTheStream) {
  std::atomic<int> gone{0};
  EventsOptions o;
  o.OnUnsubscribe = [&](std::string_view id) {
    if (id == "s2") ++gone;
  };
  Desk desk(std::nullopt, o);
  desk.ai.events().CreateStream("s2");
  for (int i = 0; i < 4; ++i) desk.ai.events().Publish("s2", "p" + std::to_string(i));
  {
    RawClient br(desk.Port(), "/chat/events?stream=s2", "Last-Event-ID: 2\r\n");
    ASSERT_TRUE(Eventually([&] { return br.Body().find("id: 3\n") != std::string::npos; })) << br.Got();
    EXPECT_EQ(br.Body(), "id: 2\ndata: p2\n\nid: 3\ndata: p3\n\n");
    desk.ai.events().Publish("s2", "p4");
    ASSERT_TRUE(Eventually([&] { return br.Body().find("id: 4\ndata: p4\n\n") != std::string::npos; }));
  }
  ASSERT_TRUE(Eventually([&] { return gone == 1; }));
  EXPECT_FALSE(desk.ai.events().StreamExists("s2"));
}

TEST(HelpDesk, RefusedSubscriptions) {
  Desk desk(std::nullopt);
  struct Case {
    std::string target, header, status, text;
  };
  for (const Case& c : std::vector<Case>{
           {"/chat/events", "", "HTTP/1.1 500", "Please specify a stream!"},
           {"/chat/events?stream=", "", "HTTP/1.1 500", "Please specify a stream!"},
           {"/chat/events?stream=a", "Last-Event-ID: x1\r\n", "HTTP/1.1 400", "Last-Event-ID must be a number!"},
           {"/chat/events?stream=a", "Last-Event-ID: -1\r\n", "HTTP/1.1 400", "Last-Event-ID must be a number!"},
       }) {
    RawClient br(desk.Port(), c.target, c.header);
    ASSERT_TRUE(Eventually([&] { return br.Got().find(c.text) != std::string::npos; })) << c.target << br.Got();
    EXPECT_TRUE(br.Got().starts_with(c.status)) << br.Got();
  }
  EXPECT_FALSE(desk.ai.events().StreamExists("a"));
}

TEST(HelpDesk, DeadlineEndsTheConnectionAndUnsubscribedStreamsAreSweptWhenQuiet) {
  EventsOptions o;
  o.Deadline = 200ms;
  o.IdleLimit = 100ms;
  Desk desk(std::nullopt, o);
  RawClient br(desk.Port(), "/chat/events?stream=never-asked");
  ASSERT_TRUE(Eventually([&] { return br.Ended(); }));
  EXPECT_FALSE(desk.ai.events().StreamExists("never-asked"));

  desk.ai.events().CreateStream("nobody-came");
  desk.ai.events().Publish("nobody-came", "x");
  ASSERT_TRUE(Eventually([&] { return !desk.ai.events().StreamExists("nobody-came"); }));
  EXPECT_EQ(desk.ai.events().Streams(), 0u);
}

TEST(HelpDesk, FailuresAreReportedAndNothingIsPublished) {
  Desk none(std::nullopt);
  EXPECT_EQ(none.ai.Question({{"user", "q"}}, "x").value_or(""), "chat is nil");
  EXPECT_FALSE(none.ai.events().StreamExists("x"));

  StandIn refusing;
  refusing.status = 429;
  Desk desk(ChatClient{refusing.Url(), "m", "k"});
  EXPECT_EQ(desk.ai.Question({{"user", "q"}}, "y").value_or(""), "chat service: 429 Too Many Requests");

  Desk unreachable(ChatClient{"http://127.0.0.1:1/v4", "m", "k"});
  auto err = unreachable.ai.Question({{"user", "q"}}, "z");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("dial tcp 127.0.0.1:1"), std::string::npos) << *err;
}

TEST(HelpDesk, NewAIDeciphersTheConfiguredKeyAndNeedsAnEndpoint) {
  StandIn chat;
  chat.lines = {Piece("ok"), "data: [DONE]\n\n"};
  const std::string secret = "0123456789abcdef0123456789ABCDEF";
  conf::AI cfg{chat.Url(), "glm-4-flash", Encipher("id.secret-of-the-service-account", secret), secret};
  auto desk = NewAI(cfg);
  desk->start_delay = 0ms;
  EXPECT_FALSE(desk->Question({{"user", "q"}}, "k"));
  EXPECT_EQ(chat.auth, "Bearer id.secret-of-the-service-account");

  for (conf::AI bad : {conf::AI{"", "m", cfg.Key, secret}, conf::AI{chat.Url(), "m", "zz", secret},
                       conf::AI{chat.Url(), "m", cfg.Key, "short"}, conf::AI{"ftp://x/", "m", cfg.Key, secret}}) {
    EXPECT_EQ(NewAI(bad)->Question({{"user", "q"}}, "k2").value_or(""), "chat is nil") << bad.Endpoint << bad.Key;
  }
}

TEST(PostClient, URLsAndAnswerFraming) {
  for (auto [in, ok, host, port, target] : std::vector<std::tuple<std::string, bool, std::string, std::string, std::string>>{
           {"http://h:8/a?b=1", true, "h", "8", "/a?b=1"},
           {"https://h", true, "h", "443", "/"},
           {"http://[::1]:9/x", true, "::1", "9", "/x"},
           {"http://u:p@h/", false, "", "", ""},
           {"ftp://h/", false, "", "", ""},
           {"http:///x", false, "", "", ""},
       }) {
    auto u = ParseURL(in);
    EXPECT_EQ(static_cast<bool>(u), ok) << in;
    if (u) EXPECT_EQ(std::tie(u->host, u->port, u->target), std::tie(host, port, target)) << in;
  }
  http::Router r;
  r.POST("/len", [](http::Context& c) { c.String(200, "len=" + std::to_string(c.Body().size())); });
  r.POST("/refuse", [](http::Context& c) { c.JSON(500, {{"msg", "磁盘已满"}}); });
  http::testing::TestServer s(r);
  auto a = Post({s.Url("/len"), {}, std::string(70000, 'x')});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "len=70000");
  auto b = Post({s.Url("/refuse"), {}, "{}"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status_line, "500 Internal Server Error");
  EXPECT_EQ(nlohmann::json::parse(b->body)["msg"], "磁盘已满");
}

}  // namespace
}  // namespace ai
