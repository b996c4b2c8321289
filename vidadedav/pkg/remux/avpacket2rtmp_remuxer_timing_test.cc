#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer_testdata.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kFrameMs = 40;

// The fixture's parameter sets and its pictures (4-byte length prefixed, split at the
// delimiters), in decode order.
struct Stream {
  Bytes sps, pps;
  std::vector<Bytes> pictures;
};

Stream Fixture() {
  Stream s;
  (void)avc::IterateNaluAnnexb(testdata::kBframesAnnexb, [&](std::span<const uint8_t> n) {
    const int t = n[0] & 0x1F;
    if (t == 7) return s.sps.assign(n.begin(), n.end());
    if (t == 8) return s.pps.assign(n.begin(), n.end());
    if (t == 9) {
      s.pictures.emplace_back();
      return;
    }
    Bytes& b = s.pictures.back();
    const auto len = static_cast<uint32_t>(n.size());
    b.insert(b.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    b.insert(b.end(), n.begin(), n.end());
  });
  return s;
}

base::AvPacket Pkt(base::AvPacketPt pt, int64_t pts, Bytes payload) {
  base::AvPacket p;
  p.PayloadType = pt;
  p.Timestamp = p.Pts = pts;
  p.Payload = base::SharedBytes::Adopt(std::move(payload));
  return p;
}

struct Out {
  std::vector<int64_t> videoDts, videoPts;
  std::vector<int64_t> audio;
};

Out Collect(const std::vector<base::RtmpMsg>& msgs) {
  Out o;
  for (const auto& m : msgs) {
    auto p = m.Payload.span();
    if (m.Header.MsgTypeId == base::kRtmpTypeIdAudio && p.size() > 1 && p[1] == 1) o.audio.push_back(m.Header.TimestampAbs);
    if (m.Header.MsgTypeId != base::kRtmpTypeIdVideo || p.size() < 5 || p[1] != 1) continue;
    const int64_t cts = (int64_t{p[2]} << 16) | (int64_t{p[3]} << 8) | p[4];
    o.videoDts.push_back(m.Header.TimestampAbs);
    o.videoPts.push_back(m.Header.TimestampAbs + cts);
  }
  return o;
}

// What every output needs from the video track: decode times that rise, presentation times
// not before them, and the source's presentation times (moved as a whole).
void ExpectSoundVideo(const Out& o, const std::vector<int>& order, const std::string& name) {
  ASSERT_EQ(o.videoDts.size(), order.size()) << name;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(o.videoDts[i], o.videoDts[i - 1]) << name << " " << i;
    }
    EXPECT_LE(o.videoDts[i], o.videoPts[i]) << name << " " << i;
    EXPECT_EQ(o.videoPts[i] - o.videoPts[0], (order[i] - order[0]) * kFrameMs) << name << " " << i;
  }
  bool cts = false;
  for (size_t i = 0; i < order.size(); ++i) cts = cts || o.videoPts[i] > o.videoDts[i];
  EXPECT_TRUE(cts) << name << ": B-frames need a composition time";
}

// An RTSP input: parameter sets from the description, pictures and AAC frames on two RTP
// clocks that have nothing in common (as cameras and encoders start them at random).
TEST(AvPacketTiming, RtpTracksShareOneTimeBaseNearZeroWithDecodeTimes) {
  const Stream st = Fixture();
  ASSERT_EQ(st.pictures.size(), testdata::kBframesOrder.size());
  struct Case {
    std::string name;
    int64_t videoBase, audioBase;
    bool audioFirst;
  };
  for (const Case& c : std::vector<Case>{{"video clock far behind", 47'000'000, 400'000'000, false},
                                         {"audio first, video clock ahead", 4'000'000'000, 1'000, true}}) {
    std::vector<base::RtmpMsg> msgs;
    AvPacket2RtmpRemuxer r;
    r.WithTimes(AvPacketTimes::kTrackClock);
    r.WithOnRtmpMsg([&](base::RtmpMsg m) { msgs.push_back(std::move(m)); });
    r.InitWithAvConfig(testdata::kAsc, std::nullopt, st.sps, st.pps);
    int64_t audioMs = c.audioBase;
    auto audio = [&] {
      r.FeedAvPacket(Pkt(base::AvPacketPtAac, audioMs, {0x21, 0x10}));
      audioMs += 23;
    };
    if (c.audioFirst) audio();
    for (size_t i = 0; i < st.pictures.size(); ++i) {
      const int64_t pts = c.videoBase + testdata::kBframesOrder[i] * kFrameMs;
      r.FeedAvPacket(Pkt(base::AvPacketPtAvc, pts, st.pictures[i]));
      audio();
      audio();
    }
    const Out o = Collect(msgs);
    ExpectSoundVideo(o, testdata::kBframesOrder, c.name);
    ASSERT_FALSE(o.audio.empty());
    // Both tracks start together, near 0; the first picture is presented with the first sound.
    EXPECT_LT(o.videoDts[0], 200) << c.name;
    EXPECT_LT(o.audio[0], 200) << c.name;
    EXPECT_EQ(o.videoPts[0], o.audio[0]) << c.name;
    for (size_t i = 1; i < o.audio.size(); ++i) EXPECT_GT(o.audio[i], o.audio[i - 1]) << c.name;
  }
}

