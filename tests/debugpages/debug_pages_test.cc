// The debug pages of a running stream server in headless Chromium: the runtime charts grow
// with live figures, the player page plays a live stream with the player scripts the server
// holds, and no request leaves loopback.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/server_manager.h"

// Starts a real stream server inside the test process, on addresses the system picks, and examines
// it only through outside programs: ffmpeg, node and curl. DebugConfig supplies the settings, the
// run loop blocks a thread of its own, and WaitRunning has to succeed before GetBoundAddrs can
// tell where to connect. The first test publishes with Spawn and gathers page results with Output;
// it then stops publisher, server and loop in that order before judging the gathered text. The
// second switches one setting off and compares status codes.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A failed decode is reported with EXPECT, because ASSERT cannot be used in a function that
// returns a value; the overrides below then apply to whatever was decoded.
std::shared_ptr<logic::Config> DebugConfig() {
  auto cfg = std::make_shared<logic::Config>();
  std::ifstream in(std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = logic::DecodeVazToml(*cfg, ss.str(), [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  cfg->LogConfig = logic::DefaultLogOption();
  cfg->LogConfig.Level = vorniklog::LevelWarn;
  // Port 0 lets the kernel choose a free port, so the real address has to be read back after
  // start.
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->RtspConfig.Enable = false;  // the shipped fixed port; tests run side by side
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  cfg->HttpApiConfig.CommonHttpServerConfig.Enable = true;
  cfg->PprofConfig.CommonHttpServerConfig.Enable = true;
  cfg->ReportStatWithFrameRecord = true;
  return cfg;
}

// Returns -1 when the program cannot be started. The pointer array borrows the strings of argv,
// which outlive the call, and ends with the null that posix_spawnp needs to find its end.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  // The guard matters: kill with 0 would signal the test's own process group, and with -1 every
  // process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  // Waiting reaps the child, so no zombie is left and the publisher is really gone on return.
  waitpid(pid, &st, 0);
}

// The command goes through a shell, so callers quote their arguments. An empty result means either
// no output or a failed popen; the exit status is dropped.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

TEST(DebugPagesBrowser, ChartsGrowAndPlayerPlaysWithHeldScripts) {
  auto mgr = logic::NewServerManager({[&](logic::Option& o) { o.Config = DebugConfig(); }});
  auto loop = std::async(std::launch::async, [mgr] { return mgr->RunLoop(); });
  ASSERT_TRUE(mgr->WaitRunning(20000));
  auto addrs = mgr->GetBoundAddrs();
  ASSERT_FALSE(addrs.Http.empty());

  // -re sends at real-time speed, so the stream stays live while the pages are examined; -g 25 at
  // 25 frames a second gives a key frame every second for a player that joins late. The 320 in the
  // picture size is checked again at the end.
  pid_t pub = Spawn({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                     "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "120", "-f", "flv",
                     "rtmp://" + addrs.Rtmp + "/live/debugcam"});
  ASSERT_GT(pub, 0);
  std::this_thread::sleep_for(1500ms);  // the publisher's first key frame

  std::string base = "http://" + addrs.Http;
  std::string out = Output("node " + std::string(DEBUGPAGES_DIR) + "/debug_pages.js '" + base + "' '" + base +
                           "/live/debugcam.flv' 60000 2>&1");
  // By now the group has sent a report with its recent frames.
  std::string frames;
  // Asks up to 30 times with half a second between, so about 15 seconds plus curl's own time; the
  // last answer is kept for the checks even if no videos appeared.
  for (int i = 0; i < 30; ++i) {
    frames = Output("curl --noproxy '*' -s '" + base + "/dataview/interview?stream_name=debugcam'");
    if (frames.find("\"videos\"") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  Stop(pub);
  mgr->Dispose();
  loop.wait();

  // Standard error is merged into the text, so other lines may come first. For "warn" followed by
  // a line {"ok":true}, nl is 4 and the cut starts at 5; with no earlier line the cut starts at 0.
  auto nl = out.rfind("\n{");
  auto line = out.substr(nl == std::string::npos ? 0 : nl + 1);  // the script's result is its last line
  // With exceptions turned off, bad JSON gives a discarded value, and the assertion can then print
  // the raw text.
  nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << out;
  EXPECT_TRUE(r["ok"].get<bool>()) << out;
  EXPECT_TRUE(r["outside"].empty()) << out;
  ASSERT_TRUE(r["statsview"].is_array()) << out;
  EXPECT_EQ(r["statsview"].size(), 7u) << out;  // six charts and the heap's last values
  ASSERT_TRUE(r["player"].is_object()) << out;
  EXPECT_GT(r["player"]["currentTime"].get<double>(), 1) << out;
  EXPECT_EQ(r["player"]["width"], 320) << out;

  auto f = nlohmann::json::parse(frames, nullptr, false);
  ASSERT_FALSE(f.is_discarded()) << frames;
  EXPECT_EQ(f["video_codec"], "H264") << frames;
  EXPECT_EQ(f["audio_codec"], "AAC") << frames;
  EXPECT_FALSE(f["videos"].empty());
  EXPECT_FALSE(f["audios"].empty());
}

// Without the pprof switches the debug routes do not exist; the frame views and the player
// page stay beside the control API.
TEST(DebugPagesBrowser, PprofOffLeavesNoDebugRoutes) {
  auto cfg = DebugConfig();
  cfg->PprofConfig.CommonHttpServerConfig.Enable = false;
  auto mgr = logic::NewServerManager({[&](logic::Option& o) { o.Config = cfg; }});
  auto loop = std::async(std::launch::async, [mgr] { return mgr->RunLoop(); });
  ASSERT_TRUE(mgr->WaitRunning(20000));
  std::string base = "http://" + mgr->GetBoundAddrs().Http;
  // For a stream nobody publishes, the interview route answers 404 while the view page is still
  // served with 200.
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"/debug/statsview/", "404"},
      {"/debug/statsview/view/heap", "404"},
      {"/debug/pprof/", "404"},
      {"/debug/pprof/cmdline", "404"},
      {"/player?url=http%3A%2F%2F127.0.0.1%2Flive%2Fa.flv", "200"},
      {"/dataview/interview?stream_name=nobody", "404"},
      {"/dataview/view?stream_name=nobody", "200"},
  };
  // curl throws the body away and prints just the status code, hence the comparison with text.
  for (const auto& c : cases)
    EXPECT_EQ(Output("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' '" + base + c.path + "'"), c.status) << c.path;
  mgr->Dispose();
  loop.wait();
}

}  // namespace
