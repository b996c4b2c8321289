/*
 * Pins down how messages are classified, timed, copied, converted and printed, using tiny
 * hand-written payloads instead of real media. Msg builds a message of a given type, Video fixes
 * that type to video, and Ex lays out the enhanced form for either of them. The larger tables run
 * every row through the same checks, so a new case is one more row. The last test hooks the shared
 * default logger to catch a warning and initialises it again afterwards.
 */
#include "vidadedav/pkg/base/rtmp_msg.h"

#include <gtest/gtest.h>

#include <ctime>

#include "vidadedav/utils/vorniklog/logger.h"

namespace base {
namespace {

RtmpMsg Msg(uint8_t type, std::vector<uint8_t> payload, uint32_t dts = 0) {
  RtmpMsg m;
  m.Header.MsgTypeId = type;
  // The size is taken before the payload is moved away below.
  m.Header.MsgLen = static_cast<uint32_t>(payload.size());
  m.Header.TimestampAbs = dts;
  m.Payload = SharedBytes::Adopt(std::move(payload));
  return m;
}
RtmpMsg Video(std::vector<uint8_t> p, uint32_t dts = 0) { return Msg(kRtmpTypeIdVideo, std::move(p), dts); }

// Enhanced video: byte 0, the four-character code, then the rest.
std::vector<uint8_t> Ex(uint8_t b0, const char* fourcc, std::vector<uint8_t> rest = {}) {
  // Byte 0 is 0x80, the frame type times 16 and the packet type added up: 0x91 is a key frame of
  // packet type 1, 0xA1 an inter frame of the same type. Tests that need a composition time for
  // packet type 1 pass it as the first three bytes of rest.
  std::vector<uint8_t> v = {b0, uint8_t(fourcc[0]), uint8_t(fourcc[1]), uint8_t(fourcc[2]), uint8_t(fourcc[3])};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

TEST(RtmpMsg, VideoClassification) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    // For video, dataMsg is the opposite of seqHeader. A payload too short to classify is
    // therefore neither a sequence header nor a key frame, but still counts as data.
    bool seqHeader, keyNalu, dataMsg;
  } cases[] = {
      {"avc seq header", {0x17, 0x00, 0, 0, 0}, true, false, false},
      {"avc key frame", {0x17, 0x01, 0, 0, 0}, false, true, true},
      {"avc inter frame", {0x27, 0x01, 0, 0, 0}, false, false, true},
      {"hevc classic seq header", {0x1C, 0x00, 0, 0, 0}, true, false, false},
      {"hevc classic key", {0x1C, 0x01, 0, 0, 0}, false, true, true},
      {"av1 classic seq header", {0x1D, 0x00, 0, 0, 0}, true, false, false},
      {"av1 classic key", {0x1D, 0x01, 0, 0, 0}, false, true, true},
      {"hvc1 key seq start", Ex(0x90, "hvc1"), true, false, false},
      {"hvc1 inter seq start", Ex(0xA0, "hvc1"), true, false, false},
      {"hvc1 key coded frames", Ex(0x91, "hvc1", {0, 0, 0}), false, true, true},
      {"hvc1 key coded frames x", Ex(0x93, "hvc1"), false, true, true},
      {"hvc1 inter coded frames", Ex(0xA1, "hvc1", {0, 0, 0}), false, false, true},
      // The enhanced key-frame test does not look at the codec code.
      {"av01 key coded frames", Ex(0x91, "av01", {0, 0, 0}), false, true, true},
      {"av01 seq start", Ex(0x90, "av01"), true, false, false},
      {"short payload", {0x17}, false, false, true},
      {"empty payload", {}, false, false, true},
  };
  for (auto& c : cases) {
    RtmpMsg m = Video(c.payload);
    EXPECT_EQ(m.IsVideoKeySeqHeader(), c.seqHeader) << c.name;
    EXPECT_EQ(m.IsVideoKeyNalu(), c.keyNalu) << c.name;
    EXPECT_EQ(m.IsVideoDataMsg(), c.dataMsg) << c.name;
    // The message type is checked before the payload, so no video payload can pass as audio data.
    EXPECT_FALSE(m.IsAudioDataMsg()) << c.name;
  }
}

TEST(RtmpMsg, HevcAndAv1KeyTestsApart) {
  EXPECT_TRUE(Video(Ex(0x90, "hvc1")).IsHevcKeySeqHeader());
  // Byte 0 is the same for both codecs here; only the four-character code keeps the two tests
  // apart.
  EXPECT_FALSE(Video(Ex(0x90, "hvc1")).IsAV1KeySeqHeader());
  EXPECT_TRUE(Video(Ex(0x91, "av01", {0, 0, 0})).IsHevcKeyNalu());
  // Same bytes as audio: every video test is false.
  RtmpMsg a = Msg(kRtmpTypeIdAudio, Ex(0x90, "hvc1"));
  EXPECT_FALSE(a.IsHevcKeySeqHeader());
  EXPECT_FALSE(a.IsHevcKeyNalu());
}

TEST(RtmpMsg, Av1KeyNaluNeedsSequenceHeaderObu) {
  // Enhanced av01 key frame, packet type 3: OBUs from byte 5.
  std::vector<uint8_t> withSeq = Ex(0x93, "av01", {0x12, 0x00, /* temporal delimiter */
                                                   0x0A, 0x01, 0xAA /* sequence header */});
  // An OBU header byte holds the type in bits 3 to 6 and a size flag in bit 1: 0x12 is type 2 with
  // size 0, and 0x32 is type 6, a frame, with one byte. No unit has type 1, the sequence header.
  std::vector<uint8_t> frameOnly = Ex(0x93, "av01", {0x12, 0x00, 0x32, 0x01, 0xCC});
  // 0x8A is 0x0A, a sequence header, with the forbidden top bit set, so the type bits alone must
  // not make it a key frame.
  std::vector<uint8_t> badHeader = Ex(0x93, "av01", {0x8A, 0x00});
  EXPECT_TRUE(Video(withSeq).IsAV1KeyNalu());
  EXPECT_FALSE(Video(frameOnly).IsAV1KeyNalu());
  EXPECT_FALSE(Video(badHeader).IsAV1KeyNalu());
  // Still a key frame by the enhanced (codec-blind) HEVC test.
  EXPECT_TRUE(Video(frameOnly).IsVideoKeyNalu());
}

TEST(RtmpMsg, CodecIds) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
    const char* want;
    // Compared for audio and video rows only; the metadata row has -1 because neither check below
    // applies to it.
    int id;
  } cases[] = {
      {kRtmpTypeIdVideo, {0x17, 0x01}, "H264", 7},
      {kRtmpTypeIdVideo, {0x2C, 0x01}, "H265", 12},
      {kRtmpTypeIdVideo, {0x1D, 0x01}, "AV1", 13},
      {kRtmpTypeIdVideo, Ex(0x91, "hvc1"), "H265", 12},
      {kRtmpTypeIdVideo, Ex(0x91, "av01"), "AV1", 13},
      {kRtmpTypeIdVideo, Ex(0x91, "vp09"), "H264", 7},
      {kRtmpTypeIdVideo, {0x15, 0x01}, "UNKNOWN", 5},
      {kRtmpTypeIdAudio, {0x7F}, "PCMA", 7},
      {kRtmpTypeIdAudio, {0x8F}, "PCMU", 8},
      {kRtmpTypeIdAudio, {0xAF, 0x01}, "AAC", 10},
      {kRtmpTypeIdAudio, {0xDF}, "OPUS", 13},
      {kRtmpTypeIdAudio, Ex(0x90, "ec-3"), "UNKNOWN", 50},
      {kRtmpTypeIdMetadata, {0x02}, "UNKNOWN", -1},
  };
  for (auto& c : cases) {
    RtmpMsg m = Msg(c.type, c.payload);
    // The enhanced E-AC-3 row has an id but no name, and vp09 is reported as H264. Printing
    // payload[0] on failure means that every row needs at least one byte.
    EXPECT_EQ(m.CodecIdString(), c.want) << int(c.payload[0]);
    if (c.type == kRtmpTypeIdVideo) EXPECT_EQ(m.VideoCodecId(), c.id);
    if (c.type == kRtmpTypeIdAudio) EXPECT_EQ(m.AudioCodecId(), c.id);
  }
}

