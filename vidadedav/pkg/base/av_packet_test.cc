#include "vidadedav/pkg/base/av_packet.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace base {
namespace {

TEST(AvPacket, PayloadTypeKinds) {
  struct Case {
    AvPacketPt pt;
    const char* name;
    bool audio, video;
  } cases[] = {
      {-1, "unknown", false, false}, {0, "", true, false},     {8, "", true, false},
      {96, "h264", false, true},     {97, "aac", true, false}, {98, "h265", false, true},
      {100, "e-ac3", true, false},   {101, "opus", true, false}, {102, "av1", false, false},
      {55, "", false, false},
  };
  for (auto& c : cases) {
    AvPacket p;
    p.PayloadType = c.pt;
    EXPECT_EQ(ReadableString(c.pt), c.name) << c.pt;
    EXPECT_EQ(p.IsAudio(), c.audio) << c.pt;
    EXPECT_EQ(p.IsVideo(), c.video) << c.pt;
  }
}

TEST(AvPacket, DebugString) {
  AvPacket p;
  p.PayloadType = AvPacketPtAvc;
  p.Timestamp = 1;
  p.Pts = 3;
  p.Payload = SharedBytes::Copy(std::string_view("ab"));
  std::string s = p.DebugString();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\[0x[0-9a-f]+\] type=h264, timestamp=1, pts=3, len=2, payload=00000000  61 62 .*\|ab\|\n)")))
      << s;
}

TEST(AvPacket, DumpBody) {
  AvPacket p;
  p.PayloadType = 96;
  p.Timestamp = 1;
  p.Pts = 3;
  p.Payload = SharedBytes::Copy(std::vector<uint8_t>{0xAB, 0xCD});
  std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x60,                          // payload type
                               0, 0, 0, 0, 0, 0, 0, 0x01,                       // timestamp
                               0, 0, 0, 0, 0, 0, 0, 0x03,                       // pts
                               0xAB, 0xCD};                                     // payload
  EXPECT_EQ(PackAvPacketDumpBody(p), want);
  AvPacket back;
  ASSERT_TRUE(UnpackAvPacketDumpBody(want, back));
  EXPECT_EQ(back.PayloadType, 96);
  EXPECT_EQ(back.Timestamp, 1);
  EXPECT_EQ(back.Pts, 3);
  EXPECT_EQ(back.Payload, p.Payload);
  EXPECT_FALSE(UnpackAvPacketDumpBody(std::span(want).first(19), back));
}

TEST(DtsDecoder, JumpsAndSmallStepsBack) {
  DtsDecoder d(90000, 1000);
  EXPECT_EQ(d.Decode(1000), 0);
  EXPECT_EQ(d.Decode(1040), 40000000);
  EXPECT_EQ(d.Decode(5000), 80000000);  // a 3960 ms jump counts as one 40 ms frame
  EXPECT_EQ(d.Decode(4990), 70000000);  // 10 ms back
  EXPECT_EQ(d.Decode(3990), 110000000);  // exactly one second back is a jump
}

TEST(DtsDecoder, Wraparound) {
  for (int64_t rate : {1000, 8000, 48000, 90000}) {
    DtsDecoder d(rate, 0xFFFFFFFFu - 5);
    EXPECT_EQ(d.Decode(5), 11000000) << rate;
  }
}

TEST(DtsDecoder, SampleClockOfFortyFourKiloHertzDoesNotDrift) {
  // 1000 AAC-ish steps of 23 ms: 23 s of real time. Truncating 44.1 to 44 ticks per ms would
  // lag by 0.23 s; the carried remainder keeps the timeline within one tick of real time.
  DtsDecoder d(44100, 0);
  int64_t ns = 0;
  for (uint32_t i = 1; i <= 1000; ++i) ns = d.Decode(i * 23);
  EXPECT_NEAR(double(ns), 23e9, 1e9 / 44100.0);
  // Going backwards is symmetric.
  for (uint32_t i = 999; i > 0; --i) ns = d.Decode(i * 23);
  EXPECT_NEAR(double(ns), 23e6, 1e9 / 44100.0);
}

TEST(ReadableTime, TrailingZerosOfTheFraction) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  tm.tm_hour = 8;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(ReadableTime(t), "2024-12-10 08:03:07");
  EXPECT_EQ(ReadableTime(t + std::chrono::milliseconds(120)), "2024-12-10 08:03:07.12");
  EXPECT_EQ(ReadableTime(t + std::chrono::milliseconds(40)), "2024-12-10 08:03:07.04");
  EXPECT_EQ(ReadableTime(t + std::chrono::milliseconds(5)), "2024-12-10 08:03:07.005");
  EXPECT_EQ(ReadableNowTime().size() >= 19, true);
}


}  // namespace
}  // namespace base
