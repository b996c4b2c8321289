#include "vidadedav/pkg/mpegps/ps_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "vidadedav/pkg/mpegps/testing/ps_writer.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace mpegps {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EsFrame;
using testing::PsWriterOptions;
using testing::WritePs;

struct Out {
  Bytes data;
  PsStreamType cid;
  uint64_t pts, dts;
  bool operator==(const Out&) const = default;
};

struct Collector {
  PsDemuxer d;
  std::vector<Out> out;
  Collector() {
    d.OnFrame = [this](base::SharedBytes f, PsStreamType cid, uint64_t pts, uint64_t dts) {
      out.push_back({f.ToVector(), cid, pts, dts});
    };
  }
  void FeedRandom(const Bytes& ps, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> len(1, 1400);
    for (size_t i = 0; i < ps.size();) {
      size_t n = std::min(len(rng), ps.size() - i);
      d.Input(std::span(ps).subspan(i, n));
      i += n;
    }
  }
};

Bytes Nal(std::initializer_list<uint8_t> head, size_t bodyLen, uint8_t fill, bool four = true) {
  Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.insert(b.end(), head);
  for (size_t i = 0; i < bodyLen; ++i) b.push_back(static_cast<uint8_t>(fill + i % 7 + 2));  // no 00 00 0x
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes kSps = Nal({0x67, 0x42, 0xC0, 0x1E}, 10, 0x10);
const Bytes kPps = Nal({0x68, 0xCE}, 3, 0x20);
const Bytes kIdr = Nal({0x65, 0x88}, 3000, 0x30, false);  // first_mb_in_slice 0
const Bytes kP1 = Nal({0x41, 0x9A}, 900, 0x40);
const Bytes kP2 = Nal({0x41, 0x9B}, 500, 0x50);

std::vector<Out> Expected264(uint64_t t0) {
  return {{kSps, PsStreamH264, t0 / 90, t0 / 90},
          {kPps, PsStreamH264, t0 / 90, t0 / 90},
          {kIdr, PsStreamH264, t0 / 90, t0 / 90},
          {kP1, PsStreamH264, (t0 + 3600) / 90, (t0 + 3600) / 90},
          {kP2, PsStreamH264, (t0 + 7200) / 90, (t0 + 7200) / 90}};
}

std::vector<EsFrame> Frames264(uint8_t sid, uint64_t t0) {
  return {{sid, t0, t0, Cat({kAud, kSps, kPps, kIdr}), true},
          {sid, t0 + 3600, t0 + 3600, Cat({kAud, kP1}), false},
          {sid, t0 + 7200, t0 + 7200, Cat({kAud, kP2}), false}};
}

TEST(PsDemuxer, H264WithMapInRandomPieces) {
  Bytes ps = WritePs(Frames264(0xE0, 90000));
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Collector c;
    c.FeedRandom(ps, seed);
    c.d.Flush();
    EXPECT_EQ(c.out, Expected264(90000)) << "seed " << seed;
  }
}

// A piece lost on the way (a lost RTP packet) and Cut called in its place: parsing picks up at
// the next element, and only the frame whose bytes were in the lost piece differs from a clean
// run; the frames around it come out whole and with their own times.
TEST(PsDemuxer, CutAfterALostPieceDamagesOnlyThatFrame) {
  Bytes ps;
  std::vector<std::pair<size_t, size_t>> videoAt;  // byte range of each video frame's pack
  for (int i = 0; i < 24; ++i) {
    const uint64_t t = 90000u + 3600u * static_cast<uint64_t>(i);
    const bool key = i % 8 == 0;
    Bytes slice = Nal({static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88}, key ? 5000 : 1200 + 150 * static_cast<size_t>(i % 5),
                      static_cast<uint8_t>(0x10 + i), false);
    Bytes es = key ? Cat({kAud, kSps, kPps, slice}) : Cat({kAud, slice});
    const size_t from = ps.size();
    auto unit = WritePs({{0xE0, t, t, es, key}});
    ps.insert(ps.end(), unit.begin(), unit.end());
    videoAt.emplace_back(from, ps.size());
    auto audio = WritePs({{0xC0, t, t, Bytes(160, 0xD5), false}});
    ps.insert(ps.end(), audio.begin(), audio.end());
  }
  constexpr size_t kPiece = 1000;
  auto byPts = [](const std::vector<Out>& out) {
    std::map<uint64_t, std::vector<Bytes>> m;
    for (const auto& o : out)
      if (o.cid == PsStreamH264) m[o.pts].push_back(o.data);
    return m;
  };
  Collector clean;
  for (size_t off = 0; off < ps.size(); off += kPiece) clean.d.Input(std::span(ps).subspan(off, std::min(kPiece, ps.size() - off)));
  const auto want = byPts(clean.out);
  ASSERT_EQ(want.size(), 23u);  // the last frame waits for a successor
  const size_t pieces = (ps.size() + kPiece - 1) / kPiece;
  for (size_t lost = 1; lost + 1 < pieces; lost += 3) {
    Collector c;
    for (size_t k = 0; k < pieces; ++k) {
      if (k == lost) {
        c.d.Cut();
        continue;
      }
      c.d.Input(std::span(ps).subspan(k * kPiece, std::min(kPiece, ps.size() - k * kPiece)));
    }
    const auto got = byPts(c.out);
    for (size_t i = 0; i + 1 < videoAt.size(); ++i) {
      const auto [from, to] = videoAt[i];
      if (from < (lost + 1) * kPiece && to > lost * kPiece) continue;  // the frame that lost bytes
      const uint64_t pts = (90000u + 3600u * i) / 90;
      ASSERT_TRUE(got.contains(pts)) << "lost piece " << lost << ", frame " << i;
      EXPECT_EQ(got.at(pts), want.at(pts)) << "lost piece " << lost << ", frame " << i;
    }
  }
}