TEST(RtmpMsg, AudioTests) {
  // The high nibble of 0xAF is format 10, AAC; byte 1 alone separates the sequence header (0) from
  // data (1).
  EXPECT_TRUE(Msg(kRtmpTypeIdAudio, {0xAF, 0x00}).IsAacSeqHeader());
  EXPECT_FALSE(Msg(kRtmpTypeIdAudio, {0xAF, 0x00}).IsAudioDataMsg());
  EXPECT_TRUE(Msg(kRtmpTypeIdAudio, {0xAF, 0x01}).IsAudioDataMsg());
  // E-AC-3 extended header: never an AAC sequence header.
  EXPECT_FALSE(Msg(kRtmpTypeIdAudio, Ex(0x90, "ec-3")).IsAacSeqHeader());
  // IsEnhanced looks only at bit 7 of byte 0, whatever the type.
  EXPECT_TRUE(Msg(kRtmpTypeIdAudio, {0xAF, 0x01}).IsEnhanced());
  EXPECT_STREQ(Msg(kRtmpTypeIdAudio, {}).Type(), "audio");
  EXPECT_STREQ(Msg(kRtmpTypeIdMetadata, {}).Type(), "metadata");
  // 20 is none of the three known type ids 8, 9 and 18.
  EXPECT_STREQ(Msg(20, {}).Type(), "unknown");
}

