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

// A video tag body: frame/codec byte, packet type 1, composition time, then AVCC units.
std::vector<uint8_t> VideoBody(uint8_t first, const std::vector<std::vector<uint8_t>>& nals, uint32_t cts = 0) {
  std::vector<uint8_t> b = {first, 1, static_cast<uint8_t>(cts >> 16), static_cast<uint8_t>(cts >> 8),
                            static_cast<uint8_t>(cts)};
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

namespace rtc {
namespace {

// Frames of every size a camera's G.711 comes in leave as packets of 160 samples (20 ms),
// each 160 ticks after the one before, with every sample in its order; the frames' times
// are their first sample's, rounded down to milliseconds as RTMP carries them.
TEST(RtcPacker, G711LeavesIn20MsPackets) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // repeated over the frames
  } cases[] = {{"185 samples", {185}},
               {"184 and 186", {184, 186}},
               {"160", {160}},
               {"1024", {1024}},
               {"80", {80}},
               {"uneven", {185, 23, 400, 160, 9}}};
  for (const auto& c : cases) {
    auto p = Packer::New("PCMA", {}, {}, {});
    std::vector<uint8_t> sent, got;
    RtpBytes pkts;
    uint64_t at = 8000 * 3;  // samples since the stream began
    for (size_t i = 0; i < 200; i++) {
      size_t n = c.sizes[i % c.sizes.size()];
      std::vector<uint8_t> body = {0x72};
      for (size_t k = 0; k < n; k++) body.push_back(static_cast<uint8_t>(sent.size() + k));
      sent.insert(sent.end(), body.begin() + 1, body.end());
      auto r = p.Encode(Msg(8, static_cast<uint32_t>(at / 8), body));
      ASSERT_TRUE(r) << c.name;
      pkts.insert(pkts.end(), r->begin(), r->end());
      at += n;
    }
    ASSERT_EQ(pkts.size(), sent.size() / 160) << c.name;
    EXPECT_EQ(Ts(pkts[0]), 8000u * 3) << c.name;
    EXPECT_TRUE(Marker(pkts[0])) << c.name;
    for (size_t i = 0; i < pkts.size(); i++) {
      ASSERT_EQ(Payload(pkts[i]).size(), 160u) << c.name << " packet " << i;
      EXPECT_EQ(Ts(pkts[i]), Ts(pkts[0]) + 160 * i) << c.name << " packet " << i;
      EXPECT_EQ(Seq(pkts[i]), static_cast<uint16_t>(Seq(pkts[0]) + i)) << c.name;
      if (i > 0) {
        EXPECT_FALSE(Marker(pkts[i])) << c.name;
      }
      got.insert(got.end(), Payload(pkts[i]).begin(), Payload(pkts[i]).end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << c.name;
  }
}

// A frame asked for again (a player fed an older GOP) adds nothing; a gap in the times
// starts a new run at the new frame's time, its first packet marked.
TEST(RtcPacker, G711RunAcrossRepeatsAndGaps) {
  auto p = Packer::New("PCMU", {}, {}, {});
  auto frame = [](uint32_t ms, size_t n, uint8_t v) {
    std::vector<uint8_t> b(n + 1, v);
    b[0] = 0x82;
    return Msg(8, ms, b);
  };
  auto a = frame(1000, 100, 1), b = frame(1012, 100, 2);
  ASSERT_TRUE(p.Encode(a));
  EXPECT_TRUE(p.Encode(a)->empty());
  auto r = p.Encode(b);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ(Payload((*r)[0]).size(), 160u);
  EXPECT_EQ(Ts((*r)[0]), 8000u);
  EXPECT_EQ(Payload((*r)[0])[99], 1);
  EXPECT_EQ(Payload((*r)[0])[100], 2);
  EXPECT_TRUE(p.Encode(a)->empty());
  // 40 samples wait; the next frame comes 2 s later.
  r = p.Encode(frame(3000, 160, 3));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(Ts((*r)[0]), 24000u);
  EXPECT_TRUE(Marker((*r)[0]));
  EXPECT_EQ(Payload((*r)[0])[0], 3);
  EXPECT_EQ(Seq((*r)[0]), static_cast<uint16_t>(Seq((*p.Encode(frame(3020, 160, 4)))[0]) - 1));
}

// Video is stamped with its presentation time: decode time plus composition time.
TEST(RtcPacker, VideoRtpTimeIsThePresentationTime) {
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1f}, pps = {0x68, 0xee, 0x3c, 0x80};
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xc1};
  // A P picture decoded at 40 ms and shown at 120 ms; a reference B decoded at 80, shown at 160.
  const std::vector<uint8_t> avcP = {0x41, 0xe0}, avcRefB = {0x41, 0xa8};
  const std::vector<uint8_t> hevcP = {0x02, 0x01, 0xd4}, hevcRefB = {0x02, 0x01, 0xf0};
  struct Case {
    const char* name;
    std::vector<uint8_t> p, b;
    uint8_t first;
    uint32_t scale;  // RTP ticks of the first message's 0
  } cases[] = {{"H264", avcP, avcRefB, 0x27, 0}, {"SafariHevc", hevcP, hevcRefB, 0x2c, 40}};
  for (const auto& c : cases) {
    auto p = Packer::New(c.name, vps, c.first == 0x27 ? sps : hsps, c.first == 0x27 ? pps : hpps);
    auto first = p.Encode(Msg(9, 40, VideoBody(c.first, {c.p}, 80)));
    auto next = p.Encode(Msg(9, 80, VideoBody(c.first, {c.b}, 80)));
    ASSERT_TRUE(first && next) << c.name;
    ASSERT_FALSE(first->empty() || next->empty()) << c.name;
    EXPECT_EQ(Ts((*first)[0]), (120 - c.scale) * 90) << c.name;
    EXPECT_EQ(Ts((*next)[0]), (160 - c.scale) * 90) << c.name;
  }
}

// A picture shown before one decoded ahead of it (the reference B of a pyramid, after the P
// shown after it) is left out too: its RTP time would go back. The choice is by the pictures'
// own times, so a player fed the same GOP again later gets the same pictures.
TEST(RtcPacker, PicturesShownBeforeAnEarlierDecodedOneAreLeftOut) {
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1f}, pps = {0x68, 0xee, 0x3c, 0x80};
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xc1};
  struct Pic {
    uint32_t dts;
    int32_t cts;
    bool sent;
  };
  // x264's b-pyramid, 25 frames/s: I0 P3 B2(ref) b1(non-ref) P6 B5(ref) b4.
  const std::vector<Pic> gop = {{0, 80, true},    {40, 160, true},   {80, 80, false}, {120, 0, false},
                                {160, 160, true}, {200, 80, false},  {240, 0, false}};
  struct Case {
    const char* name;
    uint8_t first;
    std::vector<uint8_t> key, p, refB, b;
  } cases[] = {{"H264", 0x17, {0x65, 0x88}, {0x41, 0xe0}, {0x41, 0xa8}, {0x01, 0xa8}},
               {"SafariHevc", 0x1c, {0x26, 0x01, 0xac}, {0x02, 0x01, 0xd4}, {0x02, 0x01, 0xf0}, {0x00, 0x01, 0xf0}}};
  for (const auto& c : cases) {
    bool hevc = std::string_view(c.name) == "SafariHevc";
    auto p = Packer::New(c.name, vps, hevc ? hsps : sps, hevc ? hpps : pps);
    for (uint32_t base : {1000u, 1280u, 1000u}) {  // the GOP, the next one, the first again
      for (size_t i = 0; i < gop.size(); i++) {
        const auto& nal = i == 0 ? c.key : gop[i].sent ? c.p : (gop[i].cts == 80 ? c.refB : c.b);
        uint8_t first = static_cast<uint8_t>(i == 0 ? c.first : c.first + 0x10);
        auto r = p.Encode(Msg(9, base + gop[i].dts, VideoBody(first, {nal}, gop[i].cts)));
        ASSERT_TRUE(r) << c.name << " " << i;
        EXPECT_EQ(!r->empty(), gop[i].sent) << c.name << " base " << base << " picture " << i;
      }
    }
  }
}