TEST(PsDemuxer, UnitsDeliveredWhenNextUnitArrives) {
  Bytes ps = WritePs(Frames264(0xE0, 90000));
  Collector c;
  c.d.Input(ps);
  // The last unit has nothing behind it yet.
  ASSERT_EQ(c.out.size(), 4u);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(90000));
}

TEST(PsDemuxer, RecognisesVideoWithoutMapOnAnyVideoId) {
  for (uint8_t sid : {uint8_t{0xE0}, uint8_t{0xE2}}) {
    PsWriterOptions o;
    o.withMap = false;
    o.maxPesPayload = 12;  // SPS, PPS and the IDR slice header arrive in different packets
    Bytes ps = WritePs(Frames264(sid, 45000), o);
    Collector c;
    c.FeedRandom(ps, 7);
    c.d.Flush();
    EXPECT_EQ(c.out, Expected264(45000)) << int{sid};
  }
}

TEST(PsDemuxer, PtsRepeatedOnEveryPes) {
  PsWriterOptions o;
  o.ptsOnEveryPes = true;
  o.maxPesPayload = 700;
  Bytes ps = WritePs(Frames264(0xE0, 90000), o);
  Collector c;
  c.FeedRandom(ps, 3);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(90000));
}

TEST(PsDemuxer, ContinuationWithoutPtsKeepsItsOwnStreamsTime) {
  // video X (first part), audio Y, video continuation without PTS
  BitStreamWriter w;
  PsPackHeader h;
  h.Encode(w);
  ProgramStreamMap m;
  m.StreamMap = {{0x1B, 0xE0, 0}, {0x90, 0xC0, 0}};
  m.Encode(w);
  Bytes au = Cat({kSps, kPps, kIdr});
  std::span<const uint8_t> s(au);
  testing::AppendPes(w, 0xE0, true, 90000, 90000, s.first(1000));
  Bytes pcm(160, 0xD5);
  testing::AppendPes(w, 0xC0, true, 95000, 95000, pcm);
  testing::AppendPes(w, 0xE0, false, 0, 0, s.subspan(1000));
  testing::AppendPes(w, 0xE0, true, 93600, 93600, kP1);
  auto b = w.Bits();
  Collector c;
  c.d.Input(b);
  c.d.Flush();
  std::vector<Out> want = {{kSps, PsStreamH264, 1000, 1000}, {kPps, PsStreamH264, 1000, 1000},
                           {pcm, PsStreamG711A, 1055, 1055}, {kIdr, PsStreamH264, 1000, 1000},
                           {kP1, PsStreamH264, 1040, 1040}};
  EXPECT_EQ(c.out, want);
}

