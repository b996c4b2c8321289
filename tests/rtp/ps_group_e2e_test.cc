// A camera-like PS-over-RTP stream becomes the input of a stream group of a running manager
// and plays as HTTP-FLV: ffprobe sees the codecs and ffmpeg decodes it, over UDP (with loss
// and reordering) and over TCP passive. The same stream also reads from every segmented and
// HTTP output: live HLS with TS and fMP4 segments, DASH, HTTP-TS and HTTP-fMP4.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process, its output (stdout and stderr) into a file when one is given; the test
// ends it at the latest when the object goes.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv, const fs::path& out = {}) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() { Stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status (-1: did not start or did not exit normally).
  int Wait() {
    int st = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_ = -1;
};

std::vector<uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Start offsets of the NAL units of the given type (Annex-B, any start-code length).
std::vector<size_t> nalStarts(const std::vector<uint8_t>& es, uint8_t type) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == type) at.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  return at;
}

// The camera form: ffmpeg's H.264 (cut at its access-unit delimiters) and AAC, one pack per
// frame, interleaved by time, AAC as stream type 0x0F.
fs::path makeCameraPs(const fs::path& dir, int seconds, int gop = 25, const std::string& bitrate = "1M") {
  const auto d = dir.string(), t = std::to_string(seconds);
  Proc({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", t, "-c:v", "libx264",
        "-g", std::to_string(gop), "-bf", "0", "-pix_fmt", "yuv420p", "-b:v", bitrate, "-x264-params", "aud=1", "-f", "h264",
        d + "/v.h264"})
      .Wait();
  Proc({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", t, "-c:a", "aac",
        "-f", "adts", d + "/a.aac"})
      .Wait();
  const auto v = readFile(dir / "v.h264");
  const auto a = readFile(dir / "a.aac");
  const auto aud = nalStarts(v, 9);
  const size_t idr = nalStarts(v, 5).empty() ? 0 : 1;
  std::vector<mpegps::testing::EsFrame> frames;
  constexpr uint64_t kAudioTicks = 1024 * 90000 / 44100;
  size_t ai = 0, pos = 0;
  for (size_t k = 0; k < aud.size(); ++k) {
    const uint64_t pts = 90000 + 3600 * k;
    for (; pos + 7 <= a.size() && 90000 + kAudioTicks * ai <= pts; ++ai) {
      const size_t len = (size_t(a[pos + 3] & 0x03) << 11) | (size_t(a[pos + 4]) << 3) | (a[pos + 5] >> 5);
      if (len < 7 || pos + len > a.size()) break;
      const uint64_t at = 90000 + kAudioTicks * ai;
      frames.push_back({0xC0, at, at, {a.begin() + pos, a.begin() + pos + len}, false});
      pos += len;
    }
    std::vector<uint8_t> au(v.begin() + aud[k], k + 1 < aud.size() ? v.begin() + aud[k + 1] : v.end());
    const bool key = idr && !nalStarts(au, 5).empty();
    frames.push_back({0xE0, pts, pts, std::move(au), key});
  }
  mpegps::testing::PsWriterOptions o;
  o.audioType = 0x0F;
  const auto ps = mpegps::testing::WritePs(frames, o);
  const fs::path out = dir / "cam.ps";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
  return out;
}

