#include "vidadedav/pkg/remux/rtmp2rtsp_remuxer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace remux {
namespace {

using Bytes = std::vector<uint8_t>;

struct Collector {
  std::vector<sdp::LogicContext> sdps;
  std::vector<rtprtcp::RtpPacket> pkts;
  Rtmp2RtspRemuxer r{[this](sdp::LogicContext c) { sdps.push_back(std::move(c)); },
                     [this](rtprtcp::RtpPacket p) { pkts.push_back(std::move(p)); }};
  std::string Sdp() const { return sdps.empty() ? "" : std::string(sdps[0].RawSdp.begin(), sdps[0].RawSdp.end()); }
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
  return Msg(9, ts, {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88});
}

// The NAL unit type of each single-NAL-unit H.264 packet.
std::vector<int> NalTypes(const std::vector<rtprtcp::RtpPacket>& pkts) {
  std::vector<int> out;
  for (const auto& p : pkts) out.push_back(p.Raw.size() > 12 ? p.Raw[12] & 0x1F : -1);
  return out;
}

Bytes KeyFrameWithSps(const Bytes& sps) {
  Bytes b = {0x17, 1, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sps.size())};
  b.insert(b.end(), sps.begin(), sps.end());
  b.insert(b.end(), {0, 0, 0, 2, 0x65, 0x88});
  return b;
}

// A publisher that changes its resolution sends a new sequence header: later key frames carry
// the new parameter sets in-band, and a new SDP tells players that describe the stream later.
TEST(Rtmp2RtspRemuxer, ParameterSetChangeGoesInBandAndIntoANewSdp) {
  Bytes sps2 = testdata::kSps;
  sps2[3] = 0x1f;  // another level
  struct Step {
    base::RtmpMsg msg;
    size_t sdps;                 // SDPs made so far
    std::vector<int> nalTypes;   // NAL unit types of the packets this message made
    const Bytes* firstSps;       // the SPS the packets carry first, if any
  };
  std::vector<Step> steps;
  steps.push_back({AvcSeq(), 0, {}, nullptr});
  steps.push_back({AacSeq(), 1, {}, nullptr});
  steps.push_back({Frame(true, 0), 1, {7, 8, 5}, &testdata::kSps});
  steps.push_back({Frame(false, 40), 1, {1}, nullptr});
  steps.push_back({Msg(9, 80, *avc::BuildSeqHeaderFromSpsPps(sps2, testdata::kPps)), 2, {}, nullptr});
  steps.push_back({Frame(false, 80), 2, {1}, nullptr});
  steps.push_back({Frame(true, 120), 2, {7, 8, 5}, &sps2});
  // a key frame that carries its SPS is sent as it is
  steps.push_back({Msg(9, 160, KeyFrameWithSps(sps2)), 2, {7, 5}, &sps2});
  Collector c;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t before = c.pkts.size();
    c.r.FeedRtmpMsg(steps[i].msg);
    EXPECT_EQ(c.sdps.size(), steps[i].sdps);
    std::vector<rtprtcp::RtpPacket> made(c.pkts.begin() + static_cast<long>(before), c.pkts.end());
    EXPECT_EQ(NalTypes(made), steps[i].nalTypes);
    if (steps[i].firstSps && !made.empty()) {
      EXPECT_EQ(Bytes(made[0].Raw.begin() + 12, made[0].Raw.end()), *steps[i].firstSps);
    }
  }
  ASSERT_EQ(c.sdps.size(), 2u);
  EXPECT_EQ(c.sdps[1].Sps, sps2);
  std::string second(c.sdps[1].RawSdp.begin(), c.sdps[1].RawSdp.end());
  EXPECT_NE(second.find("profile-level-id=64001f"), std::string::npos) << second;
  // the second SDP keeps the payload types, so players of the first one go on
  EXPECT_EQ(c.sdps[1].GetVideoPayloadTypeOrigin(), c.sdps[0].GetVideoPayloadTypeOrigin());
  EXPECT_EQ(c.sdps[1].GetAudioPayloadTypeOrigin(), c.sdps[0].GetAudioPayloadTypeOrigin());
}

