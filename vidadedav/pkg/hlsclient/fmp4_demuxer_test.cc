#include "vidadedav/pkg/hlsclient/fmp4_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hlsclient {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// size, type, body
Bytes BoxOf(const char* type, const Bytes& body) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(body.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// version and 24 flag bits, then the fields
Bytes Full(uint8_t version, uint32_t flags, const Bytes& rest = {}) {
  Bytes b;
  Put32(b, (uint32_t{version} << 24) | flags);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
Bytes U32s(std::initializer_list<uint32_t> vs) {
  Bytes b;
  for (auto v : vs) Put32(b, v);
  return b;
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};

Bytes Trak(uint32_t id, uint32_t timescale, const Bytes& sampleEntry) {
  Bytes tkhd = Full(0, 7, Cat({U32s({0, 0, id, 0, 0}), Bytes(60, 0)}));  // times, id, reserved, duration, rest
  Bytes mdhd = Full(0, 0, U32s({0, 0, timescale, 0, 0}));                 // times, timescale, duration, language
  Bytes stsd = BoxOf("stsd", Full(0, 0, Cat({U32s({1}), sampleEntry})));
  return BoxOf("trak", Cat({BoxOf("tkhd", tkhd),
                            BoxOf("mdia", Cat({BoxOf("mdhd", mdhd), BoxOf("hdlr", Full(0, 0, Bytes(20, 0))),
                                               BoxOf("minf", BoxOf("stbl", stsd))}))}));
}

Bytes Avc1() {
  // avcC: version 1, profile, compat, level, 4-byte lengths, one SPS, one PPS
  Bytes avcc = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1};
  Put16(avcc, static_cast<uint32_t>(kSps.size()));
  avcc.insert(avcc.end(), kSps.begin(), kSps.end());
  avcc.push_back(1);
  Put16(avcc, static_cast<uint32_t>(kPps.size()));
  avcc.insert(avcc.end(), kPps.begin(), kPps.end());
  Bytes visual(78, 0);  // reserved, data reference index, sizes, resolutions, compressor, depth
  return BoxOf("avc1", Cat({visual, BoxOf("avcC", avcc)}));
}

Bytes Mp4a(Bytes asc) {
  // ES_Descriptor(3){ES_ID, flags, DecoderConfig(4){type 0x40, stream 0x15, buffer, bitrates, DSI(5){asc}}, SL(6)}
  Bytes dsi = Cat({{0x05, static_cast<uint8_t>(asc.size())}, asc});
  Bytes dcd = Cat({{0x04, static_cast<uint8_t>(13 + dsi.size()), 0x40, 0x15, 0, 0, 0}, U32s({0, 0}), dsi});
  Bytes es = Cat({{0x03, 0x80, 0x80, 0x80, static_cast<uint8_t>(3 + dcd.size() + 3), 0, 1, 0}, dcd, {0x06, 1, 2}});
  Bytes audio(28, 0);  // reserved, data reference index, version 0, channels, sample size, rate
  return BoxOf("mp4a", Cat({audio, BoxOf("esds", Full(0, 0, es))}));
}

Bytes Init(Bytes asc = {0x11, 0x90}) {  // AAC LC, 48 kHz, stereo
  Bytes mvex = Cat({BoxOf("trex", Full(0, 0, U32s({1, 1, 0, 0, 0x10000}))),
                    BoxOf("trex", Full(0, 0, U32s({2, 1, 1024, 0, 0})))});
  return Cat({BoxOf("ftyp", {'i', 's', 'o', '5', 0, 0, 2, 0}),
              BoxOf("moov", Cat({BoxOf("mvhd", Full(0, 0, Bytes(96, 0))), Trak(1, 90000, Avc1()), Trak(2, 48000, Mp4a(asc)),
                                 BoxOf("mvex", mvex)}))});
}

// NAL units of lengths 10, 20 and 30 behind 4-byte lengths; the first is an IDR slice.
Bytes VideoAu(uint8_t firstType) {
  Bytes au;
  for (uint32_t n : {10u, 20u, 30u}) {
    Put32(au, n);
    au.push_back(n == 10 ? firstType : 0x01);
    au.insert(au.end(), n - 1, static_cast<uint8_t>(n));
  }
  return au;
}

// One moof with a video traf (three samples: I, P, B with composition offsets) and an audio
// traf (two 1024-sample frames), then one mdat with video then audio data.
Bytes Segment() {
  Bytes v0 = VideoAu(0x65), v1 = VideoAu(0x41), v2 = VideoAu(0x41);
  Bytes a0(12, 0xA0), a1(9, 0xA1);
  auto moofOf = [&](uint32_t videoOffset, uint32_t audioOffset) {
    Bytes vtrun = Full(0, 0x1 | 0x4 | 0x100 | 0x200 | 0x800,
                       U32s({3, videoOffset, 0x02000000,  // count, data offset, first sample flags: sync
                             3000, static_cast<uint32_t>(v0.size()), 6000,
                             3000, static_cast<uint32_t>(v1.size()), 9000,
                             3000, static_cast<uint32_t>(v2.size()), 0}));
    Bytes vtraf = Cat({BoxOf("tfhd", Full(0, 0x20000, U32s({1}))), BoxOf("tfdt", Full(1, 0, [] {
                                                                       Bytes b;
                                                                       Put64(b, 180000);  // 2 s
                                                                       return b;
                                                                     }())),
                       BoxOf("trun", vtrun)});
    Bytes atrun = Full(0, 0x1 | 0x200, U32s({2, audioOffset, 12, 9}));
    Bytes atraf = Cat({BoxOf("tfhd", Full(0, 0x20000, U32s({2}))), BoxOf("tfdt", Full(0, 0, U32s({96000}))),
                       BoxOf("trun", atrun)});
    return BoxOf("moof", Cat({BoxOf("mfhd", Full(0, 0, U32s({1}))), BoxOf("traf", vtraf), BoxOf("traf", atraf)}));
  };
  size_t moofSize = moofOf(0, 0).size();
  uint32_t vOff = static_cast<uint32_t>(moofSize + 8);
  uint32_t aOff = static_cast<uint32_t>(vOff + v0.size() + v1.size() + v2.size());
  return Cat({BoxOf("styp", {'m', 's', 'd', 'h'}), moofOf(vOff, aOff), BoxOf("mdat", Cat({v0, v1, v2, a0, a1}))});
}

TEST(Fmp4Demuxer, ReadsTracksAndSamplesOfAnFfmpegLikeFragment) {
  auto init = ParseFmp4Init(Init());
  ASSERT_TRUE(init) << init.error();
  ASSERT_EQ(init->Tracks.size(), 2u);
  const auto& v = init->Tracks[0];
  EXPECT_EQ(v.Codec, Fmp4Codec::H264);
  EXPECT_EQ(v.Timescale, 90000u);
  EXPECT_EQ(v.NaluLengthSize, 4);
  EXPECT_EQ(v.ParamSets, Cat({{0, 0, 0, 1}, kSps, {0, 0, 0, 1}, kPps}));
  EXPECT_EQ(v.DefaultFlags, 0x10000u);
  const auto& a = init->Tracks[1];
  EXPECT_EQ(a.Codec, Fmp4Codec::Aac);
  EXPECT_EQ(a.Asc.AudioObjectType, 2);
  EXPECT_EQ(a.Asc.SamplingFrequencyIndex, 3);
  EXPECT_EQ(a.Asc.ChannelConfiguration, 2);
  EXPECT_EQ(a.DefaultDuration, 1024u);

  Bytes seg = Segment();
  struct Got {
    uint32_t track;
    int64_t dts, pts;
    bool sync;
    size_t size;
    uint8_t first;
  };
  std::vector<Got> got;
  auto r = DemuxFmp4Segment(*init, seg, [&](const Fmp4Sample& s) {
    got.push_back({s.Track->Id, s.Dts, s.Pts, s.Sync, s.Data.size(), s.Data.empty() ? uint8_t{0} : s.Data[0]});
  });
  ASSERT_TRUE(r) << r.error();
  std::vector<Got> want = {
      {1, 180000, 186000, true, 72, 0}, {1, 183000, 192000, false, 72, 0}, {1, 186000, 186000, false, 72, 0},
      {2, 96000, 96000, true, 12, 0xA0}, {2, 97024, 97024, true, 9, 0xA1}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].track, want[i].track);
    EXPECT_EQ(got[i].dts, want[i].dts);
    EXPECT_EQ(got[i].pts, want[i].pts);
    EXPECT_EQ(got[i].sync, want[i].sync);
    EXPECT_EQ(got[i].size, want[i].size);
    if (want[i].first) {
      EXPECT_EQ(got[i].first, want[i].first);
    }
  }
}

