#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/rtc/packer.h"

namespace rtc {
namespace {

base::RtmpMsg Msg(uint8_t type, uint32_t ts, std::vector<uint8_t> body) {
  base::RtmpMsg m;
  m.Header.MsgTypeId = type;
  m.Header.TimestampAbs = ts;
  m.Header.MsgLen = static_cast<uint32_t>(body.size());
  m.Payload = base::SharedBytes::Copy(body);
  return m;
}

// A video tag body: frame/codec byte, packet type 1, composition time 0, then AVCC units.
std::vector<uint8_t> VideoBody(uint8_t first, const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> b = {first, 1, 0, 0, 0};
  for (const auto& n : nals) {
    uint32_t len = static_cast<uint32_t>(n.size());
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(len >> (24 - 8 * i)));
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

std::span<const uint8_t> Payload(const std::vector<uint8_t>& rtp) { return std::span(rtp).subspan(12); }
uint32_t Ts(const std::vector<uint8_t>& p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}
uint16_t Seq(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
bool Marker(const std::vector<uint8_t>& p) { return (p[1] & 0x80) != 0; }

TEST(RtcPacker, H264KeyFrameSendsParameterSetsAndDropsSei) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80};
  auto p = Packer::New("H264", {}, sps, pps);
  const std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0xff}, idr = {0x65, 0x88, 0x84, 0x00};
  auto pkts = p.Encode(Msg(9, 40, VideoBody(0x17, {sei, idr})));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 3u);
  EXPECT_TRUE(std::ranges::equal(Payload((*pkts)[0]), sps));
  EXPECT_TRUE(std::ranges::equal(Payload((*pkts)[1]), pps));
  EXPECT_TRUE(std::ranges::equal(Payload((*pkts)[2]), idr));
  EXPECT_TRUE(Marker((*pkts)[2]));
  EXPECT_EQ(Ts((*pkts)[0]), 40u * 90);
  EXPECT_FALSE(p.Encode(Msg(9, 0, {0x17, 1, 0})));
  EXPECT_FALSE(p.Encode(Msg(9, 0, VideoBody(0x27, {sei}))));
}

TEST(RtcPacker, G711AndOpusFrames) {
  for (const char* name : {"PCMA", "PCMU"}) {
    auto p = Packer::New(name, {}, {}, {});
    std::vector<uint8_t> body(161, 0x55);
    body[0] = 0x72;
    auto pkts = p.Encode(Msg(8, 1000, body));
    ASSERT_TRUE(pkts) << name;
    ASSERT_EQ(pkts->size(), 1u);
    EXPECT_EQ(Ts((*pkts)[0]), 8000u);
    EXPECT_EQ(Payload((*pkts)[0]).size(), 160u);
    EXPECT_FALSE(p.Encode(Msg(8, 0, {0x72}))) << name;
  }
  auto opus = Packer::New("OPUS", {}, {}, {});
  auto pkts = opus.Encode(Msg(8, 20, {0x9f, 0xfc, 0x01, 0x02}));
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Ts((*pkts)[0]), 960u);
  EXPECT_FALSE(Packer::New("AAC", {}, {}, {}).Valid());
}

// The receiving side of the Safari H.265 form: pieces joined from the first-piece flag to
// the marker.
struct SafariFrame {
  bool key = false;
  std::vector<uint8_t> annexb;
};
std::vector<SafariFrame> Depacketize(const RtpBytes& pkts) {
  std::vector<SafariFrame> out;
  std::optional<SafariFrame> cur;
  for (const auto& p : pkts) {
    auto pl = Payload(p);
    if (pl.empty()) continue;
    if (pl[0] & 2) cur = SafariFrame{(pl[0] & 1) != 0, {}};
    if (!cur) continue;
    cur->annexb.insert(cur->annexb.end(), pl.begin() + 1, pl.end());
    if (Marker(p)) {
      out.push_back(*cur);
      cur.reset();
    }
  }
  return out;
}

