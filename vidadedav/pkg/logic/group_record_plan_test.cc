// Record-plan recording with real media: ffmpeg makes an FLV (H.264 + AAC), its tags enter the
// group through the in-process publisher, and ffprobe/ffmpeg read every recorded segment alone.
// The HLS package clock and the group's clock follow the media time, so segment start times
// are known.
#include "vidadedav/pkg/logic/group.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "vidadedav/pkg/hls/segmenter.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace logic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit status and standard output of a shell command.
std::pair<int, std::string> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

constexpr int kFps = 25;
constexpr int kSeconds = 9;

// The tags of an FLV that ffmpeg writes: 25 fps with a key frame every second, AAC at 44.1 kHz.
const std::vector<base::RtmpMsg>& SourceMsgs() {
  static const std::vector<base::RtmpMsg> msgs = [] {
    std::vector<base::RtmpMsg> v;
    fs::path f = fs::temp_directory_path() / ("rec_plan_src_" + std::to_string(::getpid()) + ".flv");
    auto [rc, out] = Run(fmt::format(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate={0} -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t {1} -c:v libx264 -preset ultrafast -tune zerolatency -g {0} -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k "
        "-f flv {2} 2>&1",
        kFps, kSeconds, f.string()));
    EXPECT_EQ(rc, 0) << out;
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    fs::remove(f);
    size_t pos = 13;  // FLV header (9) and the first previous-tag size (4)
    while (pos + 11 <= b.size()) {
      uint8_t type = b[pos];
      uint32_t size = b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
      uint32_t ts = b[pos + 4] << 16 | b[pos + 5] << 8 | b[pos + 6] | uint32_t(b[pos + 7]) << 24;
      if (pos + 11 + size + 4 > b.size()) break;
      base::RtmpMsg m;
      m.Header.MsgTypeId = type;
      m.Header.TimestampAbs = ts;
      m.Header.MsgLen = size;
      m.Payload = base::SharedBytes::Adopt(std::vector<uint8_t>(b.begin() + pos + 11, b.begin() + pos + 11 + size));
      v.push_back(std::move(m));
      pos += 11 + size + 4;
    }
    return v;
  }();
  return msgs;
}

class NoObserver final : public NullGroupObserver {
 public:
  void OnHlsMakeFmp4(const base::HlsMakeFmp4Info& i) override {
    if (i.Event == "close") ++closed;
  }
  void OnHlsMakeTs(const base::HlsMakeTsInfo& i) override {
    if (i.Event == "close") ++closed;
  }
  std::atomic<int> closed{0};
};

// A clock for the group's tick that lives for the process (the tick may read it late).
mock::Clock* TickClock() {
  static auto* c = mock::NewFakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))).release();
  return c;
}

struct Segment {
  fs::path path;
  int64_t startMs = 0;
  int64_t durationMs = 0;
};

