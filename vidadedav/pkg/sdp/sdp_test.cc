/*
 * Exercises Pack, which builds SDP text and its context, and ParseSdp2LogicContext, which reads
 * such text back. The Pack tests look for exact fragments in RawSdp and compare the fields of the
 * returned context. The parse tests feed literal SDP strings covering static payload types, letter
 * case, control URIs, folded lines and malformed attributes. Several expectations fix the
 * difference between text that is rejected and text that is accepted with no usable media.
 */
#include <gtest/gtest.h>

#include <string>

#include "vidadedav/pkg/sdp/logic_context.h"

namespace sdp {
namespace {

// The tests repeat these bytes in encoded form: kSps is "Z2QAFqw=" and kPps "aOvjyw==" in base64,
// kAsc is "1210" in hex. Changing one means changing the strings too.
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x16, 0xAC};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xE3, 0xCB};
const std::vector<uint8_t> kAsc = {0x12, 0x10};

std::string raw(const LogicContext& c) { return std::string(c.RawSdp.begin(), c.RawSdp.end()); }

TEST(SdpPack, H264AndAac) {
  auto c = Pack(97, 44100, kAsc, 96, {}, kSps, kPps);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string s = raw(*c);
  // Holds only if the first line feed directly follows the first carriage return, so a bare "\n"
  // in an earlier position fails it.
  EXPECT_EQ(s.find("\n"), s.find("\r\n") + 1);
  EXPECT_EQ(s.find("\n\n"), std::string::npos);
  EXPECT_NE(s.find("a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"), std::string::npos);
  EXPECT_NE(s.find("config=1210\r\n"), std::string::npos);
  EXPECT_NE(s.find("sprop-parameter-sets=Z2QAFqw=,aOvjyw==;"), std::string::npos);
  EXPECT_EQ(c->GetVideoPayloadTypeBase(), 96);
  EXPECT_EQ(c->videoPayloadTypeOrigin, 96);
  EXPECT_EQ(c->VideoClockRate, 90000);
  EXPECT_EQ(c->GetAudioPayloadTypeBase(), 97);
  EXPECT_EQ(c->audioPayloadTypeOrigin, 97);
  EXPECT_EQ(c->AudioClockRate, 44100);
  EXPECT_EQ(c->Asc, kAsc);
  EXPECT_EQ(c->Sps, kSps);
  EXPECT_EQ(c->Pps, kPps);
  // Stream ids follow the order of the sections: video is 0 and audio 1 here, while the audio-only
  // case further down gets 0.
  EXPECT_EQ(c->videoAControl, "streamid=0");
  EXPECT_EQ(c->audioAControl, "streamid=1");
  EXPECT_TRUE(c->IsAudioUnpackable());
  EXPECT_TRUE(c->IsVideoUnpackable());
}

// The fmtp names the stream's own profile and level, read from the SPS it carries.
TEST(SdpPack, ProfileFollowsTheSps) {
  struct Case {
    base::AvPacketPt pt;
    std::vector<uint8_t> vps, sps;
    const char* want;
  } cases[] = {
      {96, {}, {0x67, 0x42, 0xe0, 0x1f, 0xda}, "profile-level-id=42e01f\r\n"},
      {96, {}, {0x67, 0x64, 0x00, 0x28, 0xac}, "profile-level-id=640028\r\n"},
      // H.265: NAL header (2 bytes), sub-layer byte, then profile space, tier and profile_idc
      {98, {0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01, 0x02, 0x20}, "a=fmtp:98 profile-id=2;"},
      {98, {0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01, 0x01, 0x60}, "a=fmtp:98 profile-id=1;"},
  };
  // No audio is passed, so the fragment can come only from the video section. For H.264 it is the
  // three bytes after the one-byte NAL header: 0x64 0x00 0x28 gives 640028.
  for (const auto& k : cases) {
    auto c = Pack(base::AvPacketPtUnknown, 0, {}, k.pt, k.vps, k.sps, kPps);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_NE(raw(*c).find(k.want), std::string::npos) << raw(*c);
  }
}

TEST(SdpPack, G711OnlyAndNothing) {
  auto c = Pack(8, 8000, {}, -1, {}, {}, {});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->hasVideo);
  EXPECT_EQ(c->audioAControl, "streamid=0");
  EXPECT_EQ(c->GetAudioPayloadTypeBase(), 8);
  EXPECT_EQ(c->AudioClockRate, 8000);

  // With the video unusable and no audio there is nothing to describe, so Pack fails. Its error
  // text carries the SDP with plain "\n" line ends.
  auto bad = Pack(-1, 0, {}, 98, {}, kSps, kPps);  // H.265 without VPS
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid video and audio info, sdp:v=0\no=- 0 0 IN IP4 127.0.0.1\n"));
}

