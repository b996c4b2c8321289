// Our packers and SDP writer against ffmpeg's RTP demuxer, and our SDP parser against the
// descriptions ffmpeg writes. Media is made with lavfi at test time; everything stays on
// loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/rtprtcp/rtp_packer.h"
#include "vidadedav/pkg/sdp/logic_context.h"

// Makes short clips with ffmpeg, cuts them into frames, packs these as RTP and sends them over
// loopback to another ffmpeg that decodes them from our description. A second test goes the other
// way and parses descriptions written by ffmpeg. Frames pass from the clip file through
// accessUnits, adtsFrames or pcmFrames into a Track; sendAll then paces them out, and receive
// follows the child's framecrc text. Ports have to be chosen before the description is patched,
// and bound by ffmpeg before the first packet leaves.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path p;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rtp-interop-XXXXXX";
    p = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(p); }
};

// Starts a program found through PATH and returns its pid, or -1 when it can't start. Output goes
// to files and not pipes, so the child can't block on a full pipe while the test is busy sending.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call; the list must end with a null.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for the exit code; a failed start and death by a signal both give -1. Each run truncates
// run.out and run.err, so they hold the text of the latest command.
int run(const std::vector<std::string>& args, const fs::path& dir) {
  pid_t pid = spawn(args, dir / "run.out", dir / "run.err");
  if (pid < 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<uint8_t> bytes(const fs::path& p) {
  auto s = slurp(p);
  return {s.begin(), s.end()};
}

// A free UDP port on loopback (bound once and released).
int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// An even port for video, its RTCP port and the audio pair after it: five claimed ports hold
// four from an even start whatever the block's start.
int freeRtpPorts() {
  const int p = testsupport::ClaimPorts(5);
  // Rounds up to even: a block from 5001 to 5005 gives 5002 to 5005, and one from 5000 to 5004
  // gives 5000 to 5003. Zero stays the sign that no ports were had.
  return p == 0 ? 0 : (p + 1) & ~1;
}

// Whether some socket is bound to the port, read from the kernel's table: a trial bind here
// could take the port from ffmpeg, which binds it without SO_REUSEADDR.
bool udpBound(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  // The table writes ports as four upper-case hex digits, so 5000 is looked up as ":1388 ". This
  // is the IPv4 table; a socket bound over IPv6 alone is not seen.
  std::snprintf(want, sizeof want, ":%04X ", port);
  while (std::getline(in, line)) {
    const auto at = line.find(want);
    // The limit keeps the match within the address columns at the start of the line.
    if (at != std::string::npos && at < 40) return true;
  }
  return false;
}

// One stream to send. Timestamps are in milliseconds and must not go down, as sendAll compares
// just the next frame of each track. The packer stays with the track because RTP sequence numbers
// run on from frame to frame.
struct Track {
  std::vector<base::AvPacket> frames;
  std::unique_ptr<rtprtcp::RtpPacker> packer;
  int port = 0;
};

// Sends the tracks interleaved by time, in real time as a camera would.
void sendAll(std::vector<Track*> tracks) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<size_t> idx(tracks.size(), 0);
  for (;;) {
    int best = -1;
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (idx[i] >= tracks[i]->frames.size()) continue;
      // A strict comparison lets the earlier track win a tie. With 40 ms pictures and AAC at 44100
      // Hz the order is video 0, audio 0, audio 23, video 40, audio 46.
      if (best < 0 || tracks[i]->frames[idx[i]].Timestamp < tracks[best]->frames[idx[best]].Timestamp)
        best = static_cast<int>(i);
    }
    if (best < 0) break;
    Track& t = *tracks[best];
    // Waiting for a point counted from the start, not for a gap between frames, keeps the time
    // spent on packing from adding up.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(t.frames[idx[best]].Timestamp));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(t.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The index moves on here, after the timestamp above was read; each frame goes through its
    // packer once, in order.
    for (const auto& p : t.packer->Pack(t.frames[idx[best]++])) {
      sendto(fd, p.Raw.data(), p.Raw.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  close(fd);
}

// Access units of an Annex B file: NAL units gathered up to and including each picture's slice
// (one slice per picture).
std::vector<base::AvPacket> accessUnits(const std::vector<uint8_t>& es, bool hevc, int64_t frameMs) {
  auto [nals, err] = avc::SplitNaluAnnexb(es);
  std::vector<base::AvPacket> out;
  std::vector<uint8_t> au;
  int64_t n = 0;
  for (auto nal : nals) {
    if (nal.empty()) continue;
    // The split leaves out start codes, so each unit gets one back; the packers are set to Annex B
    // input.
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), nal.begin(), nal.end());
    // H.264 keeps the type in the low five bits, H.265 in the six bits below the top one: 0x65
    // gives 5, a slice, and 0x40 gives 32, a VPS and so no slice.
    const int t = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    const bool vcl = hevc ? t < 32 : (t >= 1 && t <= 5);
    // Parameter sets and SEI wait in au for the next slice, so the first access unit also carries
    // the sets the description is built from. Units after the last slice are dropped.
    if (!vcl) continue;
    base::AvPacket p;
    p.PayloadType = hevc ? 98 : 96;
    // Time is counted in file order, which matches display order only without B-frames; the clips
    // are encoded that way.
    p.Timestamp = n++ * frameMs;
    p.Payload = base::SharedBytes::Adopt(std::move(au));
    out.push_back(std::move(p));
    // The buffer was moved from, so it is cleared to a known empty state before it is filled
    // again.
    au.clear();
  }
  return out;
}

// Strips the ADTS headers and derives the AudioSpecificConfig from the first one, provided asc
// comes in empty. A lost sync word or a cut-off frame ends the loop, and the frames before it are
// kept.
std::vector<base::AvPacket> adtsFrames(const std::vector<uint8_t>& es, int rate, std::vector<uint8_t>* asc) {
  std::vector<base::AvPacket> out;
  size_t i = 0;
  int64_t n = 0;
  while (i + 7 <= es.size()) {
    const uint8_t* h = &es[i];
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
    // The 13-bit length is spread over three bytes and includes the header: 0x80, 0x2E, 0x7F give
    // 0 + 368 + 3 = 371.
    const size_t len = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    // A set bit means no CRC; otherwise two CRC bytes follow the seven of the header.
    const size_t hl = (h[1] & 1) ? 7 : 9;
    if (len < hl || i + len > es.size()) break;
    if (asc->empty()) {
      // ADTS stores the object type less one. For AAC-LC at 44100 Hz in stereo, header bytes 0x50
      // and 0x80 give obj 2, freq 4 and ch 2, which pack into 0x12 0x10.
      const int obj = ((h[2] >> 6) & 3) + 1, freq = (h[2] >> 2) & 0xF, ch = ((h[2] & 1) << 2) | (h[3] >> 6);
      asc->push_back(static_cast<uint8_t>(obj << 3 | freq >> 1));
      asc->push_back(static_cast<uint8_t>((freq & 1) << 7 | ch << 3));
    }
    base::AvPacket p;
    p.PayloadType = 97;
    // A frame holds 1024 samples. Working from the frame number avoids piled-up rounding: frame 10
    // falls at 232 ms, where ten steps of 23 would give 230.
    p.Timestamp = n++ * 1024 * 1000 / rate;
    p.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(es).subspan(i + hl, len - hl));
    out.push_back(std::move(p));
    i += len;
  }
  return out;
}

