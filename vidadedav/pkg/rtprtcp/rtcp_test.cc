/*
 * Feeds sequence numbers to RrProducer and checks the receiver reports it produces, then parses a
 * hand-built sender report. A producer keeps state between calls: Produce closes an interval, so
 * the loss fraction covers packets fed since the previous report, while the lost count keeps
 * accumulating.
 */
#include <gtest/gtest.h>

#include "vidadedav/pkg/rtprtcp/rtcp.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtprtcp {
namespace {

struct Report {
  uint8_t fraction;
  uint32_t lost;
  uint32_t extSeq;
};
// The length field counts 32-bit words minus one, so a 32-byte report carries 7. The single report
// block starts at byte 8, which puts the loss fields at 12 and 13.
Report decode(const std::vector<uint8_t>& b) {
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(b[0], 0x81);
  EXPECT_EQ(b[1], 201);
  EXPECT_EQ(bele::BeUint16(&b[2]), 7);
  return {b[12], bele::BeUint24(&b[13]), bele::BeUint32(&b[16])};
}

TEST(RtprtcpRr, Reports) {
  RrProducer none(90000);
  EXPECT_FALSE(none.Produce(0));

  RrProducer all(90000);
  for (uint16_t s = 100; s < 110; ++s) all.FeedRtpPacket(s);
  auto r = decode(*all.Produce(0x1234));
  EXPECT_EQ(r.fraction, 0);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.extSeq, 109u);

  RrProducer gap(90000);
  for (uint16_t s = 100; s < 110; ++s)
    if (s != 105) gap.FeedRtpPacket(s);
  auto g1 = gap.Produce(0);
  r = decode(*g1);
  // Ten packets were expected and one is missing: 1 * 256 / 10 rounds down to 25.
  EXPECT_EQ(r.fraction, 25);
  EXPECT_EQ(r.lost, 1u);
  r = decode(*gap.Produce(0));
  // Nothing arrived since the previous report, so the interval loss is 0 while the total stays 1.
  EXPECT_EQ(r.fraction, 0);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(g1->at(13), 0);
  EXPECT_EQ(g1->at(15), 1);

  RrProducer wrap(8000);
  for (uint16_t s : {65534, 65535, 0, 1}) wrap.FeedRtpPacket(s);
  r = decode(*wrap.Produce(0));
  // One wrap adds 65536 to the last sequence number, 1.
  EXPECT_EQ(r.extSeq, 65537u);
  EXPECT_EQ(r.lost, 0u);

  RrProducer dup(8000);
  for (uint16_t s : {1, 2, 2, 3, 3}) dup.FeedRtpPacket(s);
  r = decode(*dup.Produce(0));
  // Five arrivals against three expected must not show up as a negative loss.
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.fraction, 0);
}

TEST(RtprtcpRr, HeavyLossFraction) {
  RrProducer p(8000);
  p.FeedRtpPacket(1);
  p.Produce(0);
  // a big jump: every packet of the interval is missing
  p.FeedRtpPacket(1000);
  auto r = decode(*p.Produce(0));
  EXPECT_EQ(r.fraction, 255);  // 998 of 999 lost
}

TEST(RtprtcpSr, ParseAndMiddleNtp) {
  std::vector<uint8_t> b = {0x80, 200, 0, 6,  // header
                            0, 0, 0, 9,        // sender ssrc
                            0, 1, 0, 5,        // msw 65541
                            0x80, 0, 0, 0,     // lsw one half
                            0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto h = ParseRtcpHeader(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->PacketType, kRtcpPacketTypeSr);
  auto sr = ParseSr(b);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->SenderSsrc, 9u);
  // The low 16 bits of the msw (65541 - 65536 = 5) form the upper half, the top 16 bits of the lsw
  // (0x8000) the lower.
  EXPECT_EQ(sr->GetMiddleNtp(), 5u * 65536 + 32768);
  EXPECT_FALSE(ParseSr(std::span<const uint8_t>(b).first(27)));
  EXPECT_FALSE(ParseRtcpHeader(std::span<const uint8_t>(b).first(20)));
}

}  // namespace
}  // namespace rtprtcp