TEST(Fmp4Demuxer, AnnexbAddsParameterSetsOnlyToSyncSamplesWithoutThem) {
  auto init = ParseFmp4Init(Init());
  ASSERT_TRUE(init);
  const auto& v = init->Tracks[0];
  Bytes idr = VideoAu(0x65);
  Fmp4Sample s{&v, 0, 0, true, idr};
  auto withSets = Fmp4SampleToAnnexb(v, s);
  ASSERT_TRUE(withSets);
  // Three NAL units of 10, 20 and 30 bytes: 72 bytes with their start codes.
  EXPECT_EQ(withSets->size(), v.ParamSets.size() + 72);
  EXPECT_TRUE(std::equal(v.ParamSets.begin(), v.ParamSets.end(), withSets->begin()));
  s.Sync = false;
  auto plain = Fmp4SampleToAnnexb(v, s);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 72u);
  EXPECT_EQ((Bytes(plain->begin(), plain->begin() + 5)), (Bytes{0, 0, 0, 1, 0x65}));
  // A key frame that carries its own SPS gets no second copy.
  Bytes own;
  Put32(own, static_cast<uint32_t>(kSps.size()));
  own.insert(own.end(), kSps.begin(), kSps.end());
  own.insert(own.end(), idr.begin(), idr.end());
  s = {&v, 0, 0, true, own};
  auto inBand = Fmp4SampleToAnnexb(v, s);
  ASSERT_TRUE(inBand);
  EXPECT_EQ(inBand->size(), 4 + kSps.size() + 72);
  // A length beyond the sample.
  Bytes cut(idr.begin(), idr.end() - 1);
  s = {&v, 0, 0, false, cut};
  EXPECT_FALSE(Fmp4SampleToAnnexb(v, s));
}