TEST(PsDemuxer, AccessUnitsStraddlingPesPackets) {
  // One stream cut into fixed-size PES packets regardless of frame borders; a PES carries the
  // PTS of the first access unit that starts in it (the way ffmpeg writes program streams).
  Bytes es = Cat({kSps, kPps, kIdr, kP1, kP2});
  std::vector<std::pair<size_t, uint64_t>> auStart = {{0, 90000}, {kSps.size() + kPps.size() + kIdr.size(), 93600},
                                                      {kSps.size() + kPps.size() + kIdr.size() + kP1.size(), 97200}};
  BitStreamWriter w;
  PsPackHeader h;
  h.Encode(w);
  size_t next = 0;
  for (size_t off = 0; off < es.size(); off += 1024) {
    size_t end = std::min(es.size(), off + 1024);
    bool timed = false;
    uint64_t pts = 0;
    while (next < auStart.size() && auStart[next].first < end) {
      if (!timed && auStart[next].first >= off) {
        timed = true;
        pts = auStart[next].second;
      }
      ++next;
    }
    testing::AppendPes(w, 0xE0, timed, pts, pts, std::span(es).subspan(off, end - off));
  }
  auto b = w.Bits();
  Collector c;
  c.d.Input(b);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(90000));
}

// The first picture of ffmpeg's x264 in Annex B: the encoder's SEI behind a delimiter, then
// another delimiter before the parameter sets and the slice, all in one timed PES. One access
// unit with its own times, never a second one stepped a frame later; a later delimiter after a
// picture still starts the next unit.
TEST(PsDemuxer, SecondDelimiterBeforeThePictureKeepsItsUnitsTimes) {
  const Bytes sei = Nal({0x06, 0x05}, 40, 0x60);
  std::vector<EsFrame> frames = {{0xE0, 97200, 90000, Cat({kAud, sei, kAud, kSps, kPps, kIdr}), true},
                                 {0xE0, 93600, 93600, Cat({kAud, kP1}), false}};
  Collector c;
  c.d.Input(WritePs(frames));
  c.d.Flush();
  std::vector<Out> want = {{sei, PsStreamH264, 1080, 1000},  {kSps, PsStreamH264, 1080, 1000},
                           {kPps, PsStreamH264, 1080, 1000}, {kIdr, PsStreamH264, 1080, 1000},
                           {kP1, PsStreamH264, 1040, 1040}};
  EXPECT_EQ(c.out, want);
  // A unit whose slices were lost: the next frame's delimiter, in a PES timed of its own,
  // still starts the next unit with that frame's times.
  std::vector<EsFrame> lost = {{0xE0, 90000, 90000, Cat({kAud, kSps, kPps, kIdr}), true},
                               {0xE0, 93600, 93600, kAud, false},
                               {0xE0, 97200, 97200, Cat({kAud, kP1}), false}};
  Collector d;
  d.d.Input(WritePs(lost));
  d.d.Flush();
  ASSERT_FALSE(d.out.empty());
  EXPECT_EQ(d.out.back(), (Out{kP1, PsStreamH264, 1080, 1080}));
}

TEST(PsDemuxer, FirstAccessUnitAtPtsZeroStaysApart) {
  Bytes ps = WritePs(Frames264(0xE0, 0));
  Collector c;
  c.d.Input(ps);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(0));
}

TEST(PsDemuxer, AudioKinds) {
  Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x00};  // one 9-byte frame
  Bytes pcm(160, 0x55);
  struct Case {
    const char* name;
    bool map;
    uint8_t audioType;
    Bytes payload;
    PsStreamType want;
  } cases[] = {
      {"no map, one ADTS frame", false, 0, adts, PsStreamAac},
      {"no map, G.711", false, 0, pcm, PsStreamG711A},
      {"map says G.711A but two ADTS frames", true, 0x90, Cat({adts, adts}), PsStreamAac},
      {"map says G.711U", true, 0x91, pcm, PsStreamG711U},
      {"map says AAC", true, 0x0F, adts, PsStreamAac},
  };
  for (const auto& cs : cases) {
    PsWriterOptions o;
    o.withMap = cs.map;
    o.audioType = cs.audioType;
    std::vector<EsFrame> frames = Frames264(0xE0, 90000);
    frames.insert(frames.begin() + 1, EsFrame{0xC0, 90000, 90000, cs.payload, false});
    frames.push_back(EsFrame{0xC0, 180000, 180000, cs.payload, false});
    Bytes ps = WritePs(frames, o);
    Collector c;
    c.d.Input(ps);
    std::vector<Out> audio;
    for (const auto& x : c.out)
      if (x.cid != PsStreamH264) audio.push_back(x);
    std::vector<Out> want = {{cs.payload, cs.want, 1000, 1000}, {cs.payload, cs.want, 2000, 2000}};
    EXPECT_EQ(audio, want) << cs.name;
  }
}