struct Fixture {
  Fixture(std::string format, std::string stream = "dev1_ch1") {
    root = fs::temp_directory_path() / fmt::format("rec_plan_{}_{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root);
    conf = std::make_shared<Config>();
    conf->GopCacheConfig.GopNum = 1;
    conf->Bootstrap.Storage.Path = root.string();
    conf->Bootstrap.Storage.FragmentDurationS = 2;
    conf->Bootstrap.Storage.Format = std::move(format);
    hls::SetPackageClockForTesting(clock.get());
    GroupOption opt;
    opt.Clock = TickClock();
    group = NewGroup("live", stream, conf, opt, &observer);
    AddInput();
  }
  ~Fixture() {
    group->Dispose();
    hls::SetPackageClockForTesting(nullptr);
    fs::remove_all(root);
  }
  void AddInput() {
    auto [c, err] = group->AddCustomizePubSession(group->StreamName());
    ASSERT_FALSE(err);
    pub = c;
  }
  // Feeds source messages [from, to) with the package and group clocks at base + media time:
  // each message arrives at its own time.
  void Feed(size_t from, size_t to) {
    const auto& src = SourceMsgs();
    for (size_t i = from; i < to && i < src.size(); ++i) {
      clock->Set(kBase + std::chrono::milliseconds(src[i].Header.TimestampAbs));
      TickClock()->Set(kBase + std::chrono::milliseconds(src[i].Header.TimestampAbs));
      EXPECT_FALSE(pub->FeedRtmpMsg(src[i]));
    }
  }
  // Index of the first message at or after ms.
  static size_t At(uint32_t ms) {
    const auto& src = SourceMsgs();
    size_t i = 0;
    while (i < src.size() && src[i].Header.TimestampAbs < ms) ++i;
    return i;
  }

  // Every file below root: recorded segments (layout names) and anything else.
  std::vector<Segment> Segments(std::vector<fs::path>* other = nullptr) {
    std::vector<Segment> v;
    static const std::regex name(R"(^(\d{13})-(\d+)\.(ts|mp4)$)");
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::smatch m;
      std::string fn = e.path().filename().string();
      fs::path rel = fs::relative(e.path(), root);
      bool layout = std::regex_match(fn, m, name) && std::distance(rel.begin(), rel.end()) == 4 &&
                    *rel.begin() == "dev1" && *std::next(rel.begin()) == "ch1";
      if (!layout) {
        if (other) other->push_back(rel);
        continue;
      }
      Segment s{e.path(), std::stoll(m[1]), std::stoll(m[2])};
      std::time_t t = s.startMs / 1000;
      std::tm tm{};
      ::localtime_r(&t, &tm);
      char day[16];
      std::strftime(day, sizeof day, "%Y%m%d", &tm);
      EXPECT_EQ(std::next(rel.begin(), 2)->string(), day) << rel;
      v.push_back(std::move(s));
    }
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.startMs < b.startMs; });
    return v;
  }

  static inline int counter = 0;
  static inline const std::chrono::system_clock::time_point kBase{std::chrono::milliseconds(1765800000000)};
  fs::path root;
  std::shared_ptr<Config> conf;
  std::unique_ptr<mock::Clock> clock = mock::NewFakeClock(kBase);
  NoObserver observer;
  std::shared_ptr<Group> group;
  std::shared_ptr<ICustomizePubSessionContext> pub;
};

// What ffprobe finds in one file read alone.
struct Probe {
  int rc = -1;
  double duration = 0;
  int videoFrames = 0;  // video packets
  bool firstIsKey = false;
  std::string decodeErrors;
};

Probe ProbeFile(const fs::path& p) {
  Probe r;
  auto [rc, out] = Run(fmt::format(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,duration_time,flags -of csv=p=0 {} 2>&1",
      p.string()));
  r.rc = rc;
  std::istringstream in(out);
  std::string line;
  double first = 0, end = 0;
  while (std::getline(in, line)) {
    double pts = 0, dur = 0;
    char flags[16] = {};
    if (std::sscanf(line.c_str(), "%lf,%lf,%15s", &pts, &dur, flags) != 3) continue;
    if (r.videoFrames++ == 0) {
      r.firstIsKey = flags[0] == 'K';
      first = pts;
    }
    first = std::min(first, pts);
    end = std::max(end, pts + dur);
  }
  r.duration = end - first;
  auto [drc, derr] = Run(fmt::format("ffmpeg -v error -i {} -f null - 2>&1", p.string()));
  if (drc != 0 || !derr.empty()) r.decodeErrors = "rc=" + std::to_string(drc) + " " + derr;
  return r;
}

int SourceVideoFrames(size_t from, size_t to) {
  int n = 0;
  const auto& src = SourceMsgs();
  // Pictures only: neither sequence headers nor the end-of-sequence message.
  for (size_t i = from; i < to && i < src.size(); ++i) {
    n += src[i].IsVideo() && src[i].Payload.size() > 5 && src[i].Payload[1] == 1;
  }
  return n;
}

// Checks each segment alone and answers the video frames they hold in total.
int CheckSegments(const std::vector<Segment>& segs, const char* ext) {
  int frames = 0;
  for (auto& s : segs) {
    SCOPED_TRACE(s.path.string());
    EXPECT_EQ(s.path.extension(), ext);
    Probe p = ProbeFile(s.path);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_TRUE(p.firstIsKey);
    // The name's duration is the segment's media length.
    EXPECT_NEAR(p.duration * 1000, static_cast<double>(s.durationMs), 150.0);
    frames += p.videoFrames;
  }
  return frames;
}

