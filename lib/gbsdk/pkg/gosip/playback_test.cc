// The texts of media sessions: SDP offers and MANSRTSP commands.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/gbsdk/pkg/gosip/stream.h"

namespace gosip {
namespace {

TEST(ScaleLine, TwoDecimalsAndNormalSpeedForNoSpeed) {
  struct {
    float speed;
    const char* line;
  } cases[] = {
      {2.0f, "Scale: 2.00"},  {0.5f, "Scale: 0.50"}, {0.25f, "Scale: 0.25"}, {16.0f, "Scale: 16.00"},
      {0.0f, "Scale: 1.00"},  {-1.0f, "Scale: 1.00"}, {NAN, "Scale: 1.00"},  {INFINITY, "Scale: 1.00"},
      {-INFINITY, "Scale: 1.00"},
  };
  for (auto& c : cases) EXPECT_EQ(ScaleLine(c.speed), c.line) << c.speed;
}

TEST(MansrtspBody, EveryLineEndsWithCrLfAndNoBlankLine) {
  EXPECT_EQ(MansrtspBody("PLAY", "1.0", "Scale: 2.00"), "PLAY RTSP/1.0\r\nCSeq: 1.0\r\nScale: 2.00\r\n");
  EXPECT_EQ(MansrtspBody("PAUSE", "abc", "PauseTime: now"), "PAUSE RTSP/1.0\r\nCSeq: abc\r\nPauseTime: now\r\n");
}

TEST(InviteOffer, LinesByTransportAndKind) {
  OfferParts live;
  live.channel = "34020000001310000001";
  live.ip = "192.168.1.10";
  live.name = "Play";
  live.port = 30002;
  live.transport = "UDP";
  live.ssrc = "0200000001";
  const std::string head =
      "v=0\r\no=34020000001310000001 0 0 IN IP4 192.168.1.10\r\ns=Play\r\nu=34020000001310000001:0\r\n"
      "c=IN IP4 192.168.1.10\r\nt=0 0\r\n";
  const std::string maps = "a=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\n";
  EXPECT_EQ(InviteOffer(live), head + "m=video 30002 RTP/AVP 96 97 98\r\na=recvonly\r\n" + maps + "y=0200000001\r\n");

  auto tcp = live;
  tcp.transport = "tcp";
  tcp.tcp = true;
  EXPECT_EQ(InviteOffer(tcp), head + "m=video 30002 TCP/RTP/AVP 96 97 98\r\na=recvonly\r\na=setup:passive\r\n"
                                     "a=connection:new\r\n" + maps + "y=0200000001\r\n");

  auto download = live;
  download.name = "Download";
  download.transport = "Tcpa";
  download.tcp = true;
  download.h265 = true;
  download.downloadSpeed = "4";
  download.start = Time(std::chrono::seconds(1704067200));
  download.end = Time(std::chrono::seconds(1704070800));
  download.ssrc = "1340200001";
  EXPECT_EQ(InviteOffer(download),
            "v=0\r\no=34020000001310000001 0 0 IN IP4 192.168.1.10\r\ns=Download\r\nu=34020000001310000001:0\r\n"
            "c=IN IP4 192.168.1.10\r\nt=1704067200 1704070800\r\nm=video 30002 TCP/RTP/AVP 96 97 98 100\r\n"
            "a=recvonly\r\na=setup:active\r\na=connection:new\r\n" + maps +
                "a=rtpmap:100 H265/90000\r\na=downloadspeed:4\r\ny=1340200001\r\n");
}

}  // namespace
}  // namespace gosip