// A program stream: one clock for both tracks, so their distance stays; the times start near 0.
TEST(AvPacketTiming, ProgramStreamKeepsItsTracksApartOnOneClock) {
  const Stream st = Fixture();
  std::vector<base::RtmpMsg> msgs;
  AvPacket2RtmpRemuxer r;
  r.WithTimes(AvPacketTimes::kInputClock);
  r.WithOnRtmpMsg([&](base::RtmpMsg m) { msgs.push_back(std::move(m)); });
  const int64_t base = 95'000'000;
  auto withLength = [](const Bytes& nal) {
    Bytes b = {0, 0, 0, static_cast<uint8_t>(nal.size())};
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
  };
  r.FeedAvPacket(Pkt(base::AvPacketPtAvc, base, withLength(st.sps)));
  r.FeedAvPacket(Pkt(base::AvPacketPtAvc, base, withLength(st.pps)));
  for (size_t i = 0; i < st.pictures.size(); ++i) {
    r.FeedAvPacket(Pkt(base::AvPacketPtAvc, base + testdata::kBframesOrder[i] * kFrameMs, st.pictures[i]));
    if (i >= 5) r.FeedAvPacket(Pkt(base::AvPacketPtG711A, base + 200 + static_cast<int64_t>(i - 5) * 40, {0xD5}));
  }
  Out o = Collect(msgs);
  ExpectSoundVideo(o, testdata::kBframesOrder, "ps");
  std::vector<int64_t> g711;
  for (const auto& m : msgs)
    if (m.Header.MsgTypeId == base::kRtmpTypeIdAudio) g711.push_back(m.Header.TimestampAbs);
  ASSERT_FALSE(g711.empty());
  EXPECT_LT(o.videoDts[0], 200);
  EXPECT_EQ(g711[0] - o.videoPts[0], 200);  // the sound starts 200 ms after the first picture
}

// The same input as TS: every video PES carries its decode time beside the presentation
// time, in the PES header itself (PTS_DTS_flags 11).
TEST(AvPacketTiming, RtpInputGivesTsPesWithPtsAndDts) {
  struct Obs : IRtmp2MpegtsRemuxerObserver {
    std::vector<std::pair<uint64_t, uint64_t>> video;  // (pts, dts)
    std::vector<uint8_t> flags;                          // PTS_DTS_flags of each video PES
    void OnPatPmt(std::vector<uint8_t>) override {}
    void OnTsPackets(std::vector<uint8_t> p, const mpegts::Frame& f, bool) override {
      if (f.Sid != mpegts::kStreamIdVideo) return;
      video.emplace_back(f.Pts, f.Dts);
      // First packet: 4-byte header, adaptation field when flagged, then the PES header.
      size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
      flags.push_back(p[at + 7] >> 6);
    }
  } obs;
  Rtmp2MpegtsRemuxer ts(&obs);
  const Stream st = Fixture();
  AvPacket2RtmpRemuxer r;
  r.WithTimes(AvPacketTimes::kTrackClock);
  r.WithOnRtmpMsg([&](base::RtmpMsg m) { ts.FeedRtmpMessage(m); });
  r.InitWithAvConfig(testdata::kAsc, std::nullopt, st.sps, st.pps);  // both codecs: TS starts at once
  for (size_t i = 0; i < st.pictures.size(); ++i)
    r.FeedAvPacket(Pkt(base::AvPacketPtAvc, 3'000'000 + testdata::kBframesOrder[i] * kFrameMs, st.pictures[i]));
  ts.FlushAudio();
  ASSERT_GE(obs.video.size(), 10u);
  for (size_t i = 0; i < obs.video.size(); ++i) {
    EXPECT_EQ(obs.flags[i], 3) << i;
    EXPECT_GT(obs.video[i].first, obs.video[i].second) << i;
    if (i > 0) {
      EXPECT_GT(obs.video[i].second, obs.video[i - 1].second) << i;
    }
  }
}