struct FormatCase {
  const char* format;
  const char* ext;
};
const FormatCase kFormats[] = {{"", ".ts"}, {"ts", ".ts"}, {"mp4", ".mp4"}, {"MP4", ".mp4"}};

// Switched on (twice) before the media: every frame lands in decodable segments of the
// layout, and the switch-off closes the last segment with everything fed (no pending part
// of the fMP4 form is lost).
TEST(GroupRecordPlan, RecordsIntoTheStorageLayout) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(std::string("format=") + c.format);
    Fixture f(c.format);
    f.group->SetRecordPlanEnabled(true);
    f.group->SetRecordPlanEnabled(true);
    EXPECT_TRUE(f.group->RecordPlanEnabled());
    EXPECT_TRUE(f.group->GetStat(10).RecordPlanEnabled);
    f.Feed(0, SourceMsgs().size());
    f.group->SetRecordPlanEnabled(false);
    EXPECT_FALSE(f.group->GetStat(10).RecordPlanEnabled);

    std::vector<fs::path> other;
    auto segs = f.Segments(&other);
    EXPECT_TRUE(other.empty()) << other.front();
    ASSERT_GE(segs.size(), 3u);
    int64_t total = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      // Start times are the package clock when each segment opened.
      EXPECT_GE(segs[i].startMs, Fixture::kBase.time_since_epoch() / 1ms);
      EXPECT_LE(segs[i].startMs, Fixture::kBase.time_since_epoch() / 1ms + kSeconds * 1000);
      if (i > 0) EXPECT_GT(segs[i].startMs, segs[i - 1].startMs);
      total += segs[i].durationMs;
    }
    EXPECT_NEAR(static_cast<double>(total), kSeconds * 1000.0, 1000.0);
    EXPECT_EQ(CheckSegments(segs, c.ext), SourceVideoFrames(0, SourceMsgs().size()));
    EXPECT_EQ(f.observer.closed.load(), static_cast<int>(segs.size()));

    // Nothing more is written once off.
    f.Feed(0, 50);
    EXPECT_EQ(f.Segments().size(), segs.size());
  }
}

// Off in the middle of the stream and on again: the new recording starts from the cached GOP
// with its decoder configuration, for both forms.
TEST(GroupRecordPlan, SwitchOnAgainPrimesFromTheCache) {
  for (const auto& c : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(std::string("format=") + c.format);
    Fixture f(c.format);
    f.group->SetRecordPlanEnabled(true);
    f.Feed(0, Fixture::At(3000));
    f.group->SetRecordPlanEnabled(false);
    size_t first = f.Segments().size();
    ASSERT_GE(first, 1u);
    // Mid-GOP: the cache holds the GOP from 4 s on.
    f.Feed(Fixture::At(3000), Fixture::At(4500));
    f.group->SetRecordPlanEnabled(true);
    f.Feed(Fixture::At(4500), SourceMsgs().size());
    f.group->SetRecordPlanEnabled(false);
    auto segs = f.Segments();
    ASSERT_GT(segs.size(), first);
    std::vector<Segment> second(segs.begin() + static_cast<long>(first), segs.end());
    // From the key frame at 4 s to the end.
    EXPECT_EQ(CheckSegments(second, c.ext), SourceVideoFrames(Fixture::At(4000), SourceMsgs().size()));
  }
}

// Switched on while the stream runs: the first segment holds the cached GOP, so it starts at
// that GOP's key frame (when it arrived), not at the switch; each segment's span ends where
// the next one's begins.
TEST(GroupRecordPlan, EachSegmentStartsAtItsFirstFrame) {
  for (const auto& c : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(std::string("format=") + c.format);
    Fixture f(c.format);
    f.Feed(0, Fixture::At(2900));  // the cache holds the GOP from 2 s on
    f.group->SetRecordPlanEnabled(true);
    f.Feed(Fixture::At(2900), SourceMsgs().size());
    f.group->SetRecordPlanEnabled(false);
    auto segs = f.Segments();
    ASSERT_GE(segs.size(), 2u);
    const int64_t base = Fixture::kBase.time_since_epoch() / 1ms;
    EXPECT_NEAR(static_cast<double>(segs[0].startMs - base), 2000.0, 100.0);
    for (size_t i = 1; i < segs.size(); ++i)
      EXPECT_NEAR(static_cast<double>(segs[i].startMs),
                  static_cast<double>(segs[i - 1].startMs + segs[i - 1].durationMs), 100.0)
          << i;
  }
}