std::vector<base::AvPacket> pcmFrames(const std::vector<uint8_t>& es, base::AvPacketPt pt) {
  std::vector<base::AvPacket> out;
  // At 8000 one-byte samples a second, 160 bytes last 20 ms, and i / 8 is the time in
  // milliseconds. A shorter tail is dropped.
  for (size_t i = 0; i + 160 <= es.size(); i += 160) {
    base::AvPacket p;
    p.PayloadType = pt;
    p.Timestamp = static_cast<int64_t>(i / 8);
    p.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(es).subspan(i, 160));
    out.push_back(std::move(p));
  }
  return out;
}

std::string withPorts(std::string sdp, int videoPort, int audioPort) {
  auto put = [&](const std::string& what, int port) {
    auto i = sdp.find(what);
    // Cuts the final "0 " off the pattern and puts the port there, so "m=video 0 RTP/AVP" becomes
    // "m=video 5002 RTP/AVP". A description without that line stays as it is.
    if (i != std::string::npos) sdp.replace(i, what.size(), what.substr(0, what.size() - 2) + std::to_string(port) + " ");
  };
  put("m=video 0 ", videoPort);
  put("m=audio 0 ", audioPort);
  return sdp;
}

size_t countStream(const std::string& crc, int index);

// Receives with ffmpeg, decoding to framecrc; returns (stderr at level error, decoded lines).
// One decoder thread: frame threads hold back up to a frame per core, which a live input that
// is stopped by a signal never hands out. Every framecrc line is flushed so that the wait below
// sees the decoder's progress.
std::pair<std::string, std::string> receive(const TempDir& d, const std::string& sdp, std::vector<Track*> tracks,
                                            size_t wantVideo, size_t wantAudio) {
  { std::ofstream(d.p / "s.sdp") << sdp; }
  // ffmpeg by default doesn't let an input opened from a file go on to udp and rtp, hence the
  // whitelist.
  pid_t pid = spawn({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-reorder_queue_size",
                     "0", "-threads", "1", "-i", (d.p / "s.sdp").string(), "-flush_packets", "1", "-f", "framecrc", "-"},
                    d.p / "crc.txt", d.p / "err.txt");
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  // Sending before ffmpeg listens loses the first picture; a loaded machine may take a while.
  bool bound = false;
  // Waits up to 60 s (3000 times 20 ms) until the ports of all tracks show up as bound.
  for (int i = 0; i < 3000 && !bound; ++i) {
    bound = true;
    for (auto* t : tracks) bound = bound && udpBound(t->port);
    if (!bound) std::this_thread::sleep_for(20ms);
  }
  // The check isn't fatal: the function must go on to stop and reap the child.
  EXPECT_TRUE(bound) << "ffmpeg did not open its ports";
  sendAll(tracks);
  // Until the decoder has handed out what the test asks for (or clearly will not).
  for (int i = 0; i < 600; ++i) {
    const std::string crc = slurp(d.p / "crc.txt");
    // Index 0 is counted as video and 1 as audio. The wait gives up after 30 s and leaves the
    // verdict to the caller's own counts.
    if (countStream(crc, 0) >= wantVideo && countStream(crc, 1) >= wantAudio) break;
    std::this_thread::sleep_for(50ms);
  }
  // ffmpeg looks at the signal between packets; when it already waits for input, only once
  // that read gives up (10 s without packets). A second signal would cut the output short.
  kill(pid, SIGINT);
  int st = 0;
  bool reaped = false;
  for (int i = 0; i < 1200 && !reaped; ++i) {
    // With WNOHANG the call returns 0 while the child still runs, so the loop can give up after 60
    // s.
    reaped = waitpid(pid, &st, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(50ms);
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    // The blocking wait leaves no zombie, and the files have their final content before they are
    // read below.
    waitpid(pid, &st, 0);
  }
  EXPECT_TRUE(reaped) << "ffmpeg did not stop on SIGINT";
  return {slurp(d.p / "err.txt"), slurp(d.p / "crc.txt")};
}

size_t countStream(const std::string& crc, int index) {
  std::istringstream in(crc);
  std::string line;
  size_t n = 0;
  // A framecrc line starts with the stream index and a comma. The comma keeps index 1 from
  // matching 10, and header lines, which start with '#', are not counted.
  const std::string prefix = std::to_string(index) + ",";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) ++n;
  return n;
}

