/*
 * Tests the runner in two ways. The FfmpegTool tests make sample media with the real ffmpeg,
 * convert it and inspect the result, and are skipped when ffmpeg does not run. The FfmpegRunner
 * tests put shell scripts or a missing name in Options::tool, so they need no ffmpeg. Scripts and
 * media live in a TempDir removed at the end of the test.
 */
#include "lib/pkg/ffworker/ffworker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace ffworker {
namespace {

// The process id keeps test processes running side by side apart. Within one process the path is
// the same each time, so two of these must not be alive at once: the first to go would delete the
// other's files.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("ffworker-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Runs a tool with an argument list and returns its standard output (tests only).
std::string Capture(std::vector<std::string> argv) {
  std::string out;
  int p[2];
  if (::pipe(p) != 0) return "";
  std::vector<char*> a;  // made before the fork: the child may not allocate
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(p[1]);
  // Reading to the end comes before waitpid, since a child blocked on a full pipe would never
  // exit. The parent's write end is closed first, or read would never return 0.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

// A tool that cannot be started makes the child exit with 127, which gives false here; SetUp
// relies on that to detect a missing ffmpeg.
bool Ok(const std::vector<std::string>& argv) {
  std::vector<char*> a;  // made before the fork: the child may not allocate
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class FfmpegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Ok({"ffmpeg", "-hide_banner", "-loglevel", "error", "-version"})) GTEST_SKIP() << "no ffmpeg";
  }
  TempDir dir;
};

TEST_F(FfmpegTool, KeyFrameBecomesAJpegOfTheSameSize) {
  auto h264 = dir.path / "idr.h264";
  ASSERT_TRUE(Ok({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264", "-bsf:v",
                  "h264_mp4toannexb", "-f", "h264", h264.string()}));
  std::string frame = Slurp(h264);
  ASSERT_GT(frame.size(), 100u);
  // The explicit length is needed: without it the literal would end at its first zero byte and
  // compare as empty.
  ASSERT_EQ(frame.substr(0, 4), std::string("\0\0\0\1", 4));  // Annex-B start code

  Engine engine(10);
  auto jpeg = engine.KeyFrameToJpeg(conc::Background(), frame);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  // The temporary stream is destroyed at the end of this statement, so the file is flushed before
  // ffprobe opens it.
  std::ofstream(dir.path / "snap.jpg", std::ios::binary) << *jpeg;
  auto probe = Capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                        "csv=p=0", (dir.path / "snap.jpg").string()});
  EXPECT_EQ(probe, "mjpeg,320,240\n");
}

TEST_F(FfmpegTool, ProgramStreamBecomesMp4) {
  auto ps = dir.path / "in.mpg";
  ASSERT_TRUE(Ok({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t",
                  "1", "-c:v", "libx264", "-c:a", "mp2", "-f", "vob", ps.string()}));
  auto mp4 = dir.path / "out.mp4";
  // CommandLine passes -y, so the existing file does not stop the run.
  std::ofstream(mp4) << "stale";  // overwritten
  Engine engine(2);
  auto r = engine.PSToMP4(conc::Background(), ps.string(), mp4.string());
  ASSERT_TRUE(r) << r.error();
  auto probe = Capture({"ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of",
                        "csv=p=0", mp4.string()});
  // The video is copied, so h264 stays, while the mp2 audio is re-encoded to aac.
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("mp4"), std::string::npos) << probe;
}

TEST_F(FfmpegTool, BadInputIsAnError) {
  auto r = KeyFrameToJpeg(conc::Background(), std::string(4096, 'x'));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  auto missing = PSToMP4(conc::Background(), (dir.path / "missing.mpg").string(), (dir.path / "o.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing.mpg"), std::string::npos) << missing.error();
}

TEST(FfmpegRunner, MissingToolIsAnErrorNeverSuccess) {
  // With no slash in the name it is looked up on the search path, and the spawn failure's message
  // quotes it.
  Options opt{"ombrino-no-such-tool"};
  auto r = KeyFrameToJpeg(conc::Background(), "frame", opt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ombrino-no-such-tool"), std::string::npos) << r.error();
  EXPECT_FALSE(PSToMP4(conc::Background(), "a", "b", opt));
}

TEST(FfmpegRunner, WarningsOnlySucceedAndErrorTextFails) {
  TempDir dir;
  // Stand-ins for the tool: an argument list, so a shell script named as the tool is fine.
  auto warn = dir.path / "warn.sh";
  // The cat drains stdin, so all 200000 bytes fed below pass through; that is more than a default
  // 64 KiB Linux pipe holds and takes several writes.
  std::ofstream(warn) << "#!/bin/sh\ncat >/dev/null\necho 'deprecated pixel format used' >&2\nprintf JPEG\n";
  auto err = dir.path / "err.sh";
  // The script exits with printf's status 0, so only the word "Error" on stderr can make this run
  // fail.
  std::ofstream(err) << "#!/bin/sh\ncat >/dev/null\necho 'Error while decoding stream' >&2\nprintf partial\n";
  auto args = dir.path / "args.sh";
  std::ofstream(args) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done\n";
  for (auto& p : {warn, err, args}) fs::permissions(p, fs::perms::owner_all);

  auto ok = KeyFrameToJpeg(conc::Background(), std::string(200000, 'f'), {warn.string()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "JPEG");
  auto bad = KeyFrameToJpeg(conc::Background(), "f", {err.string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Error while decoding stream\n");
  // Arguments arrive one by one, unsplit and unexpanded.
  std::string out;
  ASSERT_TRUE(ffmpegPipeExec(conc::Background(), "", out, {"a b", "$(id)", "*"}, {args.string()}));
  EXPECT_EQ(out, "-y|-hide_banner|-loglevel|error|-i|pipe:0|a b|$(id)|*|pipe:1|");
}

TEST(FfmpegRunner, SlotsBoundRunsAndContextsStopThem) {
  TempDir dir;
  auto slow = dir.path / "slow.sh";
  // exec makes sleep take over the shell's process, so the kill reaches it. As a child of the
  // shell it would survive and hold the pipes open, keeping Run in its loop until the 30 seconds
  // were up.
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(slow, fs::perms::owner_all);
  Engine engine(1, {slow.string()});
  auto [hold, release] = conc::WithCancel(conc::Background());
  std::expected<std::string, std::string> first;
  std::thread t([&, hold = hold] { first = engine.KeyFrameToJpeg(hold, "x"); });
  // Wait until the first run holds the slot: a second call with a short deadline times out.
  std::expected<std::string, std::string> second;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 50ms);
    second = engine.KeyFrameToJpeg(ctx, "x");
    // Running out of time gives this text both when waiting for the slot and when killed mid-run
    // with nothing on stderr.
    if (!second && second.error() == "context deadline exceeded") break;
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "context deadline exceeded");
  release();  // kills the tool
  // first is written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "context canceled");
}

}  // namespace
}  // namespace ffworker
