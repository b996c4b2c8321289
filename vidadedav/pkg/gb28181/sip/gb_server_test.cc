// The built-in GB28181 server's wire forms: PTZ commands, SSRC, the SDP offer, the XML
// layout and which channels can be invited.
#include <gtest/gtest.h>

#include "vidadedav/pkg/gb28181/sip/gb_server.h"

namespace gbsip {
namespace {

TEST(GbPack, CommandsByteForByte) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  Ptz up;
  up.Up = true;
  up.Speed = 25;  // API speed 1
  Ptz fast;
  fast.Left = true;
  fast.Speed = 200;  // API speed 8: pan and tilt 0xC8, zoom nibble 0x80
  Fi focus;
  focus.FocusNear = true;
  focus.Speed = 50;
  const Case cases[] = {
      {"stop", Ptz{}.Pack(), "a50f0000000000b4"},
      {"up at speed 1", up.Pack(), "a50f00081919907e"},
      {"left at speed 8", fast.Pack(), "a50f0002c8c880c6"},
      {"preset goto 3", Preset{0x82, 3}.Pack(), "a50f008200030039"},
      {"focus near at speed 2", focus.Pack(), "a50f00423232005a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(GbInvite, SsrcCounterAndOffer) {
  InviteOptions o;
  o.CreateSSRC("123456", 999);
  EXPECT_EQ(o.ssrc, "0123456999");
  EXPECT_EQ(o.SSRC, 123456999u);
  o.CreateSSRC("123456", 1);
  EXPECT_EQ(o.ssrc, "0123456001");
  o.MediaPort = 30002;

  const std::string udp = BuildOffer("34020000001320000001", "127.0.0.1", o, "udp");
  EXPECT_EQ(udp,
            "v=0\r\no=34020000001320000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video 30002 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0123456001\r\n");
  const std::string tcp = BuildOffer("34020000001320000001", "127.0.0.1", o, "tcp");
  EXPECT_NE(tcp.find("m=video 30002 TCP/RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_TRUE(tcp.ends_with("y=0123456001\r\na=setup:passive\r\na=connection:new\r\n")) << tcp;
}

TEST(GbInvite, WhichChannelsCanBeInvited) {
  struct Case {
    std::string id, status;
    int64_t parental;
    bool want;
  };
  const Case cases[] = {
      {"34020000001320000001", "ON", 0, true},    // camera type 132
      {"34020000001310000001", "", 0, true},      // type 131
      {"34020000001110000001", "ON", 0, false},   // type 111: a recorder
      {"34020000001320000001", "OFF", 0, false},  // switched off
      {"34020000001320000001", "ON", 1, false},   // a parent node
      {"3402000000132000001", "ON", 0, false},    // 19 characters
  };
  for (const auto& c : cases) {
    ChannelInfo ch;
    ch.ChannelId = c.id;
    ch.Status = c.status;
    ch.Parental = c.parental;
    EXPECT_EQ(CanInvite(ch), c.want) << c.id << " " << c.status << " " << c.parental;
  }
}

TEST(GbXml, QueryLayout) {
  EXPECT_EQ(XmlEncode("Query", {{"CmdType", "Catalog"}, {"SN", "7"}, {"DeviceID", "34020000001320000001"}}),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n <CmdType>Catalog</CmdType>\n <SN>7</SN>\n"
            " <DeviceID>34020000001320000001</DeviceID>\n</Query>\n");
}

TEST(GbRand, DigitsOnly) {
  auto s = randStringBySoure("0123456789", 32);
  ASSERT_EQ(s.size(), 32u);
  for (char c : s) EXPECT_TRUE(c >= '0' && c <= '9');
}

}  // namespace
}  // namespace gbsip
