#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"

#include <gtest/gtest.h>

#include "tests/fmp4/boxes.h"
#include "tests/fmp4/mse.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 1000000;

struct Part {
  Bytes b;
  int64_t duration;
  bool last;
};

struct Observer : IRtmp2Fmp4muxerObserver {
  std::vector<Bytes> inits;
  std::vector<Part> parts;
  std::vector<std::string> events;
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t d, bool last) override {
    events.push_back("part");
    parts.push_back({std::move(b), d, last});
  }
  void OnInitFmp4(std::vector<uint8_t> init) override {
    events.push_back("init");
    inits.push_back(std::move(init));
  }
  Bytes All() const {
    Bytes out;
    for (const auto& i : inits) out.insert(out.end(), i.begin(), i.end());
    for (const auto& p : parts) out.insert(out.end(), p.b.begin(), p.b.end());
    return out;
  }
};

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}
base::RtmpMsg AvcSeq() { return Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(testdata::kSps, testdata::kPps)); }
base::RtmpMsg AacSeq() { return Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(testdata::kAsc)); }
base::RtmpMsg Frame(bool key, uint32_t ts) {
  Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 3,
             static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84};
  return Msg(9, ts, std::move(p));
}
base::RtmpMsg Aac(uint32_t ts) { return Msg(8, ts, {0xAF, 1, 0x21, 0x10, 0x04}); }

TEST(Rtmp2Fmp4Remuxer, InitComesAtFirstQueuedFrameAfterBothHeaders) {
  Observer o;
  Rtmp2Fmp4Remuxer r(&o);
  r.FeedRtmpMessage(Msg(18, 0, {0x02, 0, 1, 'x'}));
  r.FeedRtmpMessage(AvcSeq());
  r.FeedRtmpMessage(AacSeq());
  EXPECT_TRUE(o.inits.empty());
  r.FeedRtmpMessage(Frame(true, 0));
  ASSERT_EQ(o.inits.size(), 1u);
  EXPECT_EQ(fmp4peer::FindBoxes(o.inits[0], "trak").size(), 2u);
  r.FeedRtmpMessage(AacSeq());  // a repeated header is not muxed as a sample
  for (uint32_t i = 1; i < 30; ++i) r.FeedRtmpMessage(Frame(i % 25 == 0, i * 40));
  ASSERT_EQ(o.parts.size(), 1u);
  EXPECT_EQ(o.events.front(), "init");
  EXPECT_EQ(o.parts[0].duration, 1000 * kMs);  // key frame at 1000 ms minus the first at 0
  EXPECT_FALSE(o.parts[0].last);
  r.FlushLastSegment();
  ASSERT_EQ(o.parts.size(), 2u);
  EXPECT_TRUE(o.parts[1].last);
  EXPECT_EQ(o.parts[1].duration, 160 * kMs);
  r.FlushLastSegment();
  EXPECT_EQ(o.parts.size(), 2u);
}

TEST(Rtmp2Fmp4Remuxer, VideoOnlyInitAfter16MessagesAndGopSizes) {
  struct Case {
    uint32_t gop;
    size_t parts;  // closed by key frames within 100 frames
  } cases[] = {{10, 4}, {25, 3}};
  for (const auto& c : cases) {
    Observer o;
    Rtmp2Fmp4Remuxer r(&o);
    r.FeedRtmpMessage(AvcSeq());
    for (uint32_t i = 0; i < 100; ++i) {
      r.FeedRtmpMessage(Frame(i % c.gop == 0, i * 40));
      if (i == 14) EXPECT_TRUE(o.inits.empty());
    }
    ASSERT_EQ(o.inits.size(), 1u);
    EXPECT_EQ(fmp4peer::FindBoxes(o.inits[0], "trak").size(), 1u);
    EXPECT_EQ(o.parts.size(), c.parts) << c.gop;
    // Each part spans whole GOPs: two of 10 frames, one of 25.
    if (!o.parts.empty()) EXPECT_EQ(o.parts[0].duration, (c.gop == 10 ? 800 : 1000) * kMs);
  }
}

TEST(Rtmp2Fmp4Remuxer, AudioOnlyPartsCloseAtTwoSeconds) {
  Observer o;
  Rtmp2Fmp4Remuxer r(&o);
  r.FeedRtmpMessage(AacSeq());
  for (uint32_t i = 0; i < 250; ++i) r.FeedRtmpMessage(Aac(i * 23));
  r.FlushLastSegment();
  ASSERT_EQ(o.inits.size(), 1u);
  ASSERT_GE(o.parts.size(), 2u);
  for (size_t i = 0; i + 1 < o.parts.size(); ++i) {
    EXPECT_FALSE(o.parts[i].last);
    EXPECT_GE(o.parts[i].duration, 2000 * kMs);
  }
  EXPECT_TRUE(o.parts.back().last);
}