TEST(Fmp4Demuxer, RefusesWhatDoesNotFit) {
  Bytes seg = Segment();
  auto init = ParseFmp4Init(Init());
  ASSERT_TRUE(init);
  // Offsets into Segment(): styp (12 bytes), moof header (8), mfhd (16), traf header (8),
  // tfhd (16), tfdt (20), then the video trun's header (8) and its version and flags (4).
  const size_t trunCount = 12 + 8 + 16 + 8 + 16 + 20 + 8 + 4;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    size_t samplesBefore;  // delivered before the fault
  };
  std::vector<Case> cases = {
      {"sample count beyond the trun", [&](Bytes& b) { b[trunCount] = 0x40; }, 0},
      {"data offset beyond the segment", [&](Bytes& b) { b[trunCount + 4] = 0x7F; }, 0},
      {"mdat cut short", [&](Bytes& b) { b.resize(b.size() - 30); }, 2},
      {"box larger than its parent", [&](Bytes& b) { b[12 + 2] = 0x7F; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = seg;
    c.spoil(b);
    size_t n = 0;
    auto r = DemuxFmp4Segment(*init, b, [&](const Fmp4Sample& s) {
      ASSERT_LE(s.Data.data() + s.Data.size(), b.data() + b.size());
      ++n;
    });
    EXPECT_FALSE(r);
    EXPECT_EQ(n, c.samplesBefore);
  }

  struct InitCase {
    const char* name;
    Bytes init;
  };
  Bytes zeroScale = Init();
  // The video mdhd's timescale: found by its value 90000 (00 01 5F 90).
  for (size_t i = 0; i + 4 <= zeroScale.size(); ++i) {
    if (zeroScale[i] == 0 && zeroScale[i + 1] == 1 && zeroScale[i + 2] == 0x5F && zeroScale[i + 3] == 0x90) {
      zeroScale[i + 1] = zeroScale[i + 2] = zeroScale[i + 3] = 0;
      break;
    }
  }
  Bytes whole = Init();
  std::vector<InitCase> inits = {
      {"no moov", BoxOf("ftyp", {'i', 's', 'o', '5'})},
      {"zero timescale", zeroScale},
      {"truncated", Bytes(whole.begin(), whole.begin() + 60)},
      {"bad AudioSpecificConfig", Init({0x11})},
  };
  for (const auto& c : inits) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseFmp4Init(c.init));
  }
}

