/*
 * Tests the choice of protocol, the routes and the rendered page. Get builds a new router with the
 * player's routes for each request, so requests share no router state, and returns the recorded
 * status, body and content type. Pages are checked as text; no browser runs their script.
 */
#include "vidadedav/pkg/httpapi/player/player.h"

#include <gtest/gtest.h>

#include "platform/http/test/test_writer.h"

namespace {

TEST(Player, ProtocolByPathExtension) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080/live/a.flv", "FLV"},
      {"http://127.0.0.1:8080/live/a.flv?token=1&x=.m3u8", "FLV"},  // only the path counts
      {"http://127.0.0.1/hls/a.m3u8", "HLS"},
      {"http://127.0.0.1/hls/a.m3u8#frag", "HLS"},
      {"http://127.0.0.1/live/a.FLV", "MP4"},  // case matters
      {"http://127.0.0.1/live/a.mp4", "MP4"},
      {"http://127.0.0.1/live.flv/a", "MP4"},  // the dot must be in the last element
      {"http://127.0.0.1/", "MP4"},
      {"/live/relative.flv", "FLV"},
  };
  for (const auto& c : cases) {
    auto p = player::ProtocolOf(c.url);
    // Stops the test before an empty optional would be dereferenced.
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(*p, c.want) << c.url;
  }
  // The bracket of the IPv6 host is never closed, so parsing fails and there is no protocol at
  // all, rather than the fallback "MP4".
  EXPECT_FALSE(player::ProtocolOf("http://[::1"));
  EXPECT_EQ(player::ProtocolOf("http://a/b c.flv"), "FLV");  // a blank is escaped, not refused
}

struct Served {
  int status;
  std::string body;
  std::string contentType;
};

Served Get(const std::string& target) {
  http::Router r;
  player::NewReviewPlayer(r);
  auto req = http::test::MakeRequest("GET", target);
  http::test::RecordingWriter w;
  r.ServeHTTP(req, w);
  return {w.Status(), w.body, std::string(w.Headers().Get("Content-Type"))};
}

TEST(Player, Routes) {
  // The 400 cases fail at three points: the first two at the empty url, the third in the URL
  // parser, and the fourth in ParseLenient before that parser runs.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/player", 400},
      {"/player?url=", 400},
      {"/player?url=http%3A%2F%2F%5B%3A%3A1", 400},  // does not parse
      {"/player?url=http%3A%2F%2Fa%2F%01.flv", 400},  // control byte
      {"/player?url=http%3A%2F%2F127.0.0.1%2Flive%2Fa.flv", 200},
      {"/favicon.ico", 200},
      {"/player/statics/xgplayer.min.js", 200},
      {"/player/statics/xgplayer.min.css", 200},
      {"/player/statics/xgplayer-flv.min.js", 200},
      {"/player/statics/xgplayer-hls.min.js", 200},
      {"/player/statics/../../etc/passwd", 404},
      {"/player/statics/nothing.js", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
}

TEST(Player, PageLoadsHeldScriptsAndPicksPlugin) {
  auto flv = Get("/player?url=http%3A%2F%2F127.0.0.1%2Flive%2Fa.flv");
  EXPECT_EQ(flv.contentType, "text/html");
  // The quotes are part of the match and show that the value arrives as a string literal.
  EXPECT_NE(flv.body.find(R"(var protocol = "FLV")"), std::string::npos);
  EXPECT_NE(flv.body.find(R"(var playUrl = "http://127.0.0.1/live/a.flv")"), std::string::npos);
  EXPECT_NE(flv.body.find("/player/statics/xgplayer.min.js"), std::string::npos);
  // The page must not load scripts from outside hosts, or it would not play in a network without
  // internet access.
  EXPECT_EQ(flv.body.find("//unpkg"), std::string::npos);
  EXPECT_EQ(flv.body.find("cdn"), std::string::npos);
  auto hls = Get("/player?url=http%3A%2F%2F127.0.0.1%2Fhls%2Fa.m3u8");
  EXPECT_NE(hls.body.find(R"(var protocol = "HLS")"), std::string::npos);

  // The held copies are the packages' files, whole.
  auto js = Get("/player/statics/xgplayer.min.js");
  // A lower bound is used instead of an exact size, so a truncated copy fails while another build
  // of the script may pass.
  EXPECT_GT(js.body.size(), 100000u);
  EXPECT_EQ(js.body.find('\0'), std::string::npos);
  EXPECT_NE(js.body.find(".Player=t()"), std::string::npos);
  EXPECT_EQ(js.contentType, "application/javascript; charset=utf-8");
}

TEST(Player, AddressWithQuotesAndScriptStaysInsideTheString) {
  // url = http://a/x.flv?"</script><script>alert(1)</script>'
  auto r = Get("/player?url=http%3A%2F%2Fa%2Fx.flv%3F%22%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%27");
  // The answer is 200, not 400, because ParseLenient escapes the quote and the brackets before
  // parsing.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(r.body.find(R"(x.flv?\"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e')"),
            std::string::npos);
}

}  // namespace