// RTP timestamps are presentation times: a message's composition time is added (B-frames).
TEST(Rtmp2RtspRemuxer, VideoRtpTimestampIsThePresentationTime) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t ts;
    uint32_t want;  // 90 kHz
  } cases[] = {
      {"no composition time", {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x88}, 40, 40 * 90},
      {"b-frame, 80 ms later", {0x27, 1, 0, 0, 80, 0, 0, 0, 2, 0x01, 0x88}, 40, 120 * 90},
      {"negative composition time", {0x27, 1, 0xff, 0xff, 0xd8, 0, 0, 0, 2, 0x41, 0x88}, 400, 360 * 90},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collector c;
    c.r.FeedRtmpMsg(AvcSeq());
    c.r.FeedRtmpMsg(AacSeq());
    c.r.FeedRtmpMsg(Msg(9, k.ts, k.payload));
    ASSERT_EQ(c.pkts.size(), 1u);
    EXPECT_EQ(c.pkts[0].Header.Timestamp, k.want);
  }
}

TEST(Rtmp2RtspRemuxer, H264AndAacSdpAtOnceInEitherOrder) {
  for (bool aacFirst : {false, true}) {
    Collector c;
    c.r.FeedRtmpMsg(Frame(true, 0));
    if (aacFirst) c.r.FeedRtmpMsg(AacSeq());
    c.r.FeedRtmpMsg(AvcSeq());
    if (!aacFirst) c.r.FeedRtmpMsg(AacSeq());
    ASSERT_EQ(c.sdps.size(), 1u);
    EXPECT_NE(c.Sdp().find("a=rtpmap:96 H264/90000"), std::string::npos) << c.Sdp();
    EXPECT_NE(c.Sdp().find("a=rtpmap:97 MPEG4-GENERIC/44100"), std::string::npos) << c.Sdp();
    // the held key frame, with the parameter sets in front
    EXPECT_EQ(NalTypes(c.pkts), (std::vector<int>{7, 8, 5}));
    for (const auto& p : c.pkts) EXPECT_EQ(p.Header.PacketType, 96);
    c.r.FeedRtmpMsg(AvcSeq());  // repeated after the SDP: nothing
    EXPECT_EQ(c.pkts.size(), 3u);
    EXPECT_EQ(c.sdps.size(), 1u);
    c.r.FeedRtmpMsg(Msg(8, 23, {0xAF, 1, 0x21, 0x10}));
    ASSERT_EQ(c.pkts.size(), 4u);
    EXPECT_EQ(c.pkts[3].Header.PacketType, 97);
    EXPECT_EQ(c.pkts[3].Header.Timestamp, 23u * 44100 / 1000);
  }
}

TEST(Rtmp2RtspRemuxer, VideoOnlyWaitsFor256Messages) {
  Collector c;
  c.r.FeedRtmpMsg(AvcSeq());
  for (uint32_t i = 0; i < 255; ++i) c.r.FeedRtmpMsg(Frame(i % 25 == 0, i * 40));
  EXPECT_TRUE(c.sdps.empty());
  c.r.FeedRtmpMsg(Frame(false, 255 * 40));
  ASSERT_EQ(c.sdps.size(), 1u);
  EXPECT_EQ(c.Sdp().find("m=audio"), std::string::npos);
  // 11 of the frames are key frames, each with SPS and PPS in front
  EXPECT_EQ(c.pkts.size(), 256u + 2 * 11);
}

