// Answers given after the handler returned: the connection waits for them without a pool
// thread, on both protocols, whichever of finish and the handler's return comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/http/deferred.h"
#include "platform/http/response_writer.h"
#include "platform/http/test/server_fixture.h"

namespace http::testing {
namespace {

using namespace std::chrono_literals;

// Runs on the handler's thread or on the test's own, depending on the case. Headers are set before
// the status and body, and finish comes last because it completes the answer. The 202 tells this
// answer apart from an ordinary 200.
void Answer(const DeferredAnswer& a, std::string body) {
  a.writer->Headers().Set("Content-Type", "text/plain");
  a.writer->WriteHeader(202);
  (void)a.writer->Write(body);
  a.finish();
}

TEST(ServerDefer, AnswerAfterTheHandler) {
  struct Case {
    const char* what;
    const char* proto;  // curl's flag
    bool finishInHandler;
  };
  const Case cases[] = {
      {"HTTP/1.1, finished later", "--http1.1", false},
      {"HTTP/1.1, finished before the handler returned", "--http1.1", true},
      {"HTTP/2, finished later", "--http2-prior-knowledge", false},
      {"HTTP/2, finished before the handler returned", "--http2-prior-knowledge", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<DeferredAnswer> taken;
    Router r;
    r.GET("/later", [&](Context& ctx) {
      auto a = DeferAnswer(ctx.Writer());
      ASSERT_TRUE(a);
      // Here finish is called while the handler is still running. The promise stays unset, and the
      // test does not wait for it in this case.
      if (c.finishInHandler) return Answer(*a, "early");
      taken.set_value(*a);
    });
    r.GET("/now", [](Context& ctx) { ctx.String(200, "now"); });
    ServerOptions o;
    // With a single thread, /now can be answered during the wait only if the deferred request has
    // given that thread back.
    o.handler_threads = 1;
    TestServer s(r, o);
    // Curl blocks until the answer is finished, and in the later cases this thread is the one that
    // finishes it, so the request needs a thread of its own.
    auto res = std::async(std::launch::async, [&] { return Curl({c.proto, s.Url("/later")}); });
    if (!c.finishInHandler) {
      // The only handler thread is free again: another request is served meanwhile.
      auto a = taken.get_future().get();
      EXPECT_EQ(Curl({c.proto, s.Url("/now")}).body, "now");
      Answer(a, "late");
    }
    auto got = res.get();
    EXPECT_EQ(got.status, 202);
    EXPECT_EQ(got.body, c.finishInHandler ? "early" : "late");
  }
}

TEST(ServerDefer, FinishAfterTheServerWentIsHarmless) {
  std::promise<DeferredAnswer> taken;
  Router r;
  r.GET("/later", [&](Context& ctx) { taken.set_value(*DeferAnswer(ctx.Writer())); });
  std::future<CurlResult> res;
  // Declared outside the block so that it outlives the server.
  DeferredAnswer a;
  {
    TestServer s(r);
    res = std::async(std::launch::async, [&] { return Curl({s.Url("/later")}); });
    // Waiting here makes sure the handler has deferred its answer before the server is destroyed.
    a = taken.get_future().get();
  }
  Answer(a, "too late");
  EXPECT_NE(res.get().status, 202);
}

TEST(ServerDefer, HandlersOnTheLoopCannotDefer) {
  Router r;
  // With no handler threads there is nothing to defer to: DeferAnswer yields an empty result and
  // the handler has to answer by itself.
  r.GET("/later", [](Context& ctx) { ctx.String(200, DeferAnswer(ctx.Writer()) ? "deferred" : "inline"); });
  ServerOptions o;
  o.handler_threads = 0;
  TestServer s(r, o);
  EXPECT_EQ(Curl({s.Url("/later")}).body, "inline");
}

}  // namespace
}  // namespace http::testing
