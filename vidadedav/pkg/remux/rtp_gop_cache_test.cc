#include "vidadedav/pkg/remux/rtp_gop_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remux {
namespace {

constexpr int kVideo = 96, kAudio = 97;

struct Pkt {
  int pt;
  uint32_t ts;
  bool mark;
  std::vector<uint8_t> body;  // the RTP payload
};

rtprtcp::RtpPacket Make(const Pkt& p, uint16_t seq) {
  rtprtcp::RtpHeader h;
  h.Version = 2;
  h.PacketType = static_cast<uint8_t>(p.pt);
  h.Mark = p.mark ? 1 : 0;
  h.Seq = seq;
  h.Timestamp = p.ts;
  return rtprtcp::MakeRtpPacket(p.body, h);
}

// H.264 payloads: NAL header byte first (FU-A: indicator, then the FU header).
const std::vector<uint8_t> kSps{0x67, 0x64, 0x00, 0x1f}, kPps{0x68, 0xee}, kAud{0x09, 0xf0}, kSlice{0x41, 0x9a},
    kIdr{0x65, 0x88}, kIdrFuStart{0x7c, 0x85, 0x88}, kIdrFuEnd{0x7c, 0x45, 0x01},
    // AAC whose first byte reads as an IDR NAL header
    kAacLikeIdr{0x65, 0x10, 0x00};
// H.265: an aggregation packet (type 48) whose first unit is a VPS (type 32), and a trailing picture.
const std::vector<uint8_t> kHevcApVps{0x60, 0x01, 0x00, 0x02, 0x40, 0x01}, kHevcTrail{0x02, 0x01, 0xd0};

TEST(RtpGopCache, KeyFrameStartsAndWhatIsKept) {
  struct Case {
    const char* name;
    base::AvPacketPt codec;
    bool enabled;
    size_t maxPackets;
    std::vector<Pkt> pkts;
    std::vector<int> keyStarts;  // indexes of the packets where a key frame begins
    std::vector<int> kept;       // indexes of the packets cached at the end
  } cases[] = {
      {"sps pps idr, audio between",
       base::AvPacketPtAvc, true, 100,
       {{kVideo, 1, true, kSlice}, {kVideo, 2, false, kSps}, {kVideo, 2, false, kPps}, {kVideo, 2, false, kIdrFuStart},
        {kAudio, 5, true, kAacLikeIdr}, {kVideo, 2, true, kIdrFuEnd}, {kVideo, 3, true, kSlice}},
       {1},
       {1, 2, 3, 4, 5, 6}},
      {"access unit delimiter before the parameter sets",
       base::AvPacketPtAvc, true, 100,
       {{kVideo, 2, false, kAud}, {kVideo, 2, false, kSps}, {kVideo, 2, false, kPps}, {kVideo, 2, true, kIdr}},
       {1},
       {1, 2, 3}},
      {"idr of two slices is one key frame",
       base::AvPacketPtAvc, true, 100,
       {{kVideo, 2, false, kIdr}, {kVideo, 2, true, kIdr}, {kVideo, 3, true, kSlice}, {kVideo, 4, true, kIdr}},
       {0, 3},
       {3}},
      {"audio that looks like an idr starts nothing",
       base::AvPacketPtAvc, true, 100,
       {{kAudio, 1, true, kAacLikeIdr}, {kVideo, 1, true, kSlice}, {kAudio, 2, true, kAacLikeIdr}},
       {},
       {}},
      {"a gop past the bound is not kept until the next key frame",
       base::AvPacketPtAvc, true, 3,
       {{kVideo, 2, true, kIdr}, {kVideo, 3, true, kSlice}, {kVideo, 4, true, kSlice}, {kVideo, 5, true, kSlice},
        {kVideo, 6, true, kSlice}},
       {0},
       {}},
      {"the next key frame after a drop is kept again",
       base::AvPacketPtAvc, true, 2,
       {{kVideo, 2, true, kIdr}, {kVideo, 3, true, kSlice}, {kVideo, 4, true, kSlice}, {kVideo, 5, true, kIdr}},
       {0, 3},
       {3}},
      {"switched off keeps nothing", base::AvPacketPtAvc, false, 100, {{kVideo, 2, true, kIdr}, {kVideo, 3, true, kSlice}}, {0}, {}},
      {"h265 parameter sets in an aggregation packet",
       base::AvPacketPtHevc, true, 100,
       {{kVideo, 1, true, kHevcTrail}, {kVideo, 2, false, kHevcApVps}, {kVideo, 2, true, {0x26, 0x01, 0xaf}}},
       {1},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpGopCache cache(c.maxPackets);
    cache.Reset(kVideo, c.codec, c.enabled);
    std::vector<int> starts;
    std::vector<rtprtcp::RtpPacket> fed;
    for (size_t i = 0; i < c.pkts.size(); ++i) {
      auto p = Make(c.pkts[i], static_cast<uint16_t>(i));
      const bool k = cache.StartsKeyFrame(p);
      if (k) starts.push_back(static_cast<int>(i));
      cache.Feed(p, k);
      fed.push_back(p);
    }
    EXPECT_EQ(starts, c.keyStarts);
    std::vector<int> kept;
    cache.ForEach([&](const rtprtcp::RtpPacket& p) { kept.push_back(p.Header.Seq); });
    EXPECT_EQ(kept, c.kept);
    // Held by reference: the cached packet is the one fed.
    if (!c.kept.empty()) {
      cache.ForEach([&](const rtprtcp::RtpPacket& p) { EXPECT_EQ(p.Raw.data(), fed[p.Header.Seq].Raw.data()); });
    }
  }
}

TEST(RtpGopCache, ResetForgets) {
  RtpGopCache cache;
  cache.Reset(kVideo, base::AvPacketPtAvc);
  auto p = Make({kVideo, 2, true, kIdr}, 0);
  cache.Feed(p, cache.StartsKeyFrame(p));
  EXPECT_EQ(cache.Size(), 1u);
  cache.Reset(-1, base::AvPacketPtUnknown);
  EXPECT_TRUE(cache.Empty());
  EXPECT_FALSE(cache.HasVideo());
  EXPECT_FALSE(cache.StartsKeyFrame(p));
}

}  // namespace
}  // namespace remux