TEST(Rtmp2Fmp4Remuxer, G711FirstFrameSelectsFlacAndIsMuxed) {
  Observer o;
  Rtmp2Fmp4Remuxer r(&o);
  Bytes g = {0x72};
  g.resize(161, 0xD5);
  r.FeedRtmpMessage(AvcSeq());
  r.FeedRtmpMessage(Msg(8, 0, g));
  r.FeedRtmpMessage(Frame(true, 0));
  ASSERT_EQ(o.inits.size(), 1u);
  EXPECT_EQ(fmp4peer::FindBoxes(o.inits[0], "fLaC").size(), 1u);
  r.FlushLastSegment();
  ASSERT_EQ(o.parts.size(), 1u);
  // The mdat carries the FLAC frame of the first G.711 message.
  auto mdat = fmp4peer::FindBoxes(o.parts[0].b, "mdat");
  ASSERT_EQ(mdat.size(), 1u);
  EXPECT_EQ(fmp4peer::Be32(o.parts[0].b, mdat[0]), 8u + 331 + 44);  // FLAC frame, then SPS, PPS and IDR behind lengths
}

// Our output decodes silently in ffmpeg for the codec pairs ffmpeg's FLV writer offers.
TEST(Rtmp2Fmp4Remuxer, PeerFfmpegDecodesOutput) {
  struct Case {
    const char* name;
    std::string args;
    size_t tracks;
  } cases[] = {
      {"h264+aac", "-c:v libx264 -g 25 -bf 2 -c:a aac -ar 44100", 2},
      {"h264+alaw", "-c:v libx264 -g 30 -c:a pcm_alaw -ar 8000", 2},
      {"h264+mulaw", "-c:v libx264 -g 30 -c:a pcm_mulaw -ar 8000", 2},
      {"h264 only", "-c:v libx264 -g 20 -an", 1},
      {"aac only", "-vn -c:a aac -ar 44100", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4peer::TempDir dir;
    std::string flv = dir / "in.flv";
    ASSERT_TRUE(fmp4peer::MakeFlv(flv, c.args + " -pix_fmt yuv420p", 3.0));
    auto msgs = fmp4peer::ReadFlvAsRtmp(flv);
    ASSERT_GT(msgs.size(), 20u);
    Observer o;
    Rtmp2Fmp4Remuxer r(&o);
    for (const auto& m : msgs) r.FeedRtmpMessage(m);
    r.FlushLastSegment();
    ASSERT_EQ(o.inits.size(), 1u);
    EXPECT_EQ(fmp4peer::FindBoxes(o.inits[0], "trak").size(), c.tracks);
    ASSERT_GE(o.parts.size(), 1u);
    std::string mp4 = dir / "out.mp4";
    fmp4peer::WriteFile(mp4, o.All());
    auto d = fmp4peer::Run("ffmpeg -v error -i " + mp4 + " -f null -");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    auto p = fmp4peer::Run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv " + mp4);
    EXPECT_EQ(p.rc, 0) << p.out;
    if (std::string(c.name).starts_with("h264")) EXPECT_NE(p.out.find("h264,75"), std::string::npos) << p.out;
    if (std::string(c.name).find("law") != std::string::npos) EXPECT_NE(p.out.find("flac"), std::string::npos) << p.out;
  }
}

// A GOP longer than the byte bound (one key frame in 3 s, a camera's stream with audio):
// parts close at the bound instead of growing to the next key frame, each within it, and the
// whole output still decodes frame for frame.
TEST(Rtmp2Fmp4Remuxer, PartsCloseAtTheByteBound) {
  fmp4peer::TempDir dir;
  std::string flv = dir / "in.flv";
  ASSERT_TRUE(fmp4peer::MakeFlv(flv, "-c:v libx264 -g 1000 -bf 2 -c:a aac -ar 48000 -pix_fmt yuv420p", 3.0));
  auto msgs = fmp4peer::ReadFlvAsRtmp(flv);
  int64_t payload = 0;
  for (const auto& m : msgs) payload += static_cast<int64_t>(m.Payload.size());
  const int64_t bound = payload / 8;
  for (int64_t maxBytes : {int64_t(0), bound}) {
    SCOPED_TRACE(maxBytes);
    Observer o;
    Rtmp2Fmp4Remuxer r(&o);
    r.WithMaxPartBytes(maxBytes);
    for (const auto& m : msgs) r.FeedRtmpMessage(m);
    r.FlushLastSegment();
    if (maxBytes == 0) {
      EXPECT_EQ(o.parts.size(), 1u);  // one GOP, one part
    } else {
      EXPECT_GE(o.parts.size(), 8u);
      for (const auto& p : o.parts)
        for (const auto& [type, size] : fmp4peer::TopBoxes(p.b))
          if (type == "mdat") EXPECT_LE(int64_t(size), maxBytes + 8);
    }
    std::string mp4 = dir / "out.mp4";
    fmp4peer::WriteFile(mp4, o.All());
    auto d = fmp4peer::Run("ffmpeg -v error -i " + mp4 + " -f null -");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    auto p = fmp4peer::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " + mp4);
    EXPECT_EQ(p.out, "75\n");
  }
}

// Chromium's MediaSource takes the init segment and the parts (H.264 with AAC, and with G.711
// carried as FLAC) and buffers about the whole stream.
TEST(Rtmp2Fmp4Remuxer, PeerChromiumMediaSourceBuffersOutput) {
  if (!fmp4peer::HaveChromium()) GTEST_SKIP() << "chromium not installed";
  struct Case {
    const char* name;
    std::string args;
    std::string codecs;  // audio codec; the video one comes from avcC
  } cases[] = {
      {"h264+aac", "-c:v libx264 -g 25 -bf 2 -c:a aac -ar 44100", "mp4a.40.2"},
      {"h264+alaw", "-c:v libx264 -g 25 -c:a pcm_alaw -ar 8000", "flac"},
      {"alaw only", "-vn -c:a pcm_alaw -ar 8000", "flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4peer::TempDir dir;
    std::string flv = dir / "in.flv";
    ASSERT_TRUE(fmp4peer::MakeFlv(flv, c.args + " -pix_fmt yuv420p", 3.0));
    Observer o;
    Rtmp2Fmp4Remuxer r(&o);
    for (const auto& m : fmp4peer::ReadFlvAsRtmp(flv)) r.FeedRtmpMessage(m);
    r.FlushLastSegment();
    ASSERT_EQ(o.inits.size(), 1u);
    std::vector<Bytes> segs = o.inits;
    for (const auto& p : o.parts) segs.push_back(p.b);
    std::string mime;
    auto avcc = fmp4peer::FindBoxes(o.inits[0], "avcC");
    if (!avcc.empty()) {
      const auto& i = o.inits[0];
      char v[16];
      std::snprintf(v, sizeof v, "avc1.%02x%02x%02x", i[avcc[0] + 9], i[avcc[0] + 10], i[avcc[0] + 11]);
      mime = std::string("video/mp4; codecs=\\\"") + v + "," + c.codecs + "\\\"";
    } else {
      mime = "audio/mp4; codecs=\\\"" + c.codecs + "\\\"";
    }
    std::string res = fmp4peer::MseCheck(dir, mime, segs);
    ASSERT_NE(res.find('-'), std::string::npos) << res;
    std::printf("%s: %s\n", c.name, res.c_str());
    // One range from the start to near 3 s.
    double start = std::stod(res.substr(0, res.find('-')));
    double end = std::stod(res.substr(res.rfind('-') + 1));
    EXPECT_LT(start, 0.1) << res;
    EXPECT_GT(end, 2.5) << res;
  }
}


namespace golden {

// FNV-1a: a fixed digest of the remuxer's whole output, recorded from the copying encoder.
uint64_t Fnv(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A video tag: frame type and codec byte, packet type 1, the composition time, then the units
// behind 4-byte lengths (a zero length stands for an empty unit the muxer drops).
base::RtmpMsg Video(uint8_t first, uint32_t dts, int32_t cts, const std::vector<Bytes>& units) {
  Bytes p = {first, 1, static_cast<uint8_t>(cts >> 16), static_cast<uint8_t>(cts >> 8), static_cast<uint8_t>(cts)};
  for (const auto& u : units) {
    uint32_t n = static_cast<uint32_t>(u.size());
    p.insert(p.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    p.insert(p.end(), u.begin(), u.end());
  }
  return Msg(9, dts, std::move(p));
}

Bytes Unit(uint8_t head, size_t n, uint32_t seed) {
  Bytes u(n);
  u[0] = head;
  for (size_t i = 1; i < n; ++i) u[i] = static_cast<uint8_t>((seed * 131 + i * 7) & 0xFF);
  return u;
}

struct FragmentObserver : IRtmp2Fmp4muxerObserver {
  Bytes init;
  std::vector<fmp4::Fragment> fragments;
  void OnFmp4Packets(std::vector<uint8_t>, int64_t, bool) override { ADD_FAILURE() << "joined"; }
  void OnFmp4Fragment(fmp4::Fragment f, int64_t, bool) override { fragments.push_back(std::move(f)); }
  void OnInitFmp4(std::vector<uint8_t> i) override { init = std::move(i); }
  Bytes All() const {
    Bytes out = init;
    for (const auto& f : fragments) {
      Bytes b = f.Join();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
};

enum class Codec { kNone, kH264, kH265 };

// 25 fps with B-frames (I P B B ... in decode order, key frames every 2 s), AAC frames of 1024
// samples at the given rate, interleaved by time, for the given seconds.
std::vector<base::RtmpMsg> Stream(Codec codec, uint32_t aacRate, int seconds) {
  std::vector<base::RtmpMsg> out;
  if (codec == Codec::kH264) out.push_back(AvcSeq());
  if (codec == Codec::kH265) {
    auto seq = *hevc::BuildSeqHeaderFromVpsSpsPps(testdata::kVps, testdata::kHevcSps, testdata::kHevcPps);
    out.push_back(Msg(9, 0, std::move(seq)));
  }
  Bytes asc = aacRate == 48000 ? Bytes{0x11, 0x90} : testdata::kAsc;
  out.push_back(Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(asc)));
  const int frames = codec == Codec::kNone ? 0 : seconds * 25;
  const int aacFrames = static_cast<int>(int64_t{seconds} * aacRate / 1024);
  int v = 0, a = 0;
  while (v < frames || a < aacFrames) {
    uint32_t vts = static_cast<uint32_t>(v * 40);
    uint32_t ats = static_cast<uint32_t>(int64_t{a} * 1024 * 1000 / aacRate);
    if (v < frames && (a >= aacFrames || vts <= ats)) {
      bool key = v % 50 == 0;
      // Decode order I P B B P B B ...: a P shows 3 frames on, a B one frame back.
      int32_t cts = key ? 40 : ((v % 50) % 3 == 1 ? 120 : 0);
      uint8_t first = codec == Codec::kH264 ? (key ? 0x17 : 0x27) : (key ? 0x1C : 0x2C);
      std::vector<Bytes> units;
      if (codec == Codec::kH264) {
        units.push_back(Unit(key ? 0x65 : 0x41, key ? 3000 : 200 + (v % 7) * 50, v));
        if (v % 10 == 3) units.push_back(Unit(0x06, 9, v));  // an SEI beside the slice
        if (v % 17 == 5) units.push_back({});                // an empty unit
      } else {
        units.push_back(Unit(key ? 0x26 : 0x02, key ? 2500 : 150 + (v % 5) * 40, v));
        units[0].insert(units[0].begin() + 1, 0x01);
      }
      out.push_back(Video(first, vts, cts, units));
      ++v;
    } else {
      Bytes p = {0xAF, 1};
      Bytes f = Unit(0x21, 100 + a % 13, a);
      p.insert(p.end(), f.begin(), f.end());
      out.push_back(Msg(8, ats, std::move(p)));
      ++a;
    }
  }
  return out;
}

TEST(Rtmp2Fmp4Remuxer, OutputBytesStayTheSame) {
  struct Case {
    const char* name;
    Codec codec;
    uint32_t aacRate;
    size_t size;
    uint64_t digest;
  };
  const Case cases[] = {
      {"h264 b-frames, aac 44.1 kHz", Codec::kH264, 44100, 109575, 0x59b67a253bb5e7b1ull},
      {"h264 b-frames, aac 48 kHz", Codec::kH264, 48000, 112757, 0xe6b7912a9e530b1dull},
      {"h265, aac 48 kHz", Codec::kH265, 48000, 94214, 0x56881d18a02d0e3eull},
      {"h265, aac 44.1 kHz", Codec::kH265, 44100, 91032, 0x6622cf2324d2aa4aull},
      {"aac 48 kHz alone", Codec::kNone, 48000, 39705, 0x0eb2812ddcd46586ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Stream(c.codec, c.aacRate, 7);
    // The joined parts (what the stream's own outputs get) and the fragments as a player
    // writes them: head, then the sample bytes by reference.
    Observer joined;
    FragmentObserver gathered;
    for (IRtmp2Fmp4muxerObserver* o : {static_cast<IRtmp2Fmp4muxerObserver*>(&joined),
                                       static_cast<IRtmp2Fmp4muxerObserver*>(&gathered)}) {
      Rtmp2Fmp4Remuxer r(o);
      for (const auto& m : in) r.Push(m);
      r.FlushLastSegment();
    }
    Bytes all = joined.All();
    EXPECT_GT(joined.parts.size(), 2u);
    EXPECT_EQ(all.size(), c.size);
    EXPECT_EQ(Fnv(all), c.digest);
    EXPECT_EQ(gathered.All(), all);
    // Only the key frames' parameter sets, the frames with an empty unit (rewritten without
    // it) and nothing else are bytes of the muxer's own.
    size_t own = 0, shared = 0;
    for (const auto& f : gathered.fragments) {
      for (const auto& p : f.Payloads) {
        bool inInput = false;
        for (const auto& m : in) {
          inInput |= p.data() >= m.Payload.data() && p.data() + p.size() <= m.Payload.data() + m.Payload.size();
        }
        (inInput ? shared : own) += p.size();
      }
    }
    EXPECT_GT(shared, 10 * own);
  }
}

}  // namespace golden

}  // namespace
}  // namespace remux
