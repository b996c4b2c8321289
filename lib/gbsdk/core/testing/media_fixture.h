// The media tests' world: a stream server of this process with its control API, HTTP-FLV and
// HLS on loopback ports; the library facade with its device server; a sipp camera (our
// scenarios in ../testdata) that registers, answers the catalog and INVITEs; our PS-over-RTP
// sender as its media. Test code only.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "lib/gbsdk/core/core.h"
#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"
#include "tests/support/ports.h"
#include "tests/support/child_process.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace gbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sip::testing::FreeMediaPort;
using sip::testing::FreePort;

inline const std::string kDevice = "34020000001320000001";
inline const std::string kChannel = "34020000001310000001";

template <class F>
bool Eventually(F f, std::chrono::seconds limit = 40s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}


// Runs a program to its end and gives its standard output (bounded wait).
inline std::string RunOutput(std::vector<std::string> argv, std::chrono::seconds limit = 90s) {
  auto c = testsupport::ChildProcess::Start(std::move(argv));
  if (!c) return {};
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = (*c)->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    out += *line + "\n";
  }
  return out;
}

inline std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<size_t> NalStarts(const std::vector<uint8_t>& es, uint8_t type) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == type)
      at.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  return at;
}

// A camera's program stream: H.264 with a key frame every 2 s and AAC at 44.1 kHz, one pack
// per frame, as the device would send it.
inline fs::path MakeCameraPs(const fs::path& dir, int seconds) {
  const auto d = dir.string(), t = std::to_string(seconds);
  RunOutput({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", t,
             "-c:v", "libx264", "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p", "-b:v", "800k", "-x264-params", "aud=1",
             "-f", "h264", d + "/v.h264"});
  RunOutput({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
             "-t", t, "-c:a", "aac", "-f", "adts", d + "/a.aac"});
  const auto v = ReadBytes(dir / "v.h264");
  const auto a = ReadBytes(dir / "a.aac");
  const auto aud = NalStarts(v, 9);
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
    const bool key = !NalStarts(au, 5).empty();
    frames.push_back({0xE0, pts, pts, std::move(au), key});
  }
  mpegps::testing::PsWriterOptions o;
  o.audioType = 0x0F;
  const auto ps = mpegps::testing::WritePs(frames, o);
  const fs::path out = dir / "cam.ps";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
  return out;
}

struct TempDir {
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "_" + std::to_string(getpid()) + "_" + std::to_string(rand()))) {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The stream server: control API, HTTP-FLV and HLS on one loopback port.
inline std::shared_ptr<logic::Config> StreamServerConfig(const fs::path& dir) {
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
  cfg->HttpflvConfig.CommonHttpServerConfig.EnableHttps = false;
  auto& hls = cfg->HlsConfig;
  hls.CommonHttpServerConfig.Enable = true;
  hls.MuxerConfig.OutPath = (dir / "hls").string();
  hls.MuxerConfig.FragmentDurationMs = 1000;
  hls.MuxerConfig.FragmentNum = 6;
  hls.MuxerConfig.CleanupMode = 1;
  cfg->HttptsConfig.CommonHttpServerConfig.Enable = false;
  cfg->HttpFmp4Config.CommonHttpServerConfig.Enable = false;
  cfg->HttpApiConfig.CommonHttpServerConfig.Enable = true;
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  return cfg;
}

struct RunningManager {
  explicit RunningManager(std::shared_ptr<logic::Config> cfg)
      : mgr(logic::NewServerManager({[&](logic::Option& o) { o.Config = cfg; }})),
        loop(std::async(std::launch::async, [m = mgr] { return m->RunLoop(); })) {}
  ~RunningManager() {
    mgr->Dispose();
    if (loop.valid()) loop.wait();
  }
  std::string Http() { return mgr->WaitRunning(20000) ? mgr->GetBoundAddrs().Http : std::string(); }
  std::shared_ptr<logic::ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
};

// The facade on its own event loop, listening for devices on a free port.
struct Facade {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  std::shared_ptr<gosip::Config> cfg = std::make_shared<gosip::Config>();
  std::shared_ptr<core::Core> core;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<core::StreamChange> changes;
  std::vector<std::string> sent;  // what the server wrote (its User-Agent marks it)
  std::vector<std::chrono::steady_clock::time_point> sentAt;  // when, for the benchmarks

  void Start(const fs::path& dir, core::CoreOptions o = {}) {
    cfg->Host = "127.0.0.1";
    cfg->Port = "0";
    cfg->Domain = "3402000000";
    cfg->ID = "34020000002000000001";
    cfg->Password = "12345678";
    cfg->UserAgent = "ombrino";
    // a range claimed for this process, below the ephemeral range (see tests/support/ports.h)
    cfg->PortStart = testsupport::ClaimPorts(21);
    ASSERT_NE(cfg->PortStart, 0u);
    cfg->PortEnd = cfg->PortStart + 20;
    o.server.snapshotFile = dir / "temporary" / ".devices.dat";
    o.server.streamSnapshotFile = dir / "temporary" / ".streams.dat";
    o.server.sip.trace = [this, outer = o.server.sip.trace](const std::string& text) {
      if (outer) outer(text);
      // requests of ours name our id in From (answers and the device's requests do not)
      auto from = text.find("\r\nFrom: ");
      if (from == std::string::npos || text.compare(0, 8, "SIP/2.0 ") == 0) return;
      if (text.find("<sip:" + cfg->ID + "@", from) != from + 8) return;
      std::lock_guard l(mu);
      sent.push_back(text);
      sentAt.push_back(std::chrono::steady_clock::now());
    };
    o.keepAliveFirst = std::chrono::hours(1);  // the tests run passes themselves
    o.onStreamChange = [this](const core::StreamChange& c) {
      std::lock_guard l(mu);
      changes.push_back(c);
    };
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
      cfg->Port = std::to_string(FreePort());
      core = core::Core::NewCore(io.get_executor(), cfg, o);
      if (core->Listening()) port = core->DebugServer().GetSipServer()->Port();
      else core->Close();
    }
    ASSERT_NE(port, 0);
  }
  void Stop() {
    if (core) core->Close();
    core.reset();
  }
  ~Facade() {
    Stop();
    // pending timers of the SIP stack (retransmissions) run out on their own; the loop is
    // stopped only when that takes too long
    guard.reset();
    auto done = std::async(std::launch::async, [this] { th.join(); });
    if (done.wait_for(30s) != std::future_status::ready) io.stop();
    done.wait();
  }
  template <class A>
  auto Run(A a) {
    return boost::asio::co_spawn(core->Executor(), std::move(a), boost::asio::use_future).get();
  }
  std::vector<std::string> Sent(const std::string& method) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& s : sent)
      if (s.rfind(method + " ", 0) == 0) out.push_back(s);
    return out;
  }
  std::vector<core::StreamChange> Changes() {
    std::lock_guard l(mu);
    return changes;
  }
};

