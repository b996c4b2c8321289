#include "vidadedav/pkg/rtsp/transport.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace rtsp {
namespace {

TEST(RtspTransport, Pairs) {
  struct Case {
    const char* value;
    const char* key;
    bool ok;
    uint16_t a, b;
  };
  const Case cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", "client_port", true, 5000, 5001},
      {"RTP/AVP/TCP;unicast;interleaved=0-1", "interleaved", true, 0, 1},
      {"RTP/AVP;unicast;client_port=1-2;client_port=6000-6001", "client_port", true, 6000, 6001},
      {"RTP/AVP;unicast;client_port=5000-5001;server_port=30000-30001", "server_port", true, 30000, 30001},
      {"RTP/AVP;unicast;client_port=5000", "client_port", false, 0, 0},
      {"RTP/AVP;unicast", "client_port", false, 0, 0},
      // beyond 16 bits: refused, never wrapped to 4464-4465
      {"RTP/AVP;unicast;client_port=70000-70001", "client_port", false, 0, 0},
      {"RTP/AVP;unicast;client_port=a-b", "client_port", false, 0, 0},
      {"RTP/AVP;unicast;client_port=-5-6", "client_port", false, 0, 0},
      {"RTP/AVP;unicast;client_port=99999999999999999999-1", "client_port", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseTransport(c.value, c.key);
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*r, std::pair(c.a, c.b)) << c.value;
    }
  }
}

TEST(RtspTransport, Answers) {
  EXPECT_EQ(PackResponseOptions(""),
            "RTSP/1.0 200 OK\r\nServer: Brisal\r\nCSeq: \r\nPublic: DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE, RECORD, "
            "TEARDOWN\r\n\r\n");
  auto d = PackResponseDescribe("3", "v=0\r\n", "rtsp://127.0.0.1/live/cam/");
  EXPECT_TRUE(d.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: ")) << d;
  EXPECT_TRUE(d.ends_with("\r\nContent-Base: rtsp://127.0.0.1/live/cam/\r\nContent-Type: application/sdp\r\n"
                          "Content-Length: 5\r\n\r\nv=0\r\n"))
      << d;
  auto s = PackResponseSetup("4", "RTP/AVP/TCP;unicast;interleaved=0-1", "0123456789abcdef");
  EXPECT_NE(s.find("Session: 0123456789abcdef\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"),
            std::string::npos);
  auto p = PackResponseSession("5", "0123456789abcdef");
  EXPECT_TRUE(p.starts_with("RTSP/1.0 200 OK\r\nCSeq: 5\r\nDate: ")) << p;
  EXPECT_TRUE(p.ends_with("\r\nSession: 0123456789abcdef\r\n\r\n")) << p;
  EXPECT_EQ(PackResponseSession("6", "").find("Session"), std::string::npos);
  EXPECT_TRUE(PackResponseError("7", "455 Method Not Valid in This State")
                  .starts_with("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 7\r\nDate: "));
  EXPECT_TRUE(std::regex_search(DateText(), std::regex(R"(^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d )")))
      << DateText();
}

// Players resolve "streamid=0" against the base: it must end with "/" and carry neither the
// credentials nor the query of the request.
TEST(RtspTransport, ContentBase) {
  struct Case {
    const char* uri;
    const char* base;
  } cases[] = {
      {"rtsp://127.0.0.1:5544/live/cam", "rtsp://127.0.0.1:5544/live/cam/"},
      {"rtsp://127.0.0.1:5544/live/cam/", "rtsp://127.0.0.1:5544/live/cam/"},
      {"rtsp://127.0.0.1/live/cam?token=abc", "rtsp://127.0.0.1/live/cam/"},
      {"rtsp://admin:se@cret@127.0.0.1/live/cam", "rtsp://127.0.0.1/live/cam/"},
      {"rtsp://[::1]:5544/live/cam", "rtsp://[::1]:5544/live/cam/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentBase(c.uri), c.base) << c.uri;
}

TEST(RtspTransport, SessionIdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewSessionId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace rtsp