TEST(RtcPacker, SafariHevcPieces) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xc0};
  auto p = Packer::New("SafariHevc", vps, sps, pps);
  // IDR_W_RADL (type 19) sized so that the Annex-B buffer is 2500 bytes:
  // 3 parameter sets of 3 bytes behind 4-byte start codes (21) + start code + unit.
  std::vector<uint8_t> idr(2500 - 21 - 4, 0xab);
  idr[0] = 19 << 1;
  idr[1] = 1;
  const std::vector<uint8_t> prefixSei = {39 << 1, 1, 5};
  auto key = p.Encode(Msg(9, 1000, VideoBody(0x1c, {prefixSei, idr})));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 3u);
  const size_t sizes[] = {834, 834, 835};
  const uint8_t flags[] = {3, 1, 1};
  for (size_t i = 0; i < 3; i++) {
    const auto& pk = (*key)[i];
    EXPECT_EQ(Payload(pk).size(), sizes[i]) << i;
    EXPECT_EQ(Payload(pk)[0], flags[i]) << i;
    EXPECT_EQ(pk[1] & 0x7f, 98);
    EXPECT_EQ(Marker(pk), i == 2);
    EXPECT_EQ(Ts(pk), 0u);
    EXPECT_EQ(Seq(pk), static_cast<uint16_t>(Seq((*key)[0]) + i));
  }
  auto frames = Depacketize(*key);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
  ASSERT_EQ(frames[0].annexb.size(), 2500u);
  const std::vector<uint8_t> lead = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42};
  EXPECT_TRUE(std::equal(lead.begin(), lead.end(), frames[0].annexb.begin()));

  std::vector<uint8_t> trail(1000 - 4, 0x11);
  trail[0] = 1 << 1;  // TRAIL_R
  auto next = p.Encode(Msg(9, 1040, VideoBody(0x2c, {trail})));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(Payload((*next)[0])[0], 2);
  EXPECT_TRUE(Marker((*next)[0]));
  EXPECT_EQ(Ts((*next)[0]), 3600u);
  EXPECT_EQ(Seq((*next)[0]), static_cast<uint16_t>(Seq((*key)[2]) + 1));

  std::vector<uint8_t> exact(1200 - 4, 0x22);
  exact[0] = 1 << 1;
  auto two = p.Encode(Msg(9, 1080, VideoBody(0x2c, {exact})));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(Payload((*two)[0]).size(), 601u);
  EXPECT_EQ(Payload((*two)[1]).size(), 601u);
  EXPECT_EQ(Depacketize(*two).at(0).annexb.size(), 1200u);
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

// Players of one stream share one packetisation: the same message gives the same packets,
// whichever player asks first; other streams and other parameter sets have their own.
TEST(RtcSharedPacker, OnePacketisationPerStreamAndCodec) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80};
  auto a = SharedPacker::For("live/cam1", "H264", {}, sps, pps);
  auto b = SharedPacker::For("live/cam1", "H264", {}, sps, pps);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, SharedPacker::For("live/cam2", "H264", {}, sps, pps));
  EXPECT_NE(a, SharedPacker::For("live/cam1", "H264", {}, sps, std::vector<uint8_t>{0x68, 0xee}));
  EXPECT_NE(a, SharedPacker::For("live/cam1", "PCMA", {}, {}, {}));

  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00}, p1 = {0x41, 0x9a, 0x02};
  auto key = Msg(9, 40, VideoBody(0x17, {idr}));
  auto inter = Msg(9, 80, VideoBody(0x27, {p1}));
  auto k1 = a->Encode(key);
  ASSERT_TRUE(k1);
  ASSERT_EQ(k1->size(), 3u);
  auto i1 = b->Encode(inter);
  ASSERT_TRUE(i1);
  // A player behind the others (fed the cached GOP) still finds the key frame.
  EXPECT_EQ(b->Encode(key), k1);
  EXPECT_EQ(a->Encode(inter), i1);
  // Equal bytes in another message are packetised again: its timestamp may differ.
  auto again = Msg(9, 40, VideoBody(0x17, {idr}));
  auto k2 = a->Encode(again);
  ASSERT_TRUE(k2);
  EXPECT_NE(k2, k1);
  EXPECT_EQ(Ts((*k2)[0]), Ts((*k1)[0]));
  EXPECT_FALSE(a->Encode(Msg(9, 0, {0x17, 1, 0})));
}

}  // namespace
}  // namespace rtc
