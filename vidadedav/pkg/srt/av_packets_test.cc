#include "vidadedav/pkg/srt/av_packets.h"

#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/aac/aac.h"

namespace srt {
namespace {

using Bytes = std::vector<uint8_t>;

// One ADTS frame: 7-byte header (AAC LC, the rate index, stereo) then n body bytes of v.
Bytes Adts(uint8_t rateIndex, size_t n, uint8_t v) {
  aac::AscContext asc;
  asc.AudioObjectType = 2;
  asc.SamplingFrequencyIndex = rateIndex;
  asc.ChannelConfiguration = 2;
  Bytes b = asc.PackAdtsHeader(static_cast<int>(n));
  b.insert(b.end(), n, v);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Got {
  base::AvPacketPt pt;
  int64_t dts, pts;
  Bytes payload;
  bool operator==(const Got&) const = default;
};

std::vector<Got> Packets(uint8_t streamType, int64_t pts, int64_t dts, const Bytes& pes) {
  std::vector<Got> got;
  TsFrameToAvPackets(streamType, pts, dts, pes, [&](const base::AvPacket& p) {
    auto s = p.Payload.span();
    got.push_back({p.PayloadType, p.Timestamp, p.Pts, Bytes(s.begin(), s.end())});
  });
  return got;
}

TEST(TsFrameToAvPackets, OneAacFramePerPacketWithItsOwnTime) {
  const Bytes a = Adts(4, 20, 1), b = Adts(4, 30, 2), c = Adts(4, 10, 3);  // 44.1 kHz
  const Bytes f48 = Adts(3, 5, 4), g48 = Adts(3, 6, 5);                   // 48 kHz
  struct Case {
    const char* name;
    Bytes pes;
    std::vector<Got> want;
  } cases[] = {
      // 1024 samples at 44.1 kHz are 2089.795... ticks: 0, 2089, 4179 after 90000.
      {"three frames", Cat({a, b, c}),
       {{base::AvPacketPtAac, 1000, 1000, a}, {base::AvPacketPtAac, 1023, 1023, b},
        {base::AvPacketPtAac, 1046, 1046, c}}},
      {"one frame", a, {{base::AvPacketPtAac, 1000, 1000, a}}},
      // 48 kHz: 1920 ticks per frame.
      {"48 kHz", Cat({f48, g48}), {{base::AvPacketPtAac, 1000, 1000, f48}, {base::AvPacketPtAac, 1021, 1021, g48}}},
      // A cut last frame, or bytes without a sync word, are dropped.
      {"cut tail", Cat({a, Bytes(b.begin(), b.end() - 1)}), {{base::AvPacketPtAac, 1000, 1000, a}}},
      {"garbage tail", Cat({a, Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}),
       {{base::AvPacketPtAac, 1000, 1000, a}}},
      {"no sync word", Bytes(40, 0x12), {}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Packets(0x0F, 90000, 90000, c.pes), c.want) << c.name;
}

TEST(TsFrameToAvPackets, OtherStreamTypes) {
  const Bytes v = {0, 0, 0, 1, 0x65, 1, 2};
  // Video keeps its own PTS and DTS in one packet; PTS 90090 is 1001 ms.
  EXPECT_EQ(Packets(0x1B, 90090 + 3600, 90090, v), (std::vector<Got>{{base::AvPacketPtAvc, 1001, 1041, v}}));
  EXPECT_EQ(Packets(0x24, 900, 900, v), (std::vector<Got>{{base::AvPacketPtHevc, 10, 10, v}}));
  // MPEG-1 audio is not carried.
  EXPECT_TRUE(Packets(0x03, 900, 900, v).empty());
}

}  // namespace
}  // namespace srt
