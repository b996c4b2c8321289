/*
 * Checks the payload packers on their own and through RtpPacker, using sizes just at and just over
 * the limits. Expected values are literal header bytes, so a changed bit layout shows up directly.
 * The helpers build frames whose data bytes follow their index, which lets a test see where a
 * fragment's data begins.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packer.h"

namespace rtprtcp {
namespace {

base::AvPacket avPacket(base::AvPacketPt pt, int64_t ts, std::vector<uint8_t> payload) {
  base::AvPacket p;
  p.PayloadType = pt;
  p.Timestamp = ts;
  p.Payload = base::SharedBytes::Adopt(std::move(payload));
  return p;
}

// Byte i holds the low eight bits of i, after the header at index 0; n must be at least 1.
std::vector<uint8_t> nal(uint8_t header, size_t n) {
  std::vector<uint8_t> v(n);
  v[0] = header;
  for (size_t i = 1; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(RtprtcpPacker, AvcSingleAndFuA) {
  RtpPackerPayloadAvcHevc avc(base::AvPacketPtAvc, {});
  EXPECT_EQ(avc.Pack(nal(0x65, 1280), 1280).size(), 1u);
  auto fu = avc.Pack(nal(0x65, 1281), 1280);
  ASSERT_EQ(fu.size(), 2u);
  EXPECT_EQ(fu[0].size(), 1280u);
  EXPECT_EQ(fu[0][0], 0x7C);  // NRI 3, type 28
  EXPECT_EQ(fu[0][1], 0x85);  // start, IDR
  EXPECT_EQ(fu[0][2], 1);     // data from the unit's byte 1
  // The first fragment takes 1278 of the 1280 data bytes, so the second holds 2 header and 2 data
  // bytes.
  ASSERT_EQ(fu[1].size(), 4u);
  EXPECT_EQ(fu[1][1], 0x45);  // end, IDR
  // The unit's last index, 1280, is 0x500, so its low byte is 0.
  EXPECT_EQ(fu[1][3], static_cast<uint8_t>(1280));
}

TEST(RtprtcpPacker, HevcFu) {
  RtpPackerPayloadAvcHevc hevc(base::AvPacketPtHevc, {});
  auto v = nal(0x26, 3000);  // IDR_W_RADL
  v[1] = 0x01;
  auto fu = hevc.Pack(v, 1280);
  ASSERT_EQ(fu.size(), 3u);
  EXPECT_EQ(fu[0].size(), 1280u);
  EXPECT_EQ(fu[1].size(), 1280u);
  // 2998 data bytes minus two chunks of 1277 leave 444, plus 3 header bytes.
  EXPECT_EQ(fu[2].size(), 447u);
  EXPECT_EQ(fu[0][0], 0x62);
  EXPECT_EQ(fu[0][1], 0x01);
  EXPECT_EQ(fu[0][2], 0x80 | 19);
  EXPECT_EQ(fu[1][2], 19);
  EXPECT_EQ(fu[2][2], 0x40 | 19);
  EXPECT_EQ(fu[0][3], 2);  // data from the unit's byte 2
}

TEST(RtprtcpPacker, AvccAccessUnitDropsDelimiter) {
  std::vector<uint8_t> in;
  // Puts a four-byte big-endian length before each unit. Only the low 16 bits are filled, so units
  // must stay below 65536 bytes.
  auto add = [&](std::vector<uint8_t> n) {
    in.insert(in.end(), {0, 0, 0, static_cast<uint8_t>(n.size() >> 8)});
    in[in.size() - 2] = static_cast<uint8_t>(n.size() >> 8);
    in[in.size() - 1] = static_cast<uint8_t>(n.size());
    in.insert(in.end(), n.begin(), n.end());
  };
  // Type 9 is an access unit delimiter, which yields no packet; that leaves three units, the last
  // split in two.
  add({0x09, 0xF0});
  add(nal(0x67, 10));
  add(nal(0x68, 4));
  add(nal(0x65, 2000));
  RtpPacker packer(NewRtpPackerPayloadAvc({[](auto& o) { o.Typ = AvcHevcTypeAvcc; }}), 90000, 0x1234,
                   {[](RtpPackerOption& o) { o.FirstSeq = 65535; }});
  auto pkts = packer.Pack(avPacket(96, 1000, in));
  ASSERT_EQ(pkts.size(), 4u);  // SPS, PPS, two FU-A
  std::vector<uint16_t> seqs;
  for (size_t i = 0; i < pkts.size(); ++i) {
    seqs.push_back(pkts[i].Header.Seq);
    EXPECT_EQ(pkts[i].Header.Timestamp, 90000u);
    EXPECT_EQ(pkts[i].Header.Mark, i + 1 == pkts.size() ? 1 : 0);
    EXPECT_EQ(pkts[i].Header.PacketType, 96);
    EXPECT_EQ(pkts[i].Header.Ssrc, 0x1234u);
    // Reparsing the raw bytes shows that the written header agrees with the fields in memory.
    auto reparsed = ParseRtpPacket(pkts[i].Raw.span());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->Header.Seq, pkts[i].Header.Seq);
  }
  // Starting at 65535 makes the sequence number wrap inside a single frame.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65535, 0, 1, 2}));
  EXPECT_EQ(packer.NextSeq(), 3);
}

// Sequence numbers may be used only by packets that exist; otherwise a receiver would count the
// gap as loss.
TEST(RtprtcpPacker, NothingToSendKeepsSeq) {
  RtpPacker annexb(NewRtpPackerPayloadAvc({[](auto& o) { o.Typ = AvcHevcTypeAnnexb; }}), 90000, 1,
                   {[](RtpPackerOption& o) { o.FirstSeq = 7; }});
  EXPECT_TRUE(annexb.Pack(avPacket(96, 0, {1, 2, 3, 4, 5})).empty());  // no start code
  EXPECT_TRUE(annexb.Pack(avPacket(96, 0, {})).empty());
  EXPECT_EQ(annexb.NextSeq(), 7);
  RtpPackerPayloadAvcHevc avc(96, {});
  EXPECT_TRUE(avc.Pack(nal(0x65, 10), 0).empty());
  // A size of 2 is used up by the two fragment header bytes.
  EXPECT_TRUE(avc.Pack(nal(0x65, 10), 2).empty());  // no room for FU data
}

TEST(RtprtcpPacker, TimestampOnClock) {
  struct Case {
    int clock;
    int64_t ms;
    uint32_t want;
  } cases[] = {{90000, 1000, 90000}, {44100, 1000, 44100}, {8000, 20, 160}, {90000, 47721859, 14}};
  for (const auto& c : cases) {
    RtpPacker p(std::make_unique<RtpPackerPayloadPcm>(), c.clock, 1);
    auto pkts = p.Pack(avPacket(8, c.ms, {1, 2, 3}));
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].Header.Timestamp, c.want) << c.clock << " " << c.ms;
    EXPECT_EQ(pkts[0].Header.PacketType, 8);
  }
}

TEST(RtprtcpPacker, AacAuHeader) {
  RtpPackerPayloadAac aac;
  auto out = aac.Pack(std::vector<uint8_t>(300, 0xAB), 1280);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 304u);
  EXPECT_EQ(out[0][0], 0x00);
  EXPECT_EQ(out[0][1], 0x10);
  // 300 >> 5 is 9, and the low byte of 300 << 3 = 2400 (0x960) is 0x60.
  EXPECT_EQ(out[0][2], 0x09);
  EXPECT_EQ(out[0][3], 0x60);
  // oversized for the payload size: still one packet
  EXPECT_EQ(aac.Pack(std::vector<uint8_t>(2000, 1), 1280).size(), 1u);
  // beyond the 13-bit size field: cannot be described
  EXPECT_TRUE(aac.Pack(std::vector<uint8_t>(8192, 1), 1280).empty());
}

// The small OBU and the start of the large one share the first payload, and the rest of the large
// one fills two more.
TEST(RtprtcpPacker, Av1Aggregation) {
  std::vector<uint8_t> tu;
  // sequence header OBU (type 1, has_size), 12 bytes payload
  tu.push_back(0x0A);
  tu.push_back(12);
  tu.insert(tu.end(), 12, 0x11);
  // frame OBU (type 6, has_size), 3000 bytes: LEB128 3000 = 0xB8 0x17
  tu.push_back(0x32);
  tu.push_back(0xB8);
  tu.push_back(0x17);
  tu.insert(tu.end(), 3000, 0x22);
  RtpPackerPayloadAv1 av1;
  auto out = av1.Pack(tu, 1280);
  ASSERT_EQ(out.size(), 3u);
  // 0x48 joins 0x40, the last element continues, and 0x08, a new sequence starts.
  EXPECT_EQ(out[0][0], 0x48);
  // The middle payload both continues an element and is continued: 0x80 | 0x40.
  EXPECT_EQ(out[1][0], 0xC0);
  EXPECT_EQ(out[2][0], 0x80);
  // The fragment fills the payload exactly, because its length needs both reserved prefix bytes.
  EXPECT_EQ(out[0].size(), 1280u);
  EXPECT_TRUE(av1.Pack({}, 1280).empty());
}

}  // namespace
}  // namespace rtprtcp
