/*
 * Builds small parts from made-up samples, encodes them and checks the resulting bytes against the
 * fMP4 layout. Samples made by S go through WriteVideo and WriteAudio into a MuxerPart, and Encode
 * or EncodeFragment turns them into a moof and an mdat. The tests then find boxes by type and read
 * big-endian words at fixed distances from a box's first byte, so a field that moves shows up as a
 * wrong number. An Error is false on success, hence ASSERT_FALSE around the encoding calls.
 */
#include "vidadedav/pkg/fmp4/part.h"

#include <gtest/gtest.h>

#include "tests/fmp4/boxes.h"

namespace fmp4 {
namespace {

using Bytes = std::vector<uint8_t>;
using fmp4peer::Be32;
using fmp4peer::FindBoxes;
constexpr int64_t kMs = 1000000;

// The payload is filled with its own size (modulo 256), so a test can tell from one byte which
// sample starts at an offset: S(0, 30) holds thirty bytes of 30. The duration of 3600 ticks is 40
// ms at 90 kHz.
PartSample S(int64_t dtsMs, size_t size, bool nonSync = false, int32_t ptsOffset = 0) {
  PartSample s;
  s.Dts = dtsMs * kMs;
  s.Duration = 3600;
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = nonSync;
  s.Payload = base::SharedBytes::Adopt(Bytes(size, static_cast<uint8_t>(size)));
  return s;
}

struct Trun {
  uint32_t flags, count;
  int32_t dataOffset;
  size_t entryBytes;
};
// From the start of a trun: size at 0, version and flags at 8, entry count at 12, data offset at
// 16, entries from 20. The mask drops the version byte. The entry width is worked out from the
// size: 36 bytes with 2 entries give (36 - 20) / 2 = 8.
std::vector<Trun> Truns(const Bytes& b) {
  std::vector<Trun> out;
  for (size_t at : FindBoxes(b, "trun")) {
    uint32_t size = Be32(b, at);
    uint32_t count = Be32(b, at + 12);
    out.push_back({Be32(b, at + 8) & 0xFFFFFF, count, static_cast<int32_t>(Be32(b, at + 16)),
                   count ? (size - 20) / count : 0});
  }
  return out;
}

// Flag 0x001 is the data offset; 0x100 duration, 0x200 size, 0x400 sample flags and 0x800
// composition offset each add 4 bytes to every entry. One sample that needs a field brings it in
// for the whole run, so 0x301 means 8 bytes and 0xF01 means 16.
TEST(Fmp4Part, TrunFlagsFollowTheSamples) {
  struct Case {
    const char* name;
    std::vector<PartSample> samples;
    uint32_t flags;
    size_t entryBytes;
  } cases[] = {
      {"all sync, no offsets", {S(0, 10), S(40, 20)}, 0x000301, 8},
      {"one non-sync", {S(0, 10), S(40, 20, true)}, 0x000701, 12},
      {"one pts offset", {S(0, 10), S(40, 20, false, 3600)}, 0x000B01, 12},
      {"both", {S(0, 10, true, -3600)}, 0x000F01, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxerPart p(1, 44100);
    for (const auto& s : c.samples) p.WriteVideo(s);
    ASSERT_FALSE(p.Encode(0, true));
    Bytes b(p.Bytes().begin(), p.Bytes().end());
    auto t = Truns(b);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].flags, c.flags);
    EXPECT_EQ(t[0].entryBytes, c.entryBytes);
  }
}

TEST(Fmp4Part, TwoTracksDataOffsetsAndIds) {
  MuxerPart p(7, 8000);
  p.WriteVideo(S(1000, 100));
  p.WriteVideo(S(1040, 50, true));
  p.WriteAudio(S(1000, 30, true));
  p.WriteAudio(S(1020, 31, true));
  ASSERT_FALSE(p.Encode(1080 * kMs, false));
  Bytes b(p.Bytes().begin(), p.Bytes().end());
  auto top = fmp4peer::TopBoxes(b);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].first, "moof");
  EXPECT_EQ(top[1].first, "mdat");
  EXPECT_EQ(top[1].second, 8u + 100 + 50 + 30 + 31);
  auto t = Truns(b);
  ASSERT_EQ(t.size(), 2u);
  // Offsets count from the first byte of the moof, so the video data starts after the whole moof
  // and the 8-byte mdat header. Audio follows the 100 + 50 bytes of video.
  EXPECT_EQ(static_cast<uint32_t>(t[0].dataOffset), top[0].second + 8);
  EXPECT_EQ(t[1].dataOffset, t[0].dataOffset + 150);
  // Data really sits there.
  EXPECT_EQ(b[t[0].dataOffset], 100);
  EXPECT_EQ(b[t[1].dataOffset], 30);
  auto tfhd = FindBoxes(b, "tfhd");
  ASSERT_EQ(tfhd.size(), 2u);
  // Flag 0x020000 is default-base-is-moof, which the data offsets above rely on.
  EXPECT_EQ(Be32(b, tfhd[0] + 8), 0x020000u);
  EXPECT_EQ(Be32(b, tfhd[0] + 12), 1u);
  EXPECT_EQ(Be32(b, tfhd[1] + 12), 2u);
  auto tfdt = FindBoxes(b, "tfdt");
  ASSERT_EQ(tfdt.size(), 2u);
  EXPECT_EQ(b[tfdt[0] + 8], 1);  // version 1
  // A version 1 tfdt carries a 64-bit time, and this reads its low half: 1000 ms is 90000 ticks
  // for video and 8000 for audio at 8 kHz.
  EXPECT_EQ(Be32(b, tfdt[0] + 16), 90000u);
  EXPECT_EQ(Be32(b, tfdt[1] + 16), 8000u);
  auto mfhd = FindBoxes(b, "mfhd");
  EXPECT_EQ(Be32(b, mfhd[0] + 12), 7u);
  EXPECT_EQ(p.Duration(), 80 * kMs);
  // Encoding lets go of the samples, so a part cannot be encoded twice with the same content.
  EXPECT_FALSE(p.HasVideo());
}