TEST(PsDemuxer, UnknownStreamTypeIsDropped) {
  PsWriterOptions o;
  o.videoType = 0x10;
  Bytes ps = WritePs(Frames264(0xE0, 90000), o);
  Collector c;
  c.d.Input(ps);
  c.d.Flush();
  EXPECT_TRUE(c.out.empty());
}

TEST(PsDemuxer, H265WithMap) {
  Bytes vps = Nal({0x40, 0x01}, 20, 0x10), sps = Nal({0x42, 0x01}, 30, 0x20), pps = Nal({0x44, 0x01}, 5, 0x30);
  Bytes idr = Nal({0x26, 0x01, 0xAF}, 2000, 0x40), trail = Nal({0x02, 0x01, 0xD0}, 300, 0x50);
  Bytes aud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  PsWriterOptions o;
  o.videoType = 0x24;
  Bytes ps = WritePs({{0xE0, 9000, 9000, Cat({aud, vps, sps, pps, idr}), true}, {0xE0, 12600, 12600, Cat({aud, trail}), false}}, o);
  Collector c;
  c.FeedRandom(ps, 11);
  c.d.Flush();
  std::vector<Out> want = {{vps, PsStreamH265, 100, 100}, {sps, PsStreamH265, 100, 100}, {pps, PsStreamH265, 100, 100},
                           {idr, PsStreamH265, 100, 100}, {trail, PsStreamH265, 140, 140}};
  EXPECT_EQ(c.out, want);
}

TEST(PsDemuxer, TimesInMilliseconds) {
  Bytes pcm(160, 1);
  for (auto [pts, ms] : {std::pair<uint64_t, uint64_t>{90000, 1000}, {89, 0}}) {
    Collector c;
    Bytes ps = WritePs({{0xC0, pts, pts, pcm, true}});
    c.d.Input(ps);
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0].pts, ms);
  }
}

// Camera times are 33-bit counts that wrap about every 26.5 h, and a camera may start close
// to the wrap: the times run on past it in every stream, also for a picture whose PTS has
// wrapped while its DTS has not.
TEST(PsDemuxer, TimesRunOnPastThe33BitWrap) {
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  const Bytes pcm(160, 0x55);
  struct Case {
    const char* name;
    uint64_t t0;  // the first video time, unwrapped
  } cases[] = {{"one frame before the wrap", kWrap - 3600}, {"one tick before", kWrap - 1},
               {"two frames before", kWrap - 7200}};
  for (const auto& cs : cases) {
    std::vector<EsFrame> frames = Frames264(0xE0, cs.t0);
    frames.insert(frames.begin() + 1, EsFrame{0xC0, cs.t0 + 1800, cs.t0 + 1800, pcm, false});
    frames.insert(frames.begin() + 3, EsFrame{0xC0, cs.t0 + 5400, cs.t0 + 5400, pcm, false});
    // A reordered picture: presented three frames after it is decoded.
    frames.push_back(EsFrame{0xE0, cs.t0 + 21600, cs.t0 + 10800, Cat({kAud, kP1}), false});
    frames.push_back(EsFrame{0xC0, cs.t0 + 12600, cs.t0 + 12600, pcm, false});
    std::vector<Out> want = Expected264(cs.t0);
    want.push_back({kP1, PsStreamH264, (cs.t0 + 21600) / 90, (cs.t0 + 10800) / 90});
    for (uint64_t t : {cs.t0 + 1800, cs.t0 + 5400, cs.t0 + 12600}) want.push_back({pcm, PsStreamG711A, t / 90, t / 90});
    for (auto& f : frames) {
      f.pts %= kWrap;
      f.dts %= kWrap;
    }
    Collector c;
    c.d.Input(WritePs(frames));
    c.d.Flush();
    std::stable_partition(c.out.begin(), c.out.end(), [](const Out& o) { return o.cid == PsStreamH264; });
    EXPECT_EQ(c.out, want) << cs.name;
  }
}

TEST(PsDemuxer, MalformedElementIsSkippedAndParsingGoesOn) {
  Bytes good = WritePs(Frames264(0xE0, 90000));
  // A system header whose length is not 6 plus a multiple of 3, in the middle of a piece.
  Bytes bad = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x07, 0x80, 0x01, 0x01, 0x01, 0x01, 0xFF, 0xFF};
  Bytes ps = Cat({Bytes(good.begin(), good.begin() + 40), bad, Bytes(good.begin() + 40, good.end())});
  Collector c;
  Status st = c.d.Input(ps);
  EXPECT_TRUE(st == &parserError || st == &needmoreError);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(90000));
}

