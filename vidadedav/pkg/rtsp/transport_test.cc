#include "vidadedav/pkg/rtsp/transport.h"

#include <gtest/gtest.h>

#include <regex>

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
  auto d = PackResponseDescribe("3", "v=0\r\n");
  EXPECT_TRUE(d.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: ")) << d;
  EXPECT_TRUE(d.ends_with("Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n")) << d;
  auto s = PackResponseSetup("4", "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_NE(s.find("Session: 604872315\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(DateText(), std::regex(R"(^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d )")))
      << DateText();
}

}  // namespace
}  // namespace rtsp