// With no track id given, audio takes the one after the part's video, which is 1 when there is
// none.
TEST(Fmp4Part, AudioOnlyPartLabelsAudioTrackOne) {
  MuxerPart p(0, 8000);
  p.WriteAudio(S(0, 10, true));
  ASSERT_FALSE(p.Encode(0, true));
  Bytes b(p.Bytes().begin(), p.Bytes().end());
  auto tfhd = FindBoxes(b, "tfhd");
  ASSERT_EQ(tfhd.size(), 1u);
  EXPECT_EQ(Be32(b, tfhd[0] + 12), 1u);
}

// Room reserved for samples that never came is no track, and the fragment form (head, then
// the samples by reference, parameter sets apart) joins to the same bytes as Encode.
TEST(Fmp4Part, ReservedRoomAndFragmentFormKeepTheBytes) {
  struct Case {
    const char* name;
    size_t reserveVideo, reserveAudio;
    bool video, audio, prefix;
  };
  const Case cases[] = {
      {"audio alone, video room", 30, 60, false, true, false},
      {"video alone, audio room", 30, 60, true, false, true},
      {"both, no room", 0, 0, true, true, true},
      {"both, room", 2, 2, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill = [&](MuxerPart& p) {
      if (c.video) {
        PartSample k = S(0, 50);
        if (c.prefix) k.Prefix = base::SharedBytes::Copy(std::string_view("\0\0\0\x02ps"));
        p.WriteVideo(std::move(k));
        for (int i = 1; i < 5; ++i) p.WriteVideo(S(i * 40, 20 + i, true, 3600));
      }
      if (c.audio) {
        for (int i = 0; i < 7; ++i) p.WriteAudio(S(i * 23, 9 + i, true));
      }
    };
    // Audio alone gets id 0, so its track id is derived from the part's own video. A part that
    // took its reserved but empty video list for a track would label the audio 2 instead of 1, and
    // the bytes would differ.
    MuxerPart plain(3, 8000, c.video ? 2 : 0), roomy(3, 8000, c.video ? 2 : 0);
    fill(plain);
    roomy.Reserve(c.reserveVideo, c.reserveAudio);
    fill(roomy);
    ASSERT_FALSE(plain.Encode(200 * kMs, false));
    Fragment f;
    ASSERT_FALSE(roomy.EncodeFragment(200 * kMs, false, f));
    Bytes want(plain.Bytes().begin(), plain.Bytes().end());
    EXPECT_EQ(f.Join(), want);
    EXPECT_EQ(FindBoxes(want, "traf").size(), size_t{c.video} + size_t{c.audio});
    EXPECT_EQ(roomy.Duration(), plain.Duration());
    EXPECT_TRUE(roomy.Bytes().empty());
  }
}

// The last part ends at the start of its last sample (80 - 0 ms) and ignores endDts; other parts
// run up to endDts (120 - 0 ms).
TEST(Fmp4Part, DurationsLastAndNotLast) {
  for (bool last : {true, false}) {
    MuxerPart p(0, 8000);
    for (int ms : {0, 40, 80}) p.WriteVideo(S(ms, 4));
    ASSERT_FALSE(p.Encode(120 * kMs, last));
    EXPECT_EQ(p.Duration(), (last ? 80 : 120) * kMs);
  }
}

TEST(Fmp4Part, SequenceNumberWrapsAndEmptyPart) {
  MuxerPart p(0x100000005ull, 8000);
  ASSERT_FALSE(p.Encode(0, true));
  Bytes b(p.Bytes().begin(), p.Bytes().end());
  // moof(8) + mfhd(16), then an empty mdat
  ASSERT_EQ(b.size(), 32u);
  // An id above 32 bits keeps its low half: 0x100000005 is written as 5.
  EXPECT_EQ(Be32(b, 0), 24u);
  EXPECT_EQ(Be32(b, 20), 5u);
  EXPECT_EQ(Be32(b, 24), 8u);
}

TEST(Fmp4Part, AvccMarshalAndTicks) {
  std::vector<std::span<const uint8_t>> nalus;
  Bytes a = {0x65, 1}, b = {0x41};
  nalus.push_back(a);
  nalus.push_back(b);
  EXPECT_EQ(AVCCMarshal(nalus), (Bytes{0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}));
  // 1.5 s is one whole second of 90000 ticks plus 45000 for the rest.
  EXPECT_EQ(DurationToTicks(1500 * kMs, 90000), 135000u);
  EXPECT_EQ(DurationToTicks(-5, 90000), 0u);
  auto s = NewPartSampleH26x(7, true, nalus, 3, 9);
  EXPECT_FALSE(s.IsNonSyncSample);
  EXPECT_EQ(s.Payload.size(), 11u);
}

}  // namespace
}  // namespace fmp4