std::shared_ptr<logic::Config> flvOnlyConfig() {
  auto cfg = std::make_shared<logic::Config>();
  std::ifstream in(std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = logic::DecodeVazToml(*cfg, ss.str(), [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  cfg->LogConfig = logic::DefaultLogOption();
  cfg->LogConfig.Level = vorniklog::LevelWarn;
  cfg->RtmpConfig.Enable = true;
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpsListenAddr = "";
  cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
  cfg->HttpflvConfig.CommonHttpServerConfig.Enable = true;
  cfg->HttpflvConfig.CommonHttpServerConfig.EnableHttps = false;
  cfg->HlsConfig.CommonHttpServerConfig.Enable = false;
  cfg->HttptsConfig.CommonHttpServerConfig.Enable = false;
  cfg->HttpFmp4Config.CommonHttpServerConfig.Enable = false;
  cfg->HttpApiConfig.CommonHttpServerConfig.Enable = false;
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  return cfg;
}

// A scratch folder of the test, removed with everything in it when the test ends.
struct TempDir {
  explicit TempDir(const std::string& name) : path(fs::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A manager running its loop on a task of its own; disposed and waited for at the end.
struct RunningManager {
  explicit RunningManager(std::shared_ptr<logic::Config> cfg)
      : mgr(logic::NewServerManager({[&](logic::Option& o) { o.Config = cfg; }})),
        loop(std::async(std::launch::async, [m = mgr] { return m->RunLoop(); })) {}
  ~RunningManager() {
    mgr->Dispose();
    if (loop.valid()) loop.wait();
  }
  // The bound HTTP address, empty when the manager did not come up.
  std::string Http() { return mgr->WaitRunning(20000) ? mgr->GetBoundAddrs().Http : std::string(); }
  std::shared_ptr<logic::ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
};

// The control API's road: the manager makes the group and its PS receiver on a UDP or TCP port.
int startReceiver(logic::ServerManager& mgr, const std::string& name, const char* network = "UDP") {
  base::ApiCtrlStartRtpPubReq req;
  req.StreamName = name;
  req.Port = 0;
  req.Network = network;
  const auto resp = mgr.CtrlStartRtpPub(req);
  EXPECT_EQ(resp.ApiRespBasic.ErrorCode, 0) << resp.ApiRespBasic.Desp;
  return resp.Data.Port;
}

// The player URL: the HTTP-FLV URL pattern with the stream name put in.
std::string flvUrl(const logic::Config& cfg, const std::string& http, const std::string& name) {
  std::string path = cfg.HttpflvConfig.CommonHttpServerConfig.UrlPattern;
  path.replace(path.find(":streamName"), std::string(":streamName").size(), name + ".flv");
  return "http://" + http + path;
}

struct Case {
  const char* name;
  const char* network;
  const char* senderArgs;
};

class PsGroupE2e : public ::testing::TestWithParam<Case> {};

TEST_P(PsGroupE2e, PlaysAsHttpFlv) {
  const Case c = GetParam();
  const TempDir tmp("ps_group_e2e_" + std::string(c.name));
  const fs::path& dir = tmp.path;
  // Long enough that the players finish while the camera still sends.
  const fs::path ps = makeCameraPs(dir, 30);
  ASSERT_GT(fs::file_size(ps), 1000000u);

  auto cfg = flvOnlyConfig();
  RunningManager run(cfg);
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  const auto& mgr = run.mgr;

  const std::string name = std::string("cam_") + c.name;
  auto [group, created] = mgr->GetOrCreateGroup("live", name);
  ASSERT_TRUE(group);
  base::ApiCtrlStartRtpPubReq req;
  req.StreamName = name;
  req.Port = 0;
  req.Network = c.network;
  const auto resp = group->StartRtpPub(req);
  ASSERT_EQ(resp.ApiRespBasic.ErrorCode, 0) << resp.ApiRespBasic.Desp;
  ASSERT_GT(resp.Data.Port, 0);

  std::vector<std::string> argv{PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(resp.Data.Port)};
  std::istringstream extra(c.senderArgs);
  for (std::string w; extra >> w;) argv.push_back(w);
  Proc sender(argv);
  ASSERT_TRUE(sender.Running());

  const std::string url = flvUrl(*cfg, http, name);

  const fs::path probeOut = dir / "probe.txt", playOut = dir / "play.txt";
  const int probeRc = Proc({"timeout", "60", "ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_streams", url}, probeOut).Wait();
  const auto probe = readFile(probeOut);
  const std::string shown(probe.begin(), probe.end());
  EXPECT_EQ(probeRc, 0) << shown;
  EXPECT_NE(shown.find("codec_name=h264"), std::string::npos) << shown;
  EXPECT_NE(shown.find("codec_name=aac"), std::string::npos) << shown;
  // Decode errors from the lost packets are printed, but the player must run to the end.
  const int playRc =
      Proc({"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "20000000", "-i", url, "-t", "3", "-f", "null", "-"},
           playOut)
          .Wait();
  const auto played = readFile(playOut);
  EXPECT_EQ(playRc, 0) << std::string(played.begin(), played.end());
  EXPECT_TRUE(sender.Running()) << "the camera stopped before the players were done";
  sender.Stop();
}

// Every output of the camera's stream reads with ffprobe (video and audio) and decodes for 10 s
// with ffmpeg without a single error.
TEST(PsGroupOutputs, EveryOutputReadsWithFfprobeAndFfmpeg) {
  const TempDir tmp("ps_group_outputs");
  const fs::path& dir = tmp.path;
  const fs::path ps = makeCameraPs(dir, 60);

  auto cfg = flvOnlyConfig();
  auto& hls = cfg->HlsConfig;
  hls.CommonHttpServerConfig.Enable = true;
  hls.CommonHttpServerConfig.UrlPattern = "/hls/*streamName";
  hls.Fmp4.Enable = true;
  hls.Fmp4.UrlPattern = "/hls/*streamName";
  hls.MuxerConfig.OutPath = (dir / "hls").string();
  hls.MuxerConfig.FragmentDurationMs = 1000;
  hls.MuxerConfig.FragmentNum = 6;
  hls.MuxerConfig.DeleteThreshold = 6;
  hls.MuxerConfig.CleanupMode = 1;
  auto& dash = cfg->DashConfig;
  dash.CommonHttpServerConfig.Enable = true;
  dash.CommonHttpServerConfig.UrlPattern = "/dash/*streamName";
  // ffmpeg's DASH reader follows a live timeline only while the window does not slide (after a
  // manifest refresh it takes a segment's place in the timeline for its number), so the window
  // here outlasts the read.
  dash.Config = {(dir / "dash").string(), 6, 1, 40};
  cfg->HttptsConfig.CommonHttpServerConfig.Enable = true;
  cfg->HttptsConfig.CommonHttpServerConfig.UrlPattern = "/live/:streamName";
  cfg->HttpFmp4Config.CommonHttpServerConfig.Enable = true;
  cfg->HttpFmp4Config.CommonHttpServerConfig.UrlPattern = "/live/:streamName";

  RunningManager run(cfg);
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());

  // Over TCP: a loaded machine may drop UDP datagrams, and any damage is a fault here.
  const int port = startReceiver(*run.mgr, "cam1", "TCP");
  ASSERT_GT(port, 0);
  Proc sender({PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(port), "--tcp", "--realtime"});
  ASSERT_TRUE(sender.Running());

  struct Output {
    const char* kind;
    const char* path;
  };
  const Output outputs[] = {{"dash", "/dash/live/cam1.mpd"},
                            {"hls-ts", "/hls/ts/cam1/ts-playlist.m3u8"},
                            {"hls-fmp4", "/hls/fmp4/cam1/fmp4-playlist.m3u8"},
                            {"http-ts", "/live/cam1.ts"},
                            {"http-fmp4", "/live/cam1.mp4"}};
  // All outputs are read side by side, so that the camera's minute covers them.
  std::vector<std::pair<const Output*, std::unique_ptr<Proc>>> plays;
  for (const auto& o : outputs) {
    const std::string url = "http://" + http + o.path;
    const fs::path probeOut = dir / (std::string(o.kind) + ".probe");
    std::string shown;
    // Segmented outputs appear once their first segments are written.
    for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(500ms)) {
      Proc({"timeout", "20", "ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_streams", url}, probeOut).Wait();
      const auto probe = readFile(probeOut);
      shown.assign(probe.begin(), probe.end());
      if (shown.find("codec_name=h264") != std::string::npos && shown.find("codec_name=aac") != std::string::npos) break;
    }
    EXPECT_NE(shown.find("codec_name=h264"), std::string::npos) << o.kind << ": " << shown;
    EXPECT_NE(shown.find("codec_name=aac"), std::string::npos) << o.kind << ": " << shown;
    std::vector<std::string> argv{"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "15000000"};
    if (std::string(o.kind) == "dash") {
      // ffmpeg's DASH reader must stay off the live edge: there it may fetch a segment that
      // appeared after its last manifest read, and its next manifest read puts it back on that
      // segment, which it then reads twice. So it starts five segments of each track behind
      // the edge (it starts at the oldest) and reads slower than the camera sends, which keeps
      // it behind also when a loaded machine delays the stream.
      const fs::path mpd = dir / "listed.mpd";
      auto listed = [&] {
        Proc({"curl", "-s", "--max-time", "5", "-o", mpd.string(), url}).Wait();
        const auto b = readFile(mpd);
        const std::string text(b.begin(), b.end());
        int n = 0;
        for (size_t at = text.find("<S "); at != std::string::npos; at = text.find("<S ", at + 1)) ++n;
        return n;
      };
      for (auto until = std::chrono::steady_clock::now() + 40s; listed() < 10 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(250ms);
      for (const char* a : {"-readrate", "0.8"}) argv.emplace_back(a);
    }
    for (const char* a : {"-i", url.c_str(), "-t", "10", "-f", "null", "-"}) argv.emplace_back(a);
    plays.emplace_back(&o, std::make_unique<Proc>(argv, dir / (std::string(o.kind) + ".play")));
  }
  for (auto& [o, p] : plays) {
    const int rc = p->Wait();
    const auto played = readFile(dir / (std::string(o->kind) + ".play"));
    EXPECT_EQ(rc, 0) << o->kind;
    EXPECT_TRUE(played.empty()) << o->kind << ": " << std::string(played.begin(), played.end()).substr(0, 800);
  }
  EXPECT_TRUE(sender.Running()) << "the camera stopped before the players were done";
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A camera over UDP with 1% of its packets lost and 2% reordered (seeded), key frames every
// 2 s at 2 Mbit/s: the picture keeps going at the camera's pace, and the frames ffmpeg finds
// damaged are at most the frames that lost a packet. x264 writes its slices with three-byte
// start codes; the key frame is kept for the snapshot route all the same.
TEST(PsGroupLossyUdp, PictureKeepsGoingAndOnlyHitFramesAreDamaged) {
  const TempDir tmp("ps_group_lossy");
  const fs::path& dir = tmp.path;
  const fs::path ps = makeCameraPs(dir, 24, 50, "2M");

  auto cfg = flvOnlyConfig();
  RunningManager run(cfg);
  const auto http = run.Http();
  ASSERT_FALSE(http.empty());
  const int port = startReceiver(*run.mgr, "cam_lossy");
  ASSERT_GT(port, 0);
  const fs::path sentOut = dir / "sent.txt";
  Proc sender({PS_RTP_SENDER, "--file", ps.string(), "--port", std::to_string(port), "--realtime", "--loss-rate",
               "0.01", "--reorder-rate", "0.02", "--seed", "7"},
              sentOut);
  ASSERT_TRUE(sender.Running());

  const std::string url = flvUrl(*cfg, http, "cam_lossy");
  constexpr int kReadSeconds = 15;
  const fs::path playOut = dir / "play.txt", progress = dir / "progress.txt";
  const int playRc = Proc({"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "20000000", "-i", url, "-t",
                           std::to_string(kReadSeconds), "-progress", progress.string(), "-f", "null", "-"},
                          playOut)
                         .Wait();
  const auto playedBytes = readFile(playOut);
  const std::string played(playedBytes.begin(), playedBytes.end());
  EXPECT_EQ(playRc, 0) << played.substr(0, 2000);
  EXPECT_TRUE(sender.Running()) << "the camera stopped before the player was done";
  const int senderRc = sender.Wait();
  EXPECT_EQ(senderRc, 0);
  const auto sentBytes = readFile(sentOut);
  const std::string sent(sentBytes.begin(), sentBytes.end());
  const auto at = sent.find("lost "), hitAt = sent.find("video frames hit ");
  ASSERT_NE(at, std::string::npos) << sent;
  ASSERT_NE(hitAt, std::string::npos) << sent;
  const int lost = std::atoi(sent.c_str() + at + 5);
  const int hit = std::atoi(sent.c_str() + hitAt + 17);

  const auto progBytes = readFile(progress);
  const std::string prog(progBytes.begin(), progBytes.end());
  const auto frameAt = prog.rfind("frame=");
  ASSERT_NE(frameAt, std::string::npos) << prog;
  const int frames = std::atoi(prog.c_str() + frameAt + 6);
  // The H.264 decoder reports the first broken macroblock of each damaged slice, and an access
  // unit that lost its whole picture.
  const int damaged = countOf(played, "error while decoding MB") + countOf(played, "no frame!");
  std::printf("lossy udp: %d frames decoded in %d s, %d damaged; camera lost %d packets in %d video frames (of 600)\n",
              frames, kReadSeconds, damaged, lost, hit);
  ASSERT_GT(lost, 10) << "the seed gave too few losses to show anything";
  // Lost frames come from the whole stream, the read covers part of it.
  EXPECT_GE(frames, kReadSeconds * 25 - hit - 5);
  EXPECT_LE(damaged, hit) << played.substr(0, 3000);

  auto [snap, storedAt, found] = base::DefaultSnapCache().GetAt("cam_lossy", 0);
  ASSERT_TRUE(found);
  const fs::path snapFile = dir / "snap.h264", png = dir / "snap.png";
  std::ofstream(snapFile, std::ios::binary).write(reinterpret_cast<const char*>(snap.data()), static_cast<std::streamsize>(snap.size()));
  EXPECT_EQ(Proc({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i", snapFile.string(), "-frames:v", "1", png.string()}).Wait(), 0);
  EXPECT_TRUE(fs::exists(png));
}

INSTANTIATE_TEST_SUITE_P(Networks, PsGroupE2e,
                         ::testing::Values(Case{"udp", "UDP", "--realtime --loss 100 --reorder 40"},
                                           Case{"tcp", "TCP", "--tcp --realtime"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