// The input leaves while recording: the open segment is closed into the store, the switch is
// off, and the next input is not recorded until a new switch-on.
TEST(GroupRecordPlan, InputLeavingEndsTheRecording) {
  for (const auto& c : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(std::string("format=") + c.format);
    Fixture f(c.format);
    f.group->SetRecordPlanEnabled(true);
    f.Feed(0, Fixture::At(5000));
    f.group->DelCustomizePubSession(f.pub);
    EXPECT_FALSE(f.group->RecordPlanEnabled());
    EXPECT_FALSE(f.group->GetStat(10).RecordPlanEnabled);
    std::vector<fs::path> other;
    auto segs = f.Segments(&other);
    EXPECT_TRUE(other.empty()) << other.front();
    EXPECT_EQ(CheckSegments(segs, c.ext), SourceVideoFrames(0, Fixture::At(5000)));

    f.AddInput();
    f.Feed(0, SourceMsgs().size());
    EXPECT_EQ(f.Segments().size(), segs.size());
    f.group->SetRecordPlanEnabled(true);
    f.Feed(0, SourceMsgs().size());
    f.group->SetRecordPlanEnabled(false);
    EXPECT_GT(f.Segments().size(), segs.size());
  }
}

TEST(GroupRecordPlan, OffWithoutOnAndOnWithoutInput) {
  Fixture f("ts");
  f.group->SetRecordPlanEnabled(false);
  EXPECT_FALSE(f.group->RecordPlanEnabled());
  f.group->DelCustomizePubSession(f.pub);
  // On without an input: the muxer waits, the next input's media is recorded.
  f.group->SetRecordPlanEnabled(true);
  f.AddInput();
  f.Feed(0, SourceMsgs().size());
  f.group->SetRecordPlanEnabled(false);
  EXPECT_EQ(CheckSegments(f.Segments(), ".ts"), SourceVideoFrames(0, SourceMsgs().size()));
}

// A name without "_" records into its own folder under the root, nothing moves into a layout.
TEST(GroupRecordPlan, NameWithoutUnderscoreStaysInItsFolder) {
  Fixture f("ts", "cam");
  f.group->SetRecordPlanEnabled(true);
  f.Feed(0, SourceMsgs().size());
  f.group->SetRecordPlanEnabled(false);
  std::vector<fs::path> other;
  EXPECT_TRUE(f.Segments(&other).empty());
  ASSERT_FALSE(other.empty());
  for (auto& p : other) EXPECT_EQ(p.begin()->string(), "cam") << p;
}

class LogCapture {
 public:
  LogCapture() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level l, std::span<const uint8_t> b) {
        std::lock_guard lk(mu_);
        if (l >= vorniklog::LevelError) errors_.emplace_back(b.begin(), b.end());
      };
    }});
  }
  ~LogCapture() { vorniklog::DefaultLogger().Init(); }
  size_t Errors() {
    std::lock_guard lk(mu_);
    return errors_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// The device folder cannot be made (a file holds its name, so even root cannot write): every
// failure is logged, the group goes on, and the switch still turns off.
TEST(GroupRecordPlan, WriteFailureIsLoggedNotFatal) {
  for (const auto& c : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(std::string("format=") + c.format);
    LogCapture logs;
    Fixture f(c.format);
    std::ofstream(f.root / "dev1") << "not a folder";
    f.group->SetRecordPlanEnabled(true);
    f.Feed(0, SourceMsgs().size());
    f.group->SetRecordPlanEnabled(false);
    EXPECT_GT(logs.Errors(), 0u);
    EXPECT_TRUE(f.Segments().empty());
    EXPECT_FALSE(f.group->RecordPlanEnabled());
  }
}

}  // namespace
}  // namespace logic
