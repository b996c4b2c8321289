#include "lib/recording/cloud/fmp4.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/pkg/finder/finder.h"
#include "lib/recording/cloud/index.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

std::string Run(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Top-level box types of an MP4 file, in order.
std::vector<std::string> TopBoxes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::string> out;
  for (;;) {
    unsigned char h[16];
    if (!f.read(reinterpret_cast<char*>(h), 8)) break;
    uint64_t size = uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
    out.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    if (size == 1) {
      f.read(reinterpret_cast<char*>(h + 8), 8);
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
      f.seekg(static_cast<std::streamoff>(size - 16), std::ios::cur);
    } else {
      f.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
    }
  }
  return out;
}

// Segments as the recorder would cut them: each its own ftyp and moov, 2 s key frames,
// B-frames, AAC at the given rate.
std::vector<fs::path> MakeSegments(const fs::path& dir, int sampleRate, int bframes, int seconds) {
  fs::create_directories(dir);
  std::string cmd = "cd '" + dir.string() +
                    "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                    "-i sine=frequency=440:sample_rate=" +
                    std::to_string(sampleRate) + " -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -g 50 -bf " + std::to_string(bframes) +
                    " -c:a aac -f segment -segment_time 2 -segment_format mp4 -segment_format_options "
                    "movflags=frag_keyframe+empty_moov+default_base_moof seg%03d.mp4";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".mp4") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Per stream: every packet's DTS is above the one before; and the file's duration.
void ExpectMonotonicPerTrack(const fs::path& file, double wantSeconds) {
  std::string csv = Run("ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 '" + file.string() + "'");
  std::map<int, int64_t> last;
  std::map<int, int> count;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    int idx = 0;
    long long dts = 0;
    if (std::sscanf(line.c_str(), "%d,%lld", &idx, &dts) != 2) continue;
    if (count[idx]++) EXPECT_GT(dts, last[idx]) << "stream " << idx << " packet " << count[idx];
    last[idx] = dts;
  }
  EXPECT_EQ(count.size(), 2u) << csv.substr(0, 300);
  double dur = std::stod("0" + Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'"));
  EXPECT_NEAR(dur, wantSeconds, 0.5);
  // The merged file decodes without an error.
  EXPECT_EQ(Run("ffmpeg -v error -i '" + file.string() + "' -f null - 2>&1"), "");
}

class Fmp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rec_fmp4_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Fmp4Test, MergeKeepsOneHeaderAndEachTracksOwnTime) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct Case {
    int rate, bframes;
  } cases[] = {{44100, 2}, {48000, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.rate);
    auto segs = MakeSegments(dir_ / std::to_string(c.rate), c.rate, c.bframes, 8);
    ASSERT_GE(segs.size(), 4u);
    fs::path out = dir_ / ("merged" + std::to_string(c.rate) + ".mp4");
    std::FILE* o = std::fopen(out.c_str(), "w+b");
    ASSERT_TRUE(o);
    {
      Fmp4 m(o);
      for (const auto& s : segs) {
        std::FILE* p = std::fopen(s.c_str(), "rb");
        ASSERT_TRUE(p);
        auto r = m.ProcessMP4(p);
        std::fclose(p);
        ASSERT_TRUE(r) << r.error();
      }
    }
    std::fclose(o);
    auto boxes = TopBoxes(out);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "ftyp"), 1);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(boxes[0], "ftyp");
    ExpectMonotonicPerTrack(out, 8.0);
  }
}