TEST(SdpParse, StaticAudioAndCase) {
  struct Case {
    const char* sdp;
    base::AvPacketPt audio;
    int clock;
    bool unpackable;
  } cases[] = {
      {"v=0\r\nm=audio 0 RTP/AVP 8\r\n", 8, 8000, true},
      {"v=0\r\nm=audio 0 RTP/AVP 0\r\n", 0, 8000, true},
      {"v=0\r\nm=audio 0 RTP/AVP 3\r\n", -1, 0, false},
      {"v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 config=1190\r\n", 97, 48000,
       true},
      {"v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 config=119\r\n", 97, 48000,
       false},
      {"v=0\r\nm=audio 0 RTP/AVP 111\r\na=rtpmap:111 OPUS/48000/2\r\n", 101, 48000, true},
  };
  // Type 3 is unmapped and lacks an a=rtpmap, hence -1 and clock 0. "config=119" has an odd number
  // of digits: the codec stays AAC, but without an Asc it is not unpackable. OPUS shows 111 on the
  // wire becoming base type 101.
  for (const auto& c : cases) {
    auto ctx = ParseSdp2LogicContext(std::string_view(c.sdp));
    ASSERT_TRUE(ctx) << c.sdp;
    EXPECT_EQ(ctx->GetAudioPayloadTypeBase(), c.audio) << c.sdp;
    EXPECT_EQ(ctx->AudioClockRate, c.clock) << c.sdp;
    EXPECT_EQ(ctx->IsAudioUnpackable(), c.unpackable) << c.sdp;
  }
  auto v = ParseSdp2LogicContext(std::string_view("m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetVideoPayloadTypeBase(), -1);
  EXPECT_FALSE(v->IsVideoUnpackable());
  EXPECT_FALSE(v->hasAudio);
  // With no audio the base type reads 0, the same value as PCMU, so hasAudio has to be checked
  // before the type is used.
  EXPECT_EQ(v->GetAudioPayloadTypeBase(), 0);
}

TEST(SdpParse, ControlUris) {
  auto c = ParseSdp2LogicContext(std::string_view(
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:rtsp://h/x/trackID=2\r\n"));
  ASSERT_TRUE(c);
  // A relative control value is appended to the stream URL, while an absolute one, as for audio
  // below, replaces it.
  EXPECT_EQ(c->MakeVideoSetupUri("rtsp://h/live/a"), "rtsp://h/live/a/trackID=1");
  EXPECT_EQ(c->MakeAudioSetupUri("rtsp://h/live/a"), "rtsp://h/x/trackID=2");
  EXPECT_TRUE(c->IsVideoUri("rtsp://h/live/a/trackID=1"));
  EXPECT_FALSE(c->IsAudioUri("rtsp://h/live/a/trackID=1"));
}

TEST(SdpParse, FoldedFmtpAndBadLines) {
  // The first pass fails because "a=fmtp:96" has no space after the number; joining the next line,
  // which starts with a space, makes it valid.
  auto folded = ParseSdp2LogicContext(std::string_view(
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96\r\n packetization-mode=1; "
      "sprop-parameter-sets=Z2QAFqw=,aOvjyw==\r\n"));
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(folded->Sps, kSps);

  // In order: a payload type that is no number, a control without its colon, an rtpmap without a
  // clock rate, a parameter without a value. None has a line to join, so the second pass fails as
  // well.
  for (const char* bad : {"m=video 0 RTP/AVP 96\r\na=rtpmap:x H264/90000\r\n", "m=video 0 RTP/AVP 96\r\na=control\r\n",
                          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", "m=audio 0 RTP/AVP 96\r\na=fmtp:96 novalue\r\n"}) {
    auto r = ParseSdp2LogicContext(std::string_view(bad));
    EXPECT_FALSE(r) << bad;
  }
  // Without CRLF the whole text counts as one "v=" line: parsing succeeds but finds no media.
  auto bare = ParseSdp2LogicContext(std::string_view("v=0\nm=audio 0 RTP/AVP 8\n"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->hasAudio);
  EXPECT_FALSE(bare->hasVideo);
}

TEST(SdpParse, FfmpegH265) {
  // as ffmpeg writes it for -f rtp with libx265
  const char* s =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=tool:libavformat 59.27.100\r\n"
      "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=QAEMAf//; sprop-sps=QgEB; "
      "sprop-pps=RAHA\r\n";
  auto c = ParseSdp2LogicContext(std::string_view(s));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetVideoPayloadTypeBase(), 98);
  EXPECT_EQ(c->videoPayloadTypeOrigin, 96);
  // Eight base64 characters without padding decode to 6 bytes, four to 3. The sizes also show that
  // the spaces after the semicolons were trimmed.
  EXPECT_EQ(c->Vps.size(), 6u);
  EXPECT_EQ(c->Sps.size(), 3u);
  EXPECT_EQ(c->Pps.size(), 3u);
}

}  // namespace
}  // namespace sdp