class FfmpegInterop : public ::testing::Test {
 protected:
  TempDir dir;
  // Encodes one clip and returns its path, even when ffmpeg failed; that failure is recorded with
  // its error text. A fatal gtest check can't be used here, as it needs a function returning void.
  fs::path make(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back((dir.p / name).string());
    EXPECT_EQ(run(a, dir.p), 0) << slurp(dir.p / "run.err");
    return dir.p / name;
  }
};

TEST_F(FfmpegInterop, VideoAndAudioPackedByUsAreDecoded) {
  struct Case {
    const char* name;
    bool hevc;
    base::AvPacketPt audioPt;
  } cases[] = {{"h264+aac", false, 97}, {"h265+pcma", true, 8}, {"h264+pcmu", false, 0}};
  // 1.6 s at 25 pictures a second make 40 pictures, with a key frame every 20. "-bf 0" keeps
  // decoding and display order the same, which accessUnits relies on for its timestamps.
  auto h264 = make("v.h264", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "1.6", "-c:v", "libx264",
                              "-preset", "ultrafast", "-bf", "0", "-g", "20", "-bsf:v", "h264_mp4toannexb", "-f", "h264"});
  auto h265 = make("v.hevc", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "1.6", "-c:v", "libx265",
                              "-preset", "ultrafast", "-x265-params", "bframes=0:keyint=20:log-level=error", "-f", "hevc"});
  auto aac = make("a.aac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1.6", "-c:a", "aac",
                            "-ac", "2", "-f", "adts"});
  auto alaw = make("a.alaw", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1.6", "-f", "alaw"});
  auto mulaw = make("a.mulaw", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1.6", "-f", "mulaw"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track v, a;
    v.frames = accessUnits(bytes(c.hevc ? h265 : h264), c.hevc, 40);
    ASSERT_GE(v.frames.size(), 30u);
    std::vector<uint8_t> asc;
    int rate = 8000;
    if (c.audioPt == 97) {
      rate = 44100;
      a.frames = adtsFrames(bytes(aac), rate, &asc);
      a.packer = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadAac>(), rate, 0x2222);
    } else {
      a.frames = pcmFrames(bytes(c.audioPt == 8 ? alaw : mulaw), c.audioPt);
      a.packer = rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadPcm>(), rate, 0x2222);
    }
    ASSERT_GE(a.frames.size(), 30u);
    auto annexb = [](rtprtcp::RtpPackerPayloadAvcHevcOption& o) { o.Typ = rtprtcp::AvcHevcTypeAnnexb; };
    v.packer = rtprtcp::NewRtpPacker(c.hevc ? rtprtcp::NewRtpPackerPayloadHevc({annexb})
                                            : rtprtcp::NewRtpPackerPayloadAvc({annexb}),
                                     90000, 0x1111);

    // Parameter sets for the description, from the first access unit.
    std::vector<uint8_t> vps, sps, pps;
    auto [nals, err] = avc::SplitNaluAnnexb(v.frames[0].Payload.span());
    size_t singles = 0, fus = 0;
    for (auto n : nals) {
      int t = c.hevc ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
      if (c.hevc ? t == 32 : false) vps.assign(n.begin(), n.end());
      if (c.hevc ? t == 33 : t == 7) sps.assign(n.begin(), n.end());
      if (c.hevc ? t == 34 : t == 8) pps.assign(n.begin(), n.end());
    }
    // A separate packer shows that this media yields both whole NAL units and fragments, so the
    // run covers both. It leaves the sequence numbers of v.packer untouched. Types 28 (H.264) and
    // 49 (H.265) are the fragmentation units of the RTP payload formats.
    for (const auto& f : v.frames) {
      rtprtcp::RtpPackerPayloadAvcHevc probe(c.hevc ? 98 : 96, {rtprtcp::AvcHevcTypeAnnexb});
      for (const auto& p : probe.Pack(f.Payload.span(), 1280)) {
        const int t = c.hevc ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
        ++(t == (c.hevc ? 49 : 28) ? fus : singles);
      }
    }
    EXPECT_GT(singles, 0u);
    EXPECT_GT(fus, 0u);

    auto ctx = sdp::Pack(c.audioPt, rate, asc, c.hevc ? 98 : 96, vps, sps, pps);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    v.port = freeRtpPorts();
    ASSERT_NE(v.port, 0);
    a.port = v.port + 2;
    auto text = withPorts(std::string(ctx->RawSdp.begin(), ctx->RawSdp.end()), v.port, a.port);
    // Less than everything is asked for, since a decoder stopped by a signal may keep its last
    // frames: 40 pictures need 32 lines, and 80 PCM frames need 40.
    const size_t wantVideo = v.frames.size() * 8 / 10, wantAudio = a.frames.size() * 5 / 10;
    auto [errText, crc] = receive(dir, text, {&v, &a}, wantVideo, wantAudio);
    // At level error an empty text means that neither ffmpeg's RTP input nor its decoders
    // complained.
    EXPECT_EQ(errText, "") << text;
    EXPECT_GE(countStream(crc, 0), wantVideo) << crc.substr(0, 400);
    EXPECT_GE(countStream(crc, 1), wantAudio);
  }
}