// Non-reference B pictures are left out (no packet, no error, no sequence number used);
// reference B pictures and non-reference P pictures are sent.
TEST(RtcPacker, OnlyNonReferenceBPicturesAreLeftOut) {
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1f}, pps = {0x68, 0xee, 0x3c, 0x80};
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, hsps = {0x42, 0x01, 0x01};
  // H.265 parameter sets: no extra slice header bits (c1), and two of them (c5).
  const std::vector<uint8_t> hpps0 = {0x44, 0x01, 0xc1}, hpps2 = {0x44, 0x01, 0xc5, 0x80};
  struct Case {
    const char* name;
    const char* packer;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> nal;
    bool sent;
  } cases[] = {
      // H.264 non-IDR slices: nal_ref_idc in bits 5-6; first_mb_in_slice 0, then slice_type.
      {"avc non-ref B (1)", "H264", pps, {0x01, 0xa8}, false},
      {"avc non-ref B (6)", "H264", pps, {0x01, 0x9e}, false},
      {"avc ref B", "H264", pps, {0x41, 0xa8}, true},
      {"avc ref_idc 1 B", "H264", pps, {0x21, 0xa8}, true},
      {"avc non-ref P (0)", "H264", pps, {0x01, 0xe0}, true},
      {"avc non-ref P (5)", "H264", pps, {0x01, 0x9a}, true},
      {"avc non-ref, header cut", "H264", pps, {0x01}, true},
      // H.265: type << 1, TemporalId 1; first_slice_segment_in_pic_flag, pps id 0, slice_type.
      {"hevc TRAIL_N B", "SafariHevc", hpps0, {0x00, 0x01, 0xf0}, false},
      {"hevc RASL_N B", "SafariHevc", hpps0, {0x10, 0x01, 0xf0}, false},
      {"hevc TSA_N B", "SafariHevc", hpps0, {0x04, 0x01, 0xf0}, false},
      {"hevc TRAIL_R B", "SafariHevc", hpps0, {0x02, 0x01, 0xf0}, true},
      {"hevc TRAIL_N P", "SafariHevc", hpps0, {0x00, 0x01, 0xd4}, true},
      {"hevc TRAIL_N B, 2 extra bits", "SafariHevc", hpps2, {0x00, 0x01, 0xc8}, false},
      {"hevc TRAIL_N, 2 extra bits read as none", "SafariHevc", hpps0, {0x00, 0x01, 0xc8}, true},
  };
  for (const auto& c : cases) {
    bool hevc = std::string_view(c.packer) == "SafariHevc";
    auto p = Packer::New(c.packer, vps, hevc ? hsps : sps, c.pps);
    auto r = p.Encode(Msg(9, 40, VideoBody(hevc ? 0x2c : 0x27, {c.nal})));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(!r->empty(), c.sent) << c.name;
  }
  // A picture that brings parameter sets is sent; its PPS counts from there on.
  for (const auto& [pps, nal] : std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>{
           {hpps2, {0x00, 0x01, 0xc8}}, {std::vector<uint8_t>{0x68, 0xee, 0x3c, 0x80}, {0x01, 0xa8}}}) {
    bool hevc = nal.size() == 3;
    auto p = Packer::New(hevc ? "SafariHevc" : "H264", vps, hevc ? hsps : sps, hevc ? hpps0 : pps);
    auto r = p.Encode(Msg(9, 40, VideoBody(hevc ? 0x2c : 0x27, {pps, nal})));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->empty());
    r = p.Encode(Msg(9, 80, VideoBody(hevc ? 0x2c : 0x27, {nal})));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // Left out without a sequence number: the next picture follows the last one sent.
  auto h = Packer::New("H264", {}, sps, pps);
  auto before = h.Encode(Msg(9, 40, VideoBody(0x27, {{0x41, 0xe0}})));
  ASSERT_TRUE(h.Encode(Msg(9, 80, VideoBody(0x27, {{0x01, 0xa8}}))));
  auto after = h.Encode(Msg(9, 120, VideoBody(0x27, {{0x41, 0xe0}})));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(Seq(after->at(0)), static_cast<uint16_t>(Seq(before->at(0)) + 1));
}

// Players share the packetisation of audio too: a frame gathered for a packet by one player
// is not gathered again when the next asks for it.
TEST(RtcSharedPacker, AudioFramesAreGatheredOnce) {
  auto a = SharedPacker::For("live/g711", "PCMA", {}, {}, {});
  auto b = SharedPacker::For("live/g711", "PCMA", {}, {}, {});
  std::vector<uint8_t> body(101, 7);
  body[0] = 0x72;
  auto m1 = Msg(8, 0, body), m2 = Msg(8, 12, body);
  auto r1 = a->Encode(m1);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->empty());
  EXPECT_EQ(b->Encode(m1), r1);
  auto r2 = b->Encode(m2);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->size(), 1u);
  EXPECT_EQ(a->Encode(m2), r2);
  EXPECT_EQ(Ts((*r2)[0]), 0u);
}

}  // namespace
}  // namespace rtc
