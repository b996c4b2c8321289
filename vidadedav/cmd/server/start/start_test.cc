// One life of the in-process stream server in a temporary folder: what the edit function
// sees, the order of edit and hooks, the start-up lines, the recording folder clean-ups,
// and the missing configuration file that the start loop has to catch.
#include "vidadedav/cmd/server/start/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vidadedav/pkg/logic/server_manager.h"

namespace start {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct StartTest : ::testing::Test {
  StartTest() {
    char tmpl[] = "/tmp/vid_start_test_XXXXXX";
    dir = mkdtemp(tmpl);
    conf = dir / "configs";
    work = dir / "work";
    store = dir / "store";
    fs::create_directories(conf);
    fs::create_directories(work);
    Write(conf / "vaz.toml", R"(ServerId = "t1"
[RtmpConfig]
Enable = false
[HttpflvConfig]
Enable = false
[HttpApiConfig]
Enable = false
[LogConfig]
Level = 2
Filename = "logs/vaz.log"
IsToStdout = false
AssertBehavior = 1
)");
    Write(work / "configs/release.vaz.toml", "[Storage]\npath = \"" + store.string() + "\"\ndays = 0\n");
  }
  ~StartTest() override { fs::remove_all(dir); }

  Options Opt() {
    Options o;
    o.stage.work_dir = work.string();
    o.stage.local_ip = [] { return std::string("192.168.1.5"); };
    o.stage.external_ip = []() -> std::expected<std::string, std::string> { return std::unexpected("off"); };
    o.stage.print = [this](std::string_view l) { lines.emplace_back(l); };
    return o;
  }

