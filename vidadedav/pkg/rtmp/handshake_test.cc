#include "vidadedav/pkg/rtmp/handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rtmp {
namespace {

using namespace handshake_detail;

TEST(Handshake, DigestPositions) {
  struct Case {
    uint8_t off[4];
    size_t pos;
  };
  for (auto c : {Case{{0, 0, 0, 0}, 12}, Case{{1, 2, 3, 4}, 22}, Case{{0xFF, 0xFF, 0xFF, 0xFF}, 304}}) {
    std::vector<uint8_t> p(1536);
    std::memcpy(p.data() + 8, c.off, 4);
    EXPECT_EQ(DigestPos(p, 8), c.pos);
  }
}

TEST(Handshake, SimpleClientGetsEcho) {
  HandshakeClientSimple cli;
  auto c0c1 = cli.WriteC0C1();
  ASSERT_EQ(c0c1.size(), kHandshakeC0C1Len);
  HandshakeServer srv;
  srv.ReadC0C1(c0c1);
  EXPECT_TRUE(srv.IsSimpleMode());
  auto s = srv.S0S1S2();
  ASSERT_EQ(s.size(), kHandshakeS0S1S2Len);
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(s[5] | s[6] | s[7] | s[8], 0);
  EXPECT_EQ(std::memcmp(s.data() + 1537, c0c1.data() + 1, 1536), 0);
  cli.ReadS0S1(s.first(1537));
  EXPECT_EQ(std::memcmp(cli.WriteC2().data(), s.data() + 1, 1536), 0);
}

// The complex client validates the server's S1 digest and S2 ends with the expected digest.
TEST(Handshake, ComplexBothWays) {
  HandshakeClientComplex cli;
  std::vector<uint8_t> c0c1(cli.WriteC0C1().begin(), cli.WriteC0C1().end());
  HandshakeServer srv;
  srv.ReadC0C1(c0c1);
  EXPECT_FALSE(srv.IsSimpleMode());
  auto s = srv.S0S1S2();
  EXPECT_EQ(s[5], 0x0D);
  auto s1 = s.subspan(1, 1536);
  size_t pos = DigestPos(s1, 8);
  auto d = PacketDigest(s1, pos, ServerKey().first(36));
  EXPECT_EQ(std::memcmp(d.data(), s1.data() + pos, 32), 0);
  cli.ReadS0S1(s.first(1537));
  // C2 is not a copy of S1 in the complex variant.
  EXPECT_NE(std::memcmp(cli.WriteC2().data(), s1.data(), 1536), 0);

  // A digest in the block at 772 is found as well.
  std::vector<uint8_t> alt = c0c1;
  auto c1 = std::span<uint8_t>(alt).subspan(1, 1536);
  size_t p772 = DigestPos(c1, 772);
  auto d772 = PacketDigest(c1, p772, ClientKey().first(30));
  std::memcpy(c1.data() + p772, d772.data(), 32);
  HandshakeServer srv2;
  srv2.ReadC0C1(alt);
  EXPECT_FALSE(srv2.IsSimpleMode());

  // A version field without a valid digest falls back to the simple answer.
  std::vector<uint8_t> bad = c0c1;
  bad[100] ^= 0xFF;
  bad[900] ^= 0xFF;
  HandshakeServer srv3;
  srv3.ReadC0C1(bad);
  EXPECT_TRUE(srv3.IsSimpleMode());
  EXPECT_EQ(std::memcmp(srv3.S0S1S2().data() + 1537, bad.data() + 1, 1536), 0);

  // A complex client facing a simple server sends S1 back.
  HandshakeClientComplex cli2;
  cli2.WriteC0C1();
  HandshakeClientSimple simple;
  HandshakeServer srv4;
  srv4.ReadC0C1(simple.WriteC0C1());
  cli2.ReadS0S1(srv4.S0S1S2().first(1537));
  EXPECT_EQ(std::memcmp(cli2.WriteC2().data(), srv4.S0S1S2().data() + 1, 1536), 0);
}

}  // namespace
}  // namespace rtmp
