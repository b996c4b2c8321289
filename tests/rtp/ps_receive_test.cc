// A camera-like sender (tests/rtp/ps_rtp_sender) sends program streams over UDP, TCP passive and
// TCP active with loss and reordering into a PubSession; the H.264 that comes out must decode
// with ffmpeg with the frame count the losses allow, and the kept IDR picture must decode.
// The elementary streams are made by ffmpeg; they are muxed into PS the way GB28181 cameras
// write it (one pack per frame; G.711 as stream type 0x90), and with AAC also by GStreamer's
// mpegpsmux (sent over TCP only: its packs do not follow frames, so a lost packet costs more
// than its frame).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/rtp/ps_rtp_packetizer.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kSourceFrames = 200;  // 8 s at 25 fps, about 4 Mbit/s

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != 0) out = "exit " + std::to_string(rc) + ": " + out;
  return out;
}

std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Access units of an Annex-B stream written with access-unit delimiters.
std::vector<std::vector<uint8_t>> splitAtAud(const std::vector<uint8_t>& es) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 5 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) at.push_back(i);
  std::vector<std::vector<uint8_t>> aus;
  for (size_t k = 0; k < at.size(); ++k)
    aus.emplace_back(es.begin() + at[k], k + 1 < at.size() ? es.begin() + at[k + 1] : es.end());
  return aus;
}
bool hasIdr(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

// Cameras write every NAL unit with a four-byte start code; x264 uses three bytes for slices.
std::vector<uint8_t> fourByteStartCodes(const std::vector<uint8_t>& es) {
  std::vector<uint8_t> out;
  out.reserve(es.size() + es.size() / 100);
  for (size_t i = 0; i < es.size(); ++i) {
    if (i + 3 <= es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (i == 0 || es[i - 1] != 0)) out.push_back(0);
    out.push_back(es[i]);
  }
  return out;
}

// The most video frames (PES packets with a PTS) that one pack carries: a lost packet costs
// its whole pack.
int maxFramesPerUnit(const std::vector<uint8_t>& ps) {
  int most = 0;
  for (auto u : rtptest::PsUnits(ps)) {
    int n = 0;
    for (size_t i = 0; i + 8 < u.size(); ++i)
      if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && u[i + 3] == 0xE0 && (u[i + 7] & 0x80)) ++n;
    most = std::max(most, n);
  }
  return most;
}

struct Media {
  fs::path dir, aacPs, aacCamPs, g711Ps;
};

// ADTS frames one by one (the 13-bit frame length of each header).
std::vector<std::vector<uint8_t>> adtsFrames(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 7 <= b.size();) {
    size_t len = (size_t(b[i + 3] & 0x03) << 11) | (size_t(b[i + 4]) << 3) | (b[i + 5] >> 5);
    if (b[i] != 0xFF || len < 7 || i + len > b.size()) break;
    out.emplace_back(b.begin() + i, b.begin() + i + len);
    i += len;
  }
  return out;
}

// Camera form: video access units and audio frames interleaved by time, one pack each.
std::vector<uint8_t> cameraPs(const std::vector<std::vector<uint8_t>>& aus, const std::vector<std::vector<uint8_t>>& audio,
                              uint64_t audioTicks, uint8_t audioType) {
  std::vector<mpegps::testing::EsFrame> frames;
  size_t a = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    uint64_t t = 90000 + 3600 * i;
    for (; a < audio.size() && 90000 + audioTicks * a <= t; ++a)
      frames.push_back({0xC0, 90000 + audioTicks * a, 90000 + audioTicks * a, audio[a], false});
    frames.push_back({0xE0, t, t, aus[i], hasIdr(aus[i])});
  }
  mpegps::testing::PsWriterOptions o;
  o.audioType = audioType;
  return mpegps::testing::WritePs(frames, o);
}