TEST(Rtmp2RtspRemuxer, G711RateFromSoundFormatOrMetadata) {
  struct Case {
    int metaRate;  // -1: no metadata
    uint32_t clock;
  } cases[] = {{-1, 8000}, {16000, 16000}};
  for (const auto& k : cases) {
    Collector c;
    if (k.metaRate > 0) {
      // "onMetaData", then an object with audiosamplerate alone
      Bytes meta = {0x02, 0x00, 0x0A};
      std::string s = "onMetaData";
      meta.insert(meta.end(), s.begin(), s.end());
      meta.insert(meta.end(), {0x03, 0x00, 0x0F});
      std::string k2 = "audiosamplerate";
      meta.insert(meta.end(), k2.begin(), k2.end());
      meta.push_back(0x00);
      uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(k.metaRate));
      for (int i = 56; i >= 0; i -= 8) meta.push_back(static_cast<uint8_t>(bits >> i));
      meta.insert(meta.end(), {0x00, 0x00, 0x09});
      c.r.FeedRtmpMsg(Msg(18, 0, meta));
    }
    c.r.FeedRtmpMsg(AvcSeq());
    Bytes g = {0x72};
    g.resize(161, 0xD5);
    c.r.FeedRtmpMsg(Msg(8, 20, g));
    ASSERT_EQ(c.sdps.size(), 1u);
    EXPECT_NE(c.Sdp().find("PCMA/" + std::to_string(k.clock)), std::string::npos) << c.Sdp();
    ASSERT_EQ(c.pkts.size(), 1u);
    EXPECT_EQ(c.pkts[0].Header.PacketType, 8);
    EXPECT_EQ(c.pkts[0].Header.Timestamp, 20u * k.clock / 1000);
    EXPECT_EQ(c.pkts[0].Raw.size(), 12u + 160);
  }
}

TEST(Rtmp2RtspRemuxer, EnhancedHevcFromByteEightAndEac3WithoutPackets) {
  Collector c;
  auto sh = hevc::BuildSeqHeaderFromVpsSpsPps(testdata::kVps, testdata::kHevcSps, testdata::kHevcPps);
  ASSERT_TRUE(sh);
  c.r.FeedRtmpMsg(Msg(9, 0, *sh));
  c.r.FeedRtmpMsg(Msg(8, 0, {0x90, 'e', 'c', '-', '3', 1, 2, 3}));  // E-AC-3 makes audio known
  ASSERT_EQ(c.sdps.size(), 1u);
  EXPECT_NE(c.Sdp().find("H265/90000"), std::string::npos) << c.Sdp();
  EXPECT_NE(c.Sdp().find("eac3"), std::string::npos) << c.Sdp();
  EXPECT_TRUE(c.pkts.empty());
  // enhanced, key, coded frames with composition time: 3 bytes of it, then one NAL unit
  c.r.FeedRtmpMsg(Msg(9, 40, {0x91, 'h', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 3, 0x26, 0x01, 0xAF}));
  // a key frame: VPS, SPS and PPS go in front of it
  ASSERT_EQ(c.pkts.size(), 4u);
  for (const auto& p : c.pkts) EXPECT_EQ(p.Header.PacketType, 98);
  EXPECT_EQ(Bytes(c.pkts[0].Raw.begin() + 12, c.pkts[0].Raw.end()), testdata::kVps);
  EXPECT_EQ(Bytes(c.pkts[1].Raw.begin() + 12, c.pkts[1].Raw.end()), testdata::kHevcSps);
  EXPECT_EQ(Bytes(c.pkts[2].Raw.begin() + 12, c.pkts[2].Raw.end()), testdata::kHevcPps);
  EXPECT_EQ(Bytes(c.pkts[3].Raw.begin() + 12, c.pkts[3].Raw.end()), (Bytes{0x26, 0x01, 0xAF}));
  c.r.FeedRtmpMsg(Msg(9, 80, {0x27, 1}));  // too short: dropped
  EXPECT_EQ(c.pkts.size(), 4u);
}

TEST(Rtmp2RtspRemuxer, Av1WaitsFor256MessagesWithPayloadType102) {
  Collector c;
  Bytes rec = {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xCF, 0x7F, 0x0D, 0xBF, 0xFF, 0x30, 0x08};
  Bytes p = {0x90, 'a', 'v', '0', '1'};
  p.insert(p.end(), rec.begin(), rec.end());
  c.r.FeedRtmpMsg(Msg(9, 0, p));
  c.r.FeedRtmpMsg(AacSeq());
  EXPECT_TRUE(c.sdps.empty());
  for (uint32_t i = 0; i < 256; ++i) c.r.FeedRtmpMsg(Msg(8, i * 23, {0xAF, 1, 0x21, 0x10}));
  ASSERT_EQ(c.sdps.size(), 1u);
  EXPECT_NE(c.Sdp().find("AV1/90000"), std::string::npos) << c.Sdp();
}