// The derivation alone, over presentation orders with and without an SPS that names the depth.
TEST(AvPacketTiming, DecodeTimesFromPresentationOrder) {
  const Stream st = Fixture();
  enum Sps { kNone, kAvc, kHevc };
  struct Case {
    std::string name;
    Sps sps;
    std::vector<int> order;
    int wantDepth;
  };
  std::vector<int> plain(12);
  for (int i = 0; i < 12; ++i) plain[static_cast<size_t>(i)] = i;
  for (const Case& c : std::vector<Case>{{"no reordering", kNone, plain, 0},
                                         {"two B-frames, depth from the SPS", kAvc, testdata::kBframesOrder, 2},
                                         {"H.265, depth from the SPS", kHevc, testdata::kBframesOrder, 2},
                                         {"two B-frames, depth learnt", kNone, testdata::kBframesOrder, 1}}) {
    VideoDtsDeriver d;
    if (c.sps == kAvc) d.LearnAvcSps(st.sps);
    if (c.sps == kHevc) d.LearnHevcSps(testdata::kHevcSps);  // sps_max_num_reorder_pics 2
    const int64_t base = 1000;
    std::vector<int64_t> dts;
    for (int f : c.order) dts.push_back(d.Next(base + f * kFrameMs));
    EXPECT_EQ(d.Depth(), c.wantDepth) << c.name;
    for (size_t i = 1; i < dts.size(); ++i) EXPECT_GT(dts[i], dts[i - 1]) << c.name << " " << i;
    // Once the depth is known every picture is decoded at the time of the one `depth` places
    // earlier in presentation order.
    for (size_t i = 5; i < dts.size(); ++i)
      EXPECT_EQ(dts[i], base + (static_cast<int64_t>(i) - c.wantDepth) * kFrameMs) << c.name << " " << i;
    if (c.sps == kAvc) {
      EXPECT_EQ(d.Preroll(), 2 * kFrameMs);  // 25 fps from the SPS timing
    }
  }
}

// A backward jump of the source's clock (a camera restarting its stream) starts afresh rather
// than holding every later decode time at the old timeline.
TEST(AvPacketTiming, BackwardJumpStartsTheDerivationAfresh) {
  VideoDtsDeriver d;
  for (int i = 0; i < 5; ++i) d.Next(100'000 + i * kFrameMs);
  EXPECT_EQ(d.Next(5'000), 5'000);
  EXPECT_EQ(d.Next(5'040), 5'040);
}

// An SEI of a camera-style input goes out with the picture after it, not as a frame of its own.
TEST(AvPacketTiming, SeiAloneWaitsForItsPicture) {
  std::vector<base::RtmpMsg> msgs;
  AvPacket2RtmpRemuxer r;
  r.WithTimes(AvPacketTimes::kTrackClock);
  r.WithOnRtmpMsg([&](base::RtmpMsg m) { msgs.push_back(std::move(m)); });
  r.FeedAvPacket(Pkt(base::AvPacketPtAvc, 9000, {0, 0, 0, 3, 0x06, 0x05, 0x01}));
  r.FeedAvPacket(Pkt(base::AvPacketPtAvc, 9000, {0, 0, 0, 2, 0x65, 0x88}));
  std::vector<Bytes> frames;
  for (const auto& m : msgs)
    if (m.Header.MsgTypeId == base::kRtmpTypeIdVideo) frames.push_back(m.Payload.ToVector());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 2, 0x65, 0x88}));
}

}  // namespace
}  // namespace remux