// Our camera scenario; the device sends its own BYE after byeAfterMs (a long time: never).
// extra: more sipp options (a fleet of cameras gives each its own media port base, "-mp");
// marks: more "@NAME@" values for the answers file.
struct Camera {
  Camera(const fs::path& dir, uint16_t serverPort, int mediaPort, int byeAfterMs = 100000,
         const std::string& transport = "u1", const std::string& device = kDevice,
         const std::string& channel = kChannel, const std::string& answersFile = "media_answers.xml",
         const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& marks = {}) {
    const std::string src = std::string(OMBRINO_GB_MEDIA_SIPP_DIR);
    home = dir / ("cam_" + device);
    fs::create_directories(home);
    // sipp takes no keyword inside [authentication]: the scenarios are filled in here
    auto fill = [&](const std::string& name) {
      std::ifstream in(src + "/" + name);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      std::map<std::string, std::string> all = marks;
      all["@BYE_AFTER_MS@"] = std::to_string(byeAfterMs);
      all["@DEVICE@"] = device;
      all.emplace("@NO_SDP@", "0");
      for (const auto& [mark, value] : all)
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
      std::ofstream(home / name) << text;
      return (home / name).string();
    };
    const auto main = fill("media_device.xml"), answers = fill(answersFile);
    std::vector<std::string> args{"-sf", main, "-oocsf", answers,
                                  "-key", "device", device, "-key", "channel", channel, "-key", "answer_port",
                                  std::to_string(mediaPort), "-m", "1", "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p",
                                  std::to_string(FreePort()), "-t", transport, "-timeout", "150s", "-trace_msg",
                                  "-message_file", (home / "msg.log").string(), "-trace_err", "-error_file",
                                  (home / "err.log").string()};
    // its own media socket unless the caller gives one: the default port range runs out when many run
    if (std::find(extra.begin(), extra.end(), "-mp") == extra.end()) {
      args.push_back("-mp");
      args.push_back(std::to_string(FreeMediaPort()));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1:" + std::to_string(serverPort));
    sipp = std::make_unique<sip::testing::Sipp>(home, std::move(args));
  }
  std::string Log() const { return sipp->Log() + sip::testing::ReadFile(home / "err.log"); }
  std::string Messages() const { return sipp->Messages(); }
  fs::path home;
  std::unique_ptr<sip::testing::Sipp> sipp;
};

// The device is registered, online and its channel is known.
inline bool DeviceReady(Facade& f, const std::string& device = kDevice, const std::string& channel = kChannel) {
  auto d = f.core->DebugServer().GetDevice(device);
  return d && d->IsOnline() && d->GetChannel(channel) && d->GetChannel(channel)->Status == "ON";
}

// The text of the SIP header `name` in one message ("Call-ID").
inline std::string Header(const std::string& msg, const std::string& name) {
  auto at = msg.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return msg.substr(at, msg.find("\r\n", at) - at);
}

}  // namespace gbtest