// Sections that ffmpeg wrote (-f hls -hls_segment_type fmp4; H.264 or H.265 with two B-frames,
// a key frame every 8 pictures, AAC), kept as fuzz seeds: a 16-bit init length, the init, the
// first segment. Read right, the presentation times are the decoding times reordered and
// delayed by the first composition offset; every key frame gets its parameter sets.
TEST(Fmp4Demuxer, ReadsFfmpegSegmentsWithBFrames) {
  for (const char* name : {"ffmpeg_h264_aac.bin", "ffmpeg_hevc_aac.bin"}) {
    SCOPED_TRACE(name);
    std::ifstream f(std::string(OMBRINO_SOURCE_DIR) + "/tests/fuzz/corpus/fmp4_demuxer_fuzz/" + name, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GT(b.size(), 2u);
    size_t n = (size_t{b[0]} << 8) | b[1];
    std::span<const uint8_t> in(b.data() + 2, b.size() - 2);
    auto init = ParseFmp4Init(in.first(n));
    ASSERT_TRUE(init) << init.error();
    ASSERT_EQ(init->Tracks.size(), 2u);
    const Fmp4Track& v = init->Tracks[0];
    EXPECT_EQ(v.Codec, std::string(name).find("hevc") != std::string::npos ? Fmp4Codec::H265 : Fmp4Codec::H264);
    EXPECT_FALSE(v.ParamSets.empty());
    EXPECT_EQ(init->Tracks[1].Codec, Fmp4Codec::Aac);
    std::vector<int64_t> dts, pts;
    size_t keys = 0, audio = 0;
    auto r = DemuxFmp4Segment(*init, in.subspan(n), [&](const Fmp4Sample& s) {
      if (s.Track != &v) {
        ++audio;
        return;
      }
      dts.push_back(s.Dts);
      pts.push_back(s.Pts);
      auto a = Fmp4SampleToAnnexb(v, s);
      ASSERT_TRUE(a) << a.error();
      if (s.Sync) {
        ++keys;
        EXPECT_TRUE(std::equal(v.ParamSets.begin(), v.ParamSets.end(), a->begin()));
      }
    });
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(dts.size(), 8u);  // 0.8 s at 10 pictures a second
    EXPECT_EQ(keys, 1u);
    EXPECT_GT(audio, 10u);
    EXPECT_NE(pts, dts);  // reordered: B-frames
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    int64_t delay = pts[0] - dts[0];
    for (size_t i = 0; i < dts.size(); ++i) EXPECT_EQ(sorted[i], dts[i] + delay) << i;
  }
}

}  // namespace
}  // namespace hlsclient