TEST(RtmpMsg, Times) {
  // Classic composition time is unsigned 24 bits, Pts wraps at 32 bits.
  RtmpMsg big = Video({0x27, 0x01, 0xFF, 0xFF, 0xFF}, 0xFFFFFFF0u);
  EXPECT_EQ(big.Cts(), 16777215u);
  // The sum passes 2^32 and wraps: 16 below the limit plus 16777215 gives 16777199.
  EXPECT_EQ(big.Pts(), uint32_t(0xFFFFFFF0u + 16777215u));
  RtmpMsg ex1 = Video(Ex(0x91, "hvc1", {0x00, 0x01, 0x02}), 1000);
  EXPECT_EQ(ex1.Cts(), 258u);
  // The three bytes 00 01 02 are 258, added to the decode time of 1000.
  EXPECT_EQ(ex1.Pts(), 1258u);
  EXPECT_EQ(ex1.GetEnchanedHevcNaluIndex(), 8);
  RtmpMsg ex3 = Video(Ex(0x93, "hvc1"), 1000);
  // Packet type 3 has no composition time, so Pts equals Dts.
  EXPECT_EQ(ex3.Pts(), 1000u);
  EXPECT_EQ(ex3.GetEnchanedHevcNaluIndex(), 5);
  EXPECT_TRUE(ex3.IsEnchanedHevcNalu());
  RtmpMsg seq = Video(Ex(0x90, "hvc1"), 1000);
  EXPECT_EQ(seq.Cts(), 0u);  // logs the packet-type warning
  EXPECT_FALSE(seq.IsEnchanedHevcNalu());
  EXPECT_EQ(seq.GetEnchanedHevcNaluIndex(), 0);
  RtmpMsg audio = Msg(kRtmpTypeIdAudio, {0xAF, 0x01, 0xFF, 0xFF, 0xFF}, 5);
  // Read as classic video, the same bytes would give 16777215; for audio they are sound data and
  // Cts stays 0.
  EXPECT_EQ(audio.Cts(), 0u);
  EXPECT_EQ(audio.Pts(), 5u);
}

TEST(RtmpMsg, CloneOwnsPayload) {
  RtmpMsg m = Video({0x17, 0x01, 0, 0, 0, 9});
  // Id and CreateTime get non-zero values so that their reset in the clone can be seen.
  m.Id = 7;
  m.CreateTime = std::chrono::system_clock::now();
  RtmpMsg c = m.Clone();
  EXPECT_EQ(c.Id, 0u);
  EXPECT_EQ(c.CreateTime, std::chrono::system_clock::time_point{});
  EXPECT_EQ(c.Payload, m.Payload);
  // Equal content at a different address shows that the bytes were really copied.
  EXPECT_NE(c.Payload.data(), m.Payload.data());
  // Copies share the bytes.
  RtmpMsg copy = m;
  EXPECT_EQ(copy.Payload.data(), m.Payload.data());
}