namespace fmp4 {
namespace {

// The muxer's samples carry the gap since the previous sample (0 for the first); in the
// fragment each sample lasts until the next one, so no two share a decode time.
TEST(Fmp4Part, SampleDurationsRunToTheNextSample) {
  MuxerPart p(0, 8000);
  // Entries are 8 bytes wide here, so the durations sit at 20, 28 and 36. The gaps of 40 and 80 ms
  // give 3600 and 7200 ticks, whatever was written: the first sample came in with 0.
  uint32_t lagged[] = {0, 3600, 7200};
  int ms[] = {0, 40, 120};
  for (int i = 0; i < 3; ++i) {
    PartSample s = S(ms[i], 4);
    s.Duration = lagged[i];
    p.WriteVideo(s);
  }
  ASSERT_FALSE(p.Encode(0, true));
  Bytes b(p.Bytes().begin(), p.Bytes().end());
  auto at = FindBoxes(b, "trun");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(Be32(b, at[0] + 20), 3600u);
  EXPECT_EQ(Be32(b, at[0] + 28), 7200u);
  EXPECT_EQ(Be32(b, at[0] + 36), 7200u);  // the last keeps its own gap
  MuxerPart one(1, 8000);
  one.WriteVideo(S(0, 4));
  ASSERT_FALSE(one.Encode(40 * kMs, false));
  Bytes c(one.Bytes().begin(), one.Bytes().end());
  EXPECT_EQ(Be32(c, FindBoxes(c, "trun")[0] + 20), 3600u);  // a lone sample runs to endDts
}

}  // namespace
}  // namespace fmp4