Media& media() {
  static Media m = [] {
    Media m;
    m.dir = fs::temp_directory_path() / ("ps_receive_test_" + std::to_string(getpid()));
    static struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{m.dir};
    fs::create_directories(m.dir);
    auto d = m.dir.string();
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 8 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p "
        "-b:v 4M -maxrate 4M -bufsize 1M -x264-params aud=1 -f h264 " + d + "/v3.h264");
    writeFile(m.dir / "v.h264", fourByteStartCodes(readFile(m.dir / "v3.h264")));
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 -c:a aac -f adts " + d + "/a.aac");
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 8 -c:a pcm_alaw -f alaw " + d + "/a.alaw");
    m.aacPs = m.dir / "aac.ps";
    run("gst-launch-1.0 -q filesrc location=" + d + "/v.h264 ! h264parse ! mux. filesrc location=" + d +
        "/a.aac ! aacparse ! mux. mpegpsmux name=mux ! filesink location=" + m.aacPs.string());
    auto aus = splitAtAud(readFile(m.dir / "v.h264"));
    auto alaw = readFile(m.dir / "a.alaw");
    std::vector<std::vector<uint8_t>> g711;  // 40 ms each
    for (size_t k = 0; k < alaw.size(); k += 320)
      g711.emplace_back(alaw.begin() + k, alaw.begin() + std::min(alaw.size(), k + 320));
    m.g711Ps = m.dir / "g711.ps";
    writeFile(m.g711Ps, cameraPs(aus, g711, 3600, 0x90));
    m.aacCamPs = m.dir / "aac_cam.ps";
    writeFile(m.aacCamPs, cameraPs(aus, adtsFrames(readFile(m.dir / "a.aac")), 1024 * 90000 / 44100, 0x0F));
    return m;
  }();
  return m;
}

std::string sender() { return PS_RTP_SENDER; }

// One event loop for the sessions.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ioc_)), th_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    ioc_.stop();
    th_.join();
  }
  asio::any_io_executor ex() { return ioc_.get_executor(); }
  template <class A>
  std::future<mediaserver::Error> spawn(A a) {
    auto p = std::make_shared<std::promise<mediaserver::Error>>();
    auto f = p->get_future();
    asio::co_spawn(ioc_, std::move(a), [p](std::exception_ptr e, mediaserver::Error err) {
      if (e) err = mediaserver::Error::New("exception");
      p->set_value(err);
    });
    return f;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread th_;
};

// What came out of one session.
struct Sink {
  std::mutex mu;
  std::vector<uint8_t> annexB;
  int video = 0, pictures = 0, aac = 0, g711 = 0;
  std::vector<uint8_t> snapshot;

  void attach(mediaserver::PubSession& s) {
    s.WithOnAvPacket([this](base::AvPacket p) {
      std::lock_guard lk(mu);
      if (p.PayloadType == base::AvPacketPtAvc) {
        ++video;
        auto b = p.Payload.ToVector();
        const size_t sc = b.size() > 4 && b[2] == 1 ? 3 : 4;
        if (b.size() > sc && ((b[sc] & 0x1F) == 1 || (b[sc] & 0x1F) == 5)) ++pictures;
        annexB.insert(annexB.end(), b.begin(), b.end());
      } else if (p.PayloadType == base::AvPacketPtAac) {
        ++aac;
      } else if (p.PayloadType == base::AvPacketPtG711A) {
        ++g711;
      }
    });
    s.WithSnapshotSink([this](const std::string&, base::SharedBytes b) {
      std::lock_guard lk(mu);
      snapshot = b.ToVector();
    });
  }
};

// Waits until the session has taken no packet for a while.
void waitQuiet(mediaserver::PubSession& s) {
  uint64_t last = ~0ull;
  for (int i = 0; i < 100 && s.FedPackets() != last; ++i) {
    last = s.FedPackets();
    std::this_thread::sleep_for(300ms);
  }
}

int ffprobeFrames(const fs::path& h264) {
  auto out = run("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames "
                 "-of csv=p=0 " + h264.string());
  auto comma = out.find(',');
  if (out.rfind("h264", 0) != 0 || comma == std::string::npos) return -1;
  return std::atoi(out.c_str() + comma + 1);
}

enum class Src { GstAac, CameraAac, CameraG711 };
struct Case {
  const char* name;
  const char* network;
  Src src;
};

class PsReceive : public ::testing::TestWithParam<Case> {};