TEST(RtmpMsg, EncodeEnhancedInterFrameWithCts) {
  RtmpMsg m = Video({0x2C, 0x01, 0x00, 0x01, 0x02, 0xAA, 0xBB});
  m.Id = 3;
  RtmpMsg e = EncodeEnhancedMsg(m);
  // 0x2C is an inter frame, so byte 0 becomes 0x80 | 0x20 | 1. The composition time moves from
  // offset 2 to offset 5 and the media bytes from 5 to 8.
  EXPECT_EQ(e.Payload.ToVector(),
            (std::vector<uint8_t>{0xA1, 'h', 'v', 'c', '1', 0x00, 0x01, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(e.Header.MsgLen, 10u);
  EXPECT_EQ(e.Id, 3u);
  // This goes through the enhanced branch of Cts, so the written field is read back from its new
  // place.
  EXPECT_EQ(e.Cts(), 258u);
  // The source is untouched.
  EXPECT_EQ(m.Payload.size(), 7u);
}

TEST(RtmpMsg, EncodeEnhancedKeyAndSeqHeader) {
  RtmpMsg key = EncodeEnhancedMsg(Video({0x1C, 0x01, 0, 0, 0, 0xAA}));
  // With a zero composition time the size stays at 6: the five classic header bytes are replaced
  // by 0x93 and the code, and 0xAA keeps its offset.
  EXPECT_EQ(key.Payload.ToVector(), (std::vector<uint8_t>{0x93, 'h', 'v', 'c', '1', 0xAA}));
  RtmpMsg seq = EncodeEnhancedMsg(Video({0x1C, 0x00, 0, 0, 0, 0x01, 0x02}));
  EXPECT_EQ(seq.Payload.ToVector(), (std::vector<uint8_t>{0x90, 'h', 'v', 'c', '1', 0x01, 0x02}));
  EXPECT_TRUE(seq.IsHevcKeySeqHeader());
  EXPECT_TRUE(key.IsHevcKeyNalu());
}

TEST(RtmpMsg, DebugForms) {
  std::vector<uint8_t> p;
  // Twenty bytes, A to T, fill one dump row of 16 and start a second, so the 16-byte limit of
  // Dump16Bytes shows next to the longer DebugString.
  for (int i = 0; i < 20; ++i) p.push_back(uint8_t(0x41 + i));
  RtmpMsg m = Video(p, 33);
  EXPECT_EQ(m.Dump16Bytes(), "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n");
  EXPECT_EQ(m.DebugString(),
            "type=9,len=20,dts=33, payload=00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
            "|ABCDEFGHIJKLMNOP|\n00000010  51 52 53 54                                       |QRST|\n");
  RtmpMsg ex = Video(Ex(0xA1, "hvc1", {0, 0, 0}), 1);
  // 0xA1 splits into 128, frame type 2 and packet type 1. The first 40 characters stop just before
  // the dump.
  EXPECT_EQ(ex.DebugString().substr(0, 40), "type=9,len=8,dts=1, ext(128, 2, 1), payl");
  EXPECT_EQ(Video({}).Dump16Bytes(), "");
}

TEST(RtmpMsg, TimeHasThreeMillisecondDigits) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  tm.tm_hour = 8;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // Lets mktime work out daylight saving itself. The time is built from local fields and printed
  // as local time, so the expected text doesn't depend on the machine's time zone.
  tm.tm_isdst = -1;
  RtmpMsg m;
  m.CreateTime = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(45);
  EXPECT_EQ(m.Time(), "2024-12-10 08:03:07.045");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(RtmpMsg, CtsOfSequenceStartLogsWarning) {
  std::vector<std::string> lines;
  // Init returns an error value, which is false on success.
  ASSERT_FALSE(vorniklog::DefaultLogger().Init({[&](vorniklog::Option& o) {
    o.IsToStdout = false;
    o.HookBackendOutFn = [&](vorniklog::Level l, std::span<const uint8_t> b) {
      // Only warnings are kept, so lines of other levels can't upset the count below.
      if (l == vorniklog::LevelWarn) lines.emplace_back(b.begin(), b.end());
    };
  }}));
  // 0x92 has packet type 2, which has no composition time and takes the branch that logs.
  EXPECT_EQ(Video(Ex(0x92, "hvc1")).Cts(), 0u);
  EXPECT_EQ(Video(Ex(0x93, "hvc1")).Cts(), 0u);  // packet type 3: no warning
  // Runs before lines goes out of scope, because the hook holds a reference to it.
  vorniklog::DefaultLogger().Init();
  // Stops the test here if nothing was logged, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[base] RtmpMsg.Cts: packetType invalid, packetType=2"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace base
