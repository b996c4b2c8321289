#include "vidadedav/pkg/remux/keyframe_snapshot.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace remux::testdata;

base::RtmpMsg Video(Bytes payload) {
  base::RtmpMsg m;
  m.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  m.Header.MsgLen = static_cast<uint32_t>(payload.size());
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Len4(const Bytes& nalu) {
  auto n = static_cast<uint32_t>(nalu.size());
  return Cat({{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, nalu});
}
const Bytes kSc = {0, 0, 0, 1};

// Two slices of one IDR picture (type 5) and an SEI; HEVC: an IDR_W_RADL slice (type 19).
const Bytes kIdrA = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kIdrB = {0x65, 0x00, 0x6e, 0x22};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kHevcIdr = {0x26, 0x01, 0xaf, 0x12, 0x34};

base::RtmpMsg AvcHeader() { return Video(*avc::BuildSeqHeaderFromSpsPps(kSps, kPps)); }
base::RtmpMsg HevcHeader() { return Video(*hevc::BuildSeqHeaderFromVpsSpsPps(kVps, kHevcSps, kHevcPps)); }
// FLV tag header: frame type and codec, packet type 1, composition time 0.
base::RtmpMsg AvcFrame(uint8_t first, Bytes units) { return Video(Cat({{first, 0x01, 0, 0, 0}, units})); }
base::RtmpMsg HevcKey() { return Video(Cat({{0x1c, 0x01, 0, 0, 0}, Len4(kHevcIdr)})); }

const Bytes kAvcPicture = Cat({kSc, kSps, kSc, kPps, kSc, kSei, kSc, kIdrA, kSc, kIdrB});
const Bytes kHevcPicture = Cat({kSc, kVps, kSc, kHevcSps, kSc, kHevcPps, kSc, kHevcIdr});

struct Case {
  const char* name;
  std::vector<base::RtmpMsg> msgs;  // fed in order; the last one's answer is checked
  std::optional<Bytes> want;
};

TEST(KeyFrameSnapshot, PictureOfEachKeyFrameWithItsParameterSets) {
  const Bytes slices = Cat({Len4(kSei), Len4(kIdrA), Len4(kIdrB)});
  Bytes cut = Cat({Len4(kIdrA), {0, 0, 0, 40, 0x65, 0x01}});  // the second length runs past the end
  const Case cases[] = {
      {"H.264 key frame after its header", {AvcHeader(), AvcFrame(0x17, slices)}, kAvcPicture},
      {"H.264 key frame before any header", {AvcFrame(0x17, slices)}, std::nullopt},
      {"H.264 inter frame", {AvcHeader(), AvcFrame(0x27, Len4({0x41, 0x9a, 0x02}))}, std::nullopt},
      {"H.264 key frame cut short", {AvcHeader(), AvcFrame(0x17, cut)}, std::nullopt},
      {"H.264 key frame without units", {AvcHeader(), Video({0x17, 0x01, 0, 0, 0})}, std::nullopt},
      {"H.264 header that does not parse forgets the last one",
       {AvcHeader(), Video({0x17, 0x00, 0, 0, 0, 0x01}), AvcFrame(0x17, slices)}, std::nullopt},
      {"H.265 key frame after its header", {HevcHeader(), HevcKey()}, kHevcPicture},
      {"enhanced H.265 key frame", {base::EncodeEnhancedMsg(HevcHeader()), base::EncodeEnhancedMsg(HevcKey())},
       kHevcPicture},
      {"H.265 key frame after an H.264 header", {AvcHeader(), HevcKey()}, std::nullopt},
      {"enhanced AV1 key frame", {Video({0x90, 'a', 'v', '0', '1', 0x0a, 0x00})}, std::nullopt},
      {"audio", {AvcHeader(), [] { auto m = AvcFrame(0x17, Len4(kIdrA)); m.Header.MsgTypeId = base::kRtmpTypeIdAudio; return m; }()},
       std::nullopt},
  };
  for (const auto& c : cases) {
    remux::KeyFrameSnapshot s;
    std::optional<Bytes> got;
    for (const auto& m : c.msgs) got = s.Feed(m);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(KeyFrameSnapshot, ResetForgetsTheParameterSets) {
  remux::KeyFrameSnapshot s;
  s.Feed(AvcHeader());
  s.Reset();
  EXPECT_FALSE(s.Feed(AvcFrame(0x17, Len4(kIdrA))));
}

}  // namespace