// --- peer check: RTP to loopback UDP, read back by ffmpeg through the SDP ---

bool UdpPortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An even port whose successor (RTCP) is free too.
uint16_t FreeRtpPort(uint16_t from) {
  for (uint16_t p = from; p < 60000; p += 2) {
    if (UdpPortFree(p) && UdpPortFree(p + 1)) return p;
  }
  return 0;
}

bool UdpBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos && line.find(want) < 40) return true;
  }
  return false;
}

TEST(Rtmp2RtspRemuxer, PeerFfmpegDecodesRtpThroughSdp) {
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"h264+aac", "-c:v libx264 -g 25 -bf 0 -c:a aac -ar 44100"},
      {"h264+alaw", "-c:v libx264 -g 25 -bf 0 -c:a pcm_alaw -ar 8000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fmp4peer::TempDir dir;
    std::string flv = dir / "in.flv";
    ASSERT_TRUE(fmp4peer::MakeFlv(flv, k.args + " -pix_fmt yuv420p -x264-params slice-max-size=900", 2.0));
    Collector c;
    for (const auto& m : fmp4peer::ReadFlvAsRtmp(flv)) c.r.FeedRtmpMsg(m);
    ASSERT_EQ(c.sdps.size(), 1u);
    ASSERT_GT(c.pkts.size(), 50u);
    uint16_t vport = FreeRtpPort(21000 + static_cast<uint16_t>(::getpid() % 1000) * 4);
    uint16_t aport = FreeRtpPort(vport + 2);
    ASSERT_NE(vport, 0);
    ASSERT_NE(aport, 0);
    std::string s = c.Sdp();
    s = std::regex_replace(s, std::regex("m=video 0 "), "m=video " + std::to_string(vport) + " ");
    s = std::regex_replace(s, std::regex("m=audio 0 "), "m=audio " + std::to_string(aport) + " ");
    std::string sdpPath = dir / "s.sdp";
    std::ofstream(sdpPath) << s;
    std::string errPath = dir / "ffmpeg.err";
    std::string framesPath = dir / "frames.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      int nul = ::open("/dev/null", O_RDWR);
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      // One decoder thread: frame threads hold back up to a frame per core, and ffmpeg ends
      // only once 1.5 s of pictures have come out of the 2 s sent.
      ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-threads", "1",
               "-i", sdpPath.c_str(), "-t", "1.5", "-f", "framecrc", framesPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Packets sent before ffmpeg listens are lost; a loaded machine may take a while to start it.
    bool bound = false;
    for (int i = 0; i < 6000 && !bound; ++i) {
      bound = UdpBound(vport) && UdpBound(aport);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(bound) << "ffmpeg did not open its ports";
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Sent at four times the media rate: fast, yet the receiver's socket never overflows.
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : c.pkts) {
      const bool video = p.Header.PacketType == 96;
      uint32_t clock = video ? 90000 : (p.Header.PacketType == 97 ? 44100 : 8000);
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(uint64_t{p.Header.Timestamp} * 250000 / clock));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(video ? vport : aport);
      ::sendto(fd, p.Raw.data(), p.Raw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    // ffmpeg ends by itself once it has 1.5 s of output; a stuck one is stopped.
    int st = 0;
    bool reaped = false;
    for (int i = 0; i < 6000 && !reaped; ++i) {
      reaped = ::waitpid(pid, &st, WNOHANG) == pid;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(reaped) << "ffmpeg did not finish";
    auto err = fmp4peer::ReadFile(errPath);
    std::string text(err.begin(), err.end());
    EXPECT_EQ(text, "") << s;
    if (WIFEXITED(st)) EXPECT_NE(WEXITSTATUS(st), 127);
    // Both streams came through: 1.5 s of 25 fps video, and audio.
    std::ifstream frames(framesPath);
    std::string line;
    size_t video = 0, audio = 0;
    while (std::getline(frames, line)) {
      if (line.starts_with("0,")) ++video;
      if (line.starts_with("1,")) ++audio;
    }
    EXPECT_GE(video, 35u);
    EXPECT_GT(audio, 10u);
  }
}

}  // namespace
}  // namespace remux