TEST(PsDemuxer, SystemHeaderBeforePackHeader) {
  SystemHeader s;
  BitStreamWriter w;
  s.Encode(w);
  PsDemuxer d;
  EXPECT_EQ(d.Input(w.Bits()), &errHeaderMissing);
}

TEST(PsDemuxer, GarbageAndEndCodes) {
  auto frames = Frames264(0xE0, 90000);
  Bytes first = WritePs({frames[0]});
  Bytes rest = WritePs({frames[1], frames[2]});
  Bytes ps = Cat({Bytes{0x12, 0x00, 0x00, 0x01, 0x05, 0x77}, first, Bytes{0x00, 0x00, 0x01, 0xB9}, rest});
  // A start code split across two pieces right after some garbage.
  Collector c;
  EXPECT_EQ(c.d.Input(Bytes{0x33, 0x44, 0x00, 0x00}), &needmoreError);
  EXPECT_EQ(c.d.CachedBytes(), 3u);
  c.d.Input(Bytes{0x01, 0xB9});
  c.d.Input(ps);
  c.d.Flush();
  EXPECT_EQ(c.out, Expected264(90000));
}

TEST(PsDemuxer, CacheStaysBounded) {
  // A PES announcing 65535 bytes followed by endless data: the cache never holds more than one
  // element plus a piece.
  Bytes head = {0x00, 0x00, 0x01, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
  Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0x80, 0x00, 0x00};
  Collector c;
  c.d.Input(head);
  c.d.Input(pes);
  Bytes chunk(1000, 0x11);
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    c.d.Input(chunk);
    most = std::max(most, c.d.CachedBytes());
  }
  EXPECT_LE(most, 65541u + chunk.size());
}

TEST(PsDemuxer, EndlessUnitIsDroppedNotKept) {
  // One video stream whose data never shows a second start code.
  PsWriterOptions o;
  Collector c;
  c.d.Input(WritePs({{0xE0, 9000, 9000, Cat({kSps, kPps, Nal({0x65, 0x88}, 100, 0x30)}), true}}, o));
  Bytes body(60000, 0x42);
  BitStreamWriter w;
  for (int i = 0; i < 200; ++i) testing::AppendPes(w, 0xE0, false, 0, 0, body);
  auto b = w.Bits();
  c.d.Input(b);
  // 12 MB fed without a start code: the unit was dropped at the bound, so nothing huge is held
  // and the next access unit still comes out.
  c.d.Input(WritePs({{0xE0, 12600, 12600, Cat({kAud, kP1}), false}, {0xE0, 16200, 16200, Cat({kAud, kP2}), false}}));
  ASSERT_GE(c.out.size(), 3u);
  EXPECT_EQ(c.out.back().data, kP1);
}

TEST(PsDemuxer, OnPacketSeesRecords) {
  Bytes ps = WritePs(Frames264(0xE0, 90000));
  PsDemuxer d;
  int packs = 0, maps = 0, pes = 0;
  d.OnPacket = [&](const Display& r, Status st) {
    EXPECT_EQ(st, nullptr);
    if (dynamic_cast<const PsPackHeader*>(&r)) ++packs;
    if (dynamic_cast<const ProgramStreamMap*>(&r)) ++maps;
    if (dynamic_cast<const PesPacket*>(&r)) ++pes;
  };
  d.Input(ps);
  EXPECT_EQ(packs, 3);
  EXPECT_EQ(maps, 1);
  EXPECT_GE(pes, 5);
}

TEST(MpegH26xVerify, Kinds) {
  EXPECT_EQ(mpegH26xVerify(Cat({kSps, kPps, kIdr})), 1);
  EXPECT_EQ(mpegH26xVerify(Cat({kSps, kPps})), 0);
  EXPECT_EQ(mpegH26xVerify(Cat({Nal({0x40, 0x01}, 3, 1), Nal({0x42, 0x01}, 3, 1), Nal({0x44, 0x01}, 3, 1)})), 2);
  EXPECT_EQ(mpegH26xVerify(Bytes{0, 0, 1, 0xB0, 0x01, 0x05}), 4);
  EXPECT_EQ(mpegH26xVerify(Bytes{}), 0);
}

}  // namespace
}  // namespace mpegps

namespace mpegps {
namespace {
TEST(PsDemuxer, WithLogReturnsTheSameDemuxer) {
  PsDemuxer d;
  EXPECT_EQ(&d.WithLog(vorniklog::DefaultLogger()), &d);
}
}  // namespace
}  // namespace mpegps