  fs::path dir, conf, work, store;
  std::vector<std::string> lines;
};

TEST_F(StartTest, EditThenHooksThenLoopUntilDisposed) {
  std::vector<std::string> order;
  logic::Config seen;
  Options o = Opt();
  std::shared_ptr<logic::ServerManager> mgr;
  o.onManager = [&](const std::shared_ptr<logic::ServerManager>& m) { mgr = m; };
  auto edit = [&](logic::Config& c) {
    order.push_back("edit");
    seen = c;
    c.HttpNotifyConfig.OnSubStart = "http://127.0.0.1:1/sub";
  };
  std::vector<HookFn> hooks = {
      [&](logic::Ividadedav&) { order.push_back("hook1"); },
      [&](logic::Ividadedav& v) {
        order.push_back("hook2");
        EXPECT_EQ(&v, static_cast<logic::Ividadedav*>(mgr.get()));
      },
  };
  vornikerrors::Error err;
  std::thread t([&] { err = RunWith(o, edit, conf.string(), hooks); });
  while (!mgr) std::this_thread::yield();
  ASSERT_TRUE(mgr->WaitRunning(30000));
  mgr->Dispose();
  t.join();
  EXPECT_FALSE(err) << err.Text();

  EXPECT_EQ(order, (std::vector<std::string>{"edit", "hook1", "hook2"}));
  EXPECT_EQ(seen.LanIP, "192.168.1.5");
  EXPECT_EQ(seen.WanIP, "192.168.1.5");  // no public address: the LAN address
  EXPECT_EQ(seen.LogConfig.Filename, (work / "logs/vaz.log").string());
  EXPECT_EQ(seen.HttpNotifyConfig.OnReportStat, "http://127.0.0.1:10000/vaz/groups");
  EXPECT_EQ(seen.Bootstrap.Storage.Days, 31);
  EXPECT_FALSE(seen.AdjustPts);
  // What the edit left is what the manager keeps.
  EXPECT_EQ(mgr->GetConfig()->HttpNotifyConfig.OnSubStart, "http://127.0.0.1:1/sub");

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ">>>>>>> log file path " + (work / "logs/vaz.log").string());
  EXPECT_EQ(lines[1].rfind(">>>>>>> hls file path " + work.string(), 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "false ");
}

TEST_F(StartTest, RecordingFolderLosesStraySegmentsAndEmptyFolders) {
  Write(store / "loose.txt", "keep");  // not a recording: never the start's to delete
  Write(store / "dev1/ch1/stray.ts", "x");
  Write(store / "dev1/ch1/dev1_ch1-1700000000000-3.m4s", "x");
  Write(store / "dev1/ch1/dev1_ch1.mp4", "x");
  Write(store / "dev1/ch1/ts-record.m3u8", "x");
  Write(store / "dev1/ch1/20240101/seg.ts", "keep");
  Write(store / "dev1/abcdefgh/inside", "keep");  // eight bytes: never entered
  fs::create_directories(store / "dev1/ch2/20240102");  // empty day folder

  Options o = Opt();
  std::shared_ptr<logic::ServerManager> mgr;
  bool ch2DuringRun = false, dayDuringRun = true;
  o.onManager = [&](const std::shared_ptr<logic::ServerManager>& m) { mgr = m; };
  std::vector<HookFn> hooks = {[&](logic::Ividadedav&) {
    ch2DuringRun = fs::exists(store / "dev1/ch2");
    dayDuringRun = fs::exists(store / "dev1/ch2/20240102");
  }};
  std::thread t([&] { RunWith(o, nullptr, conf.string(), hooks); });
  while (!mgr) std::this_thread::yield();
  ASSERT_TRUE(mgr->WaitRunning(30000));
  mgr->Dispose();
  t.join();

  EXPECT_TRUE(fs::exists(store / "loose.txt"));
  for (const char* f : {"dev1/ch1/stray.ts", "dev1/ch1/dev1_ch1-1700000000000-3.m4s", "dev1/ch1/dev1_ch1.mp4",
                        "dev1/ch1/ts-record.m3u8"})
    EXPECT_FALSE(fs::exists(store / f)) << f;
  EXPECT_TRUE(fs::exists(store / "dev1/ch1/20240101/seg.ts"));
  EXPECT_TRUE(fs::exists(store / "dev1/abcdefgh/inside"));
  // The empty day folder goes at the start; its channel folder, left empty, at the return.
  EXPECT_FALSE(dayDuringRun);
  EXPECT_TRUE(ch2DuringRun);
  EXPECT_FALSE(fs::exists(store / "dev1/ch2"));
}

TEST_F(StartTest, MissingConfigurationIsRaised) {
  fs::remove(conf / "vaz.toml");
  bool edited = false;
  try {
    RunWith(Opt(), [&](logic::Config&) { edited = true; }, conf.string());
    ADD_FAILURE() << "no failure raised";
  } catch (const logic::ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("读取配置失败", 0), 0u) << e.what();
  }
  EXPECT_FALSE(edited);
}

TEST(StartStorageRootTest, FoldersThatHoldTheProgramAreRefused) {
  struct Case {
    std::string root;
    bool safe;
  } cases[] = {
      {"/", false},
      {"/opt", false},          // parent of the program
      {"/opt/app", false},      // the program's folder
      {"/srv/work", false},     // the working folder
      {"/opt/app/r", true},     // the default ./r
      {"/opt/application", true},
      {"/data/records", true},
      {"relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeStorageRoot(c.root, "/srv/work", "/opt/app"), c.safe) << c.root;
}

// A segment sent with sendfile() to a player that has closed its connection: the send fails
// with EPIPE and the process lives on (the signal used to end the whole server).
TEST(IgnoreBrokenPipes, SendfileToAGonePeerFailsInsteadOfEndingTheProcess) {
  IgnoreBrokenPipes();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  char path[] = "/tmp/vid_start_pipe_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "segment", 7), 7);
  off_t off = 0;
  EXPECT_EQ(sendfile(sv[0], fd, &off, 7), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fd);
  unlink(path);
  close(sv[0]);
}

}  // namespace
}  // namespace start