TEST_F(FfmpegInterop, DescriptionsWrittenByFfmpegAreParsed) {
  // A video value of 0 marks an audio case. The audio value can't serve as such a mark, because 0
  // is PCMU's own payload type; in video cases it isn't read.
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> codec;
    base::AvPacketPt video, audio;
  } cases[] = {
      {"h264", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"}, {"-c:v", "libx264", "-preset", "ultrafast", "-flags", "+global_header"}, 96, 0},
      {"h265",
       {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"},
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-flags", "+global_header"},
       98,
       0},
      {"aac", {"-f", "lavfi", "-i", "sine=sample_rate=44100"}, {"-c:a", "aac"}, 0, 97},
      {"pcma", {"-f", "lavfi", "-i", "sine=sample_rate=8000"}, {"-c:a", "pcm_alaw"}, 0, 8},
      {"pcmu", {"-f", "lavfi", "-i", "sine=sample_rate=8000"}, {"-c:a", "pcm_mulaw"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    a.insert(a.end(), c.in.begin(), c.in.end());
    a.insert(a.end(), {"-t", "0.2"});
    a.insert(a.end(), c.codec.begin(), c.codec.end());
    const auto sdpFile = (dir.p / (std::string(c.name) + ".sdp")).string();
    // Nobody has to listen on the port: the test needs just the description file, and the packets
    // may go nowhere.
    a.insert(a.end(), {"-sdp_file", sdpFile, "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(freeUdpPort())});
    ASSERT_EQ(run(a, dir.p), 0) << slurp(dir.p / "run.err");
    auto text = slurp(sdpFile);
    auto ctx = sdp::ParseSdp2LogicContext(std::string_view(text));
    ASSERT_TRUE(ctx) << text;
    if (c.video) {
      EXPECT_TRUE(ctx->HasVideo());
      EXPECT_EQ(ctx->GetVideoPayloadTypeBase(), c.video) << text;
      EXPECT_EQ(ctx->VideoClockRate, 90000);
      EXPECT_TRUE(ctx->IsVideoUnpackable());
      // The parameter sets are in the description because the video cases encode with
      // global_header, which puts them in the stream's setup data.
      EXPECT_FALSE(ctx->Sps.empty()) << text;
      EXPECT_FALSE(ctx->Pps.empty()) << text;
      if (c.video == 98) EXPECT_FALSE(ctx->Vps.empty()) << text;
      // ffmpeg numbers its single dynamic stream 96 for H.265 too, so the number in the text and
      // the codec's own 98 checked above are kept apart.
      EXPECT_TRUE(ctx->IsVideoPayloadTypeOrigin(96));
    } else {
      EXPECT_TRUE(ctx->HasAudio());
      EXPECT_EQ(ctx->GetAudioPayloadTypeBase(), c.audio) << text;
      EXPECT_TRUE(ctx->IsAudioUnpackable()) << text;
      EXPECT_EQ(ctx->AudioClockRate, c.audio == 97 ? 44100 : 8000) << text;
      // Object type, frequency index and channel count take 5 + 4 + 4 bits, so a usable config has
      // at least two bytes.
      if (c.audio == 97) EXPECT_GE(ctx->Asc.size(), 2u);
    }
  }
}

}  // namespace