TEST_P(PsReceive, LossyReorderedStreamDecodes) {
  const Case c = GetParam();
  auto& m = media();
  const bool g711 = c.src == Src::CameraG711;
  const fs::path ps = g711 ? m.g711Ps : c.src == Src::CameraAac ? m.aacCamPs : m.aacPs;
  ASSERT_GT(fs::file_size(ps), 1500000u);
  // UDP loses and reorders all through the stream; TCP keeps order.
  const std::string net = c.network;
  const bool udp = net == "UDP" || net == "udp";
  const std::string senderArgs =
      " --file " + ps.string() + (udp ? " --realtime --loss 100 --reorder 40" : " --speed 4");

  Loop loop;
  auto s = mediaserver::NewPubSession("ps_" + std::string(c.name), loop.ex());
  Sink sink;
  sink.attach(*s);
  std::string sent;
  std::future<mediaserver::Error> done;
  if (net == "TCPA") {
    // The device listens; our side dials it.
    FILE* f = popen((sender() + senderArgs + " --listen --port 0").c_str(), "r");
    ASSERT_NE(f, nullptr);
    int port = 0;
    ASSERT_EQ(std::fscanf(f, "listening %d", &port), 1);
    auto [lp, lerr] = s->Listen(0, "tcpa");
    ASSERT_FALSE(lerr) << lerr.Text();
    auto dial = loop.spawn(s->RunLoopTcpActive("127.0.0.1:" + std::to_string(port)));
    auto derr = dial.get();
    ASSERT_FALSE(derr) << derr.Text();
    done = loop.spawn(s->RunLoopTCP());
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) sent += buf;
    EXPECT_EQ(pclose(f), 0);
    EXPECT_FALSE(done.get());  // the device closing ends the loop quietly
  } else {
    auto [port, err] = s->Listen(0, c.network);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_GE(port, mediaserver::kPortMin);
    ASSERT_LE(port, mediaserver::kPortMax);
    done = loop.spawn(s->RunLoop());
    sent = run(sender() + senderArgs + (udp ? "" : " --tcp") + " --port " + std::to_string(port));
  }
  ASSERT_NE(sent.find("sent "), std::string::npos) << sent;
  waitQuiet(*s);
  s->Dispose();
  if (done.valid()) done.wait();

  const int lost = std::atoi(sent.c_str() + sent.find("lost ") + 5);
  // Datagrams the kernel dropped on a busy machine count as losses too.
  const int sentPackets = std::atoi(sent.c_str() + sent.find("sent ") + 5);
  const int dropped = std::max(0, sentPackets - static_cast<int>(s->FedPackets()));
  const fs::path out = m.dir / (std::string(c.name) + ".h264");
  {
    std::lock_guard lk(sink.mu);
    writeFile(out, sink.annexB);
    EXPECT_GT(g711 ? sink.g711 : sink.aac, 50) << "audio frames";
    ASSERT_FALSE(sink.snapshot.empty());
    writeFile(m.dir / (std::string(c.name) + "_idr.h264"), sink.snapshot);
  }
  // Each lost packet costs at most the unit it belonged to; the last picture waits for a
  // successor that never comes.
  const int frames = ffprobeFrames(out);
  int pictures = 0;
  {
    std::lock_guard lk(sink.mu);
    pictures = sink.pictures;
  }
  const int perUnit = std::max(1, maxFramesPerUnit(readFile(ps)));
  std::printf("%s: %d decoded of %d pictures (source %d), %d lost packets, audio %d/%d, %llu packets fed\n", c.name,
              frames, pictures, kSourceFrames, lost, sink.aac, sink.g711, static_cast<unsigned long long>(s->FedPackets()));
  EXPECT_LE(pictures, kSourceFrames);
  EXPECT_GE(pictures, kSourceFrames - (lost + dropped) * perUnit - 2)
      << "lost packets " << lost << ", dropped " << dropped << ", frames per pack " << perUnit;
  // The decoder may also drop a picture whose reference was lost.
  EXPECT_LE(frames, pictures);
  EXPECT_GE(frames, pictures - 2 * (lost + dropped) - 2);
  if (lost == 0) {
    EXPECT_EQ(run("ffmpeg -v error -f h264 -i " + out.string() + " -f null -"), "");
  }
  const auto png = m.dir / (std::string(c.name) + "_idr.png");
  EXPECT_EQ(run("ffmpeg -v error -y -f h264 -i " + (m.dir / (std::string(c.name) + "_idr.h264")).string() +
                " -frames:v 1 " + png.string()),
            "");
  EXPECT_TRUE(fs::exists(png));
}