TEST_F(Fmp4Test, BadTfdtIsRefused) {
  // moof { traf { tfhd(track 1), tfdt with a 4-byte body } }
  const uint8_t part[] = {
      0, 0, 0, 44, 'm', 'o', 'o', 'f',                          //
      0, 0, 0, 36, 't', 'r', 'a', 'f',                          //
      0, 0, 0, 16, 't', 'f', 'h', 'd', 0, 2, 0, 0, 0, 0, 0, 1,  // version 0, flags 0x020000, track 1
      0, 0, 0, 12, 't', 'f', 'd', 't', 1, 0, 0, 0,              // version 1 but no time
  };
  fs::path p = dir_ / "bad.m4s";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(part), sizeof part);
  std::FILE* o = std::tmpfile();
  std::FILE* in = std::fopen(p.c_str(), "rb");
  Fmp4 m(o);
  auto r = m.ProcessMP4(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrTfdt);
  std::fclose(in);
  std::fclose(o);
  // A box whose size runs past its file.
  const uint8_t big[] = {0, 0, 1, 0, 'm', 'd', 'a', 't', 1, 2, 3};
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(big), sizeof big);
  o = std::tmpfile();
  in = std::fopen(p.c_str(), "rb");
  Fmp4 m2(o);
  EXPECT_FALSE(m2.ProcessMP4(in));
  std::fclose(in);
  std::fclose(o);

  // 100,000 moof boxes, each inside the one before: walked to a fixed depth only.
  constexpr uint32_t kDepth = 100'000;
  std::vector<uint8_t> nest(kDepth * 8);
  for (uint32_t i = 0; i < kDepth; ++i) {
    uint32_t size = (kDepth - i) * 8;
    uint8_t* b = nest.data() + i * 8;
    b[0] = static_cast<uint8_t>(size >> 24), b[1] = static_cast<uint8_t>(size >> 16);
    b[2] = static_cast<uint8_t>(size >> 8), b[3] = static_cast<uint8_t>(size);
    std::memcpy(b + 4, "moof", 4);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(nest.data()),
                                                             static_cast<std::streamsize>(nest.size()));
  o = std::tmpfile();
  in = std::fopen(p.c_str(), "rb");
  Fmp4 m3(o);
  EXPECT_TRUE(m3.ProcessMP4(in));
  EXPECT_EQ(m3.Written(), nest.size());
  std::fclose(in);
  std::fclose(o);
}

// A static file server on loopback for the segment links.
class FileServer {
 public:
  explicit FileServer(const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
              dir.c_str(), "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto at = line.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  }
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(Fmp4Test, DownloadReportsProgressAndLeavesNoParts) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
  fs::path media = dir_ / "media";
  auto segs = MakeSegments(media, 44100, 2, 6);
  ASSERT_EQ(segs.size(), 3u);
  FileServer srv(media);
  ASSERT_GT(srv.port(), 0);
  auto store = finder::NewEngine((dir_ / "store").string(), std::chrono::hours(8));
  SetDownloadStore(store);

  std::string playlist = "#EXTM3U\n";
  for (const auto& s : segs) playlist += "#EXTINF:2.000,\n" + srv.Url(s.filename().string()) + "\n";
  playlist += "#EXT-X-ENDLIST\n";
  struct Report {
    int64_t total, cur;
    std::string code, err, out;
  };
  std::vector<Report> reports;
  auto progress = [&](int64_t total, int64_t cur, const std::string& code, const std::string& err,
                      const std::string& out) { reports.push_back({total, cur, code, err, out}); };
  auto r = DownloadFiles2(playlist, 2000, 1000, progress);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(reports.size(), 4u);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[static_cast<size_t>(i)].total, 4);
    EXPECT_EQ(reports[static_cast<size_t>(i)].cur, i);
    EXPECT_EQ(reports[static_cast<size_t>(i)].err, "");
  }
  EXPECT_EQ(reports[3].cur, 4);
  ASSERT_TRUE(reports[3].out.ends_with("/1000_2000_out.mp4")) << reports[3].out;
  fs::path out = fs::path(store->Prefix()) / reports[3].out;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1000_2000_out.mp4"});
  ExpectMonotonicPerTrack(out, 6.0);

  // Refusals come before any file is made.
  struct Bad {
    std::string playlist, code, err;
  } bad[] = {
      {"#EXTM3U\nhttp://h/a/1-2.ts\nhttp://h/a/3-4.ts\n", "0.3", std::string(kErrTsOnly)},
      {"#EXTM3U\nhttp://h/a/1-2.ts\nhttp://h/a/3-4.mp4\n", "0.2", std::string(kErrMixed)},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", "0.4", std::string(kErrEmpty)},
  };
  for (const auto& b : bad) {
    reports.clear();
    auto e = DownloadFiles2(b.playlist, 0, 1, progress);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), b.err);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].total, 100);
    EXPECT_EQ(reports[0].code, b.code);
  }

  // A link that is not an MP4 file fails at its own step and still leaves no part behind.
  reports.clear();
  std::ofstream(media / "1-2.mp4") << "not an mp4 file at all";
  auto e = DownloadFiles2("#EXTM3U\n" + srv.Url(segs[0].filename().string()) + "\n" + srv.Url("1-2.mp4") + "\n", 0, 1,
                          progress);
  ASSERT_FALSE(e);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].cur, 1);
  EXPECT_NE(reports[1].err, "");
  size_t parts = 0;
  for (const auto& d : fs::recursive_directory_iterator(store->Prefix()))
    parts += d.path().extension() == ".m4s";
  EXPECT_EQ(parts, 0u);
  SetDownloadStore(nullptr);
  store->Close();
}

}  // namespace
}  // namespace cloud