INSTANTIATE_TEST_SUITE_P(Networks, PsReceive,
                         ::testing::Values(Case{"udp_aac", "UDP", Src::CameraAac}, Case{"udp_g711", "udp", Src::CameraG711},
                                           Case{"tcp_aac_mpegpsmux", "TCP", Src::GstAac}, Case{"tcp_g711", "tcp", Src::CameraG711},
                                           Case{"tcpa_aac_mpegpsmux", "TCPA", Src::GstAac},
                                           Case{"tcpa_g711", "TCPA", Src::CameraG711}),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagrams from a second source address never reach the stream.
TEST(PsReceivePeer, OtherSourceAddressIsDropped) {
  auto& m = media();
  Loop loop;
  auto s = mediaserver::NewPubSession("ps_peer", loop.ex());
  Sink sink;
  sink.attach(*s);
  auto [port, err] = s->Listen(0, "udp");
  ASSERT_FALSE(err) << err.Text();
  auto done = loop.spawn(s->RunLoop());
  const std::string p = " --port " + std::to_string(port);
  auto first = std::async(std::launch::async, [&] { return run(sender() + " --file " + m.aacPs.string() + " --speed 2" + p); });
  for (int i = 0; i < 1000 && s->FedPackets() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(s->FedPackets(), 0u);
  // Paced like a camera, so that the two together stay within what the socket buffers.
  auto intruder = run(sender() + " --bind 127.0.0.2 --speed 2 --file " + m.g711Ps.string() + p);
  ASSERT_NE(intruder.find("sent "), std::string::npos) << intruder;
  const std::string sent = first.get();
  ASSERT_NE(sent.find("sent "), std::string::npos) << sent;
  waitQuiet(*s);
  s->Dispose();
  done.wait();
  EXPECT_GT(s->ForeignPackets(), 100u);
  // Datagrams the kernel dropped on a busy machine cost the frames they carried.
  const int dropped = std::max(0, std::atoi(sent.c_str() + sent.find("sent ") + 5) - static_cast<int>(s->FedPackets()));
  const int perUnit = std::max(1, maxFramesPerUnit(readFile(m.aacPs)));
  std::lock_guard lk(sink.mu);
  EXPECT_EQ(sink.g711, 0);
  EXPECT_GT(sink.aac, 50);
  EXPECT_GE(sink.video, kSourceFrames - 2 - dropped * perUnit) << "dropped " << dropped;
}

int connectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
bool sendFramed(int fd, const rtptest::PsRtpPacket& p) {
  auto f = rtptest::FrameTcp(p.raw);
  return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}
// True when the peer closed the connection within the wait.
bool closedByPeer(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

// A second TCP-passive connection does not take over from a working first one; once the
// first has gone, a new one is taken.
TEST(PsReceivePeer, SecondTcpConnectionDoesNotReplaceWorkingFirst) {
  auto& m = media();
  auto pkts = rtptest::PacketizePs(readFile(m.aacPs), {});
  ASSERT_GT(pkts.size(), 60u);
  Loop loop;
  auto s = mediaserver::NewPubSession("ps_tcp2", loop.ex());
  Sink sink;
  sink.attach(*s);
  auto [port, err] = s->Listen(0, "TCP");
  ASSERT_FALSE(err) << err.Text();
  auto done = loop.spawn(s->RunLoop());

  int first = connectTcp(port);
  ASSERT_GE(first, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendFramed(first, pkts[i]));
  for (int i = 0; i < 200 && s->FedPackets() < 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s->FedPackets(), 20u);

  int second = connectTcp(port);
  ASSERT_GE(second, 0);
  (void)sendFramed(second, pkts[20]);
  EXPECT_TRUE(closedByPeer(second));
  close(second);
  for (int i = 20; i < 40; ++i) ASSERT_TRUE(sendFramed(first, pkts[i]));
  for (int i = 0; i < 200 && s->FedPackets() < 40; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->FedPackets(), 40u);

  close(first);
  std::this_thread::sleep_for(100ms);
  int third = connectTcp(port);
  ASSERT_GE(third, 0);
  for (int i = 40; i < 60; ++i) ASSERT_TRUE(sendFramed(third, pkts[i]));
  for (int i = 0; i < 200 && s->FedPackets() < 60; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->FedPackets(), 60u);
  close(third);
  s->Dispose();
  done.wait();
}

}  // namespace
