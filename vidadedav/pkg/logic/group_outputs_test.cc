// The group's live HLS (TS, fMP4), DASH and recording outputs with real media: ffmpeg writes an
// FLV from lavfi sources, its tags enter a group through the in-process publisher, and
// ffprobe/ffmpeg read the playlists, manifests and recording files the group wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/segmenter.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/base/testing/size_limit.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace logic {
namespace {

namespace fs = std::filesystem;
using fmp4peer::Run;
constexpr int64_t kT0Ms = 1700000000000;  // the wall clock of every run, Unix ms

struct Cleanup {
  std::string kind, app, stream, path;
};

class Obs final : public NullGroupObserver {
 public:
  void CleanupDashIfNeeded(const std::string& a, const std::string& s, const std::string& p) override {
    add("dash", a, s, p);
  }
  void CleanupHlsFmp4IfNeeded(const std::string& a, const std::string& s, const std::string& p) override {
    add("fmp4", a, s, p);
  }
  void CleanupHlsTsIfNeeded(const std::string& a, const std::string& s, const std::string& p) override {
    add("ts", a, s, p);
  }
  void OnHlsMakeFmp4(const base::HlsMakeFmp4Info& i) override {
    std::lock_guard lk(mu);
    fmp4Events.push_back(i);
  }
  void OnHlsMakeTs(const base::HlsMakeTsInfo& i) override {
    std::lock_guard lk(mu);
    tsEvents.push_back(i);
  }

  std::mutex mu;
  std::vector<Cleanup> cleanups;
  std::vector<base::HlsMakeTsInfo> tsEvents;
  std::vector<base::HlsMakeFmp4Info> fmp4Events;

 private:
  void add(std::string k, const std::string& a, const std::string& s, const std::string& p) {
    std::lock_guard lk(mu);
    cleanups.push_back({std::move(k), a, s, p});
  }
};

// An SRT publisher that stops reading when told (for the input time-out).
class FakeSrtPub final : public ISrtPubSession {
 public:
  vornikerrors::Error Dispose() override { return {}; }
  std::pair<bool, bool> IsAlive() override { return {alive.load(), true}; }
  std::string UniqueKey() override { return "SRTPUB9"; }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  void SetObserver(IAvPacketObserver*) override {}
  std::string AppName() override { return "live"; }
  base::StatSession GetStat() override { return {}; }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return "s"; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }
  std::atomic<bool> alive{true};
};

double Duration(const std::string& path) {
  auto r = Run("timeout 60 ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  try {
    return std::stod(r.out);
  } catch (...) {
    return -1;
  }
}

// The span of the video packets' timestamps as ffprobe reads them (an FLV's format duration
// comes from its metadata, not from what the file holds).
double VideoSpan(const std::string& path) {
  auto r = Run("timeout 60 ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
  double lo = 1e18, hi = -1e18;
  size_t p = 0;
  while (p < r.out.size()) {
    size_t e = r.out.find('\n', p);
    if (e == std::string::npos) e = r.out.size();
    try {
      double v = std::stod(r.out.substr(p, e - p));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    } catch (...) {
    }
    p = e + 1;
  }
  return hi >= lo ? hi - lo : -1;
}

// ffmpeg decodes the whole input and reports nothing.
std::string DecodeErrors(const std::string& path) {
  return Run("timeout 120 ffmpeg -nostdin -v error -i '" + path + "' -f null -").out;
}

std::string Text(const filesystemlayer::ReadResult& r) {
  return std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
}

std::string ReadDisk(const std::string& path) {
  auto b = fmp4peer::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// The URIs of a playlist in order (segment lines and the map's URI).
std::vector<std::string> Entries(const std::string& m3u8) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < m3u8.size()) {
    size_t e = m3u8.find('\n', p);
    if (e == std::string::npos) e = m3u8.size();
    std::string line = m3u8.substr(p, e - p);
    if (!line.empty() && line[0] != '#') out.push_back(line);
    p = e + 1;
  }
  return out;
}

std::set<std::string> FilesWith(const fs::path& dir, const std::string& ext) {
  std::set<std::string> s;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ext) s.insert(e.path().filename().string());
  return s;
}

class GroupOutputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_ = new fmp4peer::TempDir();
    flv_ = *src_ / "in.flv";
    ASSERT_TRUE(fmp4peer::MakeFlv(flv_, "-c:v libx264 -preset ultrafast -g 25 -c:a aac", 6.0));
    msgs_ = new std::vector<base::RtmpMsg>(fmp4peer::ReadFlvAsRtmp(flv_));
    inDuration_ = Duration(flv_);
    inSpan_ = VideoSpan(flv_);
  }
  static void TearDownTestSuite() {
    delete msgs_;
    delete src_;
  }
  void SetUp() override {
    ASSERT_FALSE(msgs_->empty());
    hls::ResetFileLayersForTesting();
    dash::ResetFileLayersForTesting();
    hlsClock_ = mock::NewFakeClock(mock::Time(std::chrono::milliseconds(kT0Ms)));
    hls::SetPackageClockForTesting(hlsClock_.get());
    groupClock_ = mock::NewFakeClock(mock::Time(std::chrono::milliseconds(kT0Ms)));
    for (auto d : {"flv", "ts", "mp4"}) fs::create_directories(dir_.path() / "rec" / d);
  }
  void TearDown() override {
    hls::SetPackageClockForTesting(nullptr);
    hls::ResetFileLayersForTesting();
    dash::ResetFileLayersForTesting();
  }

  std::shared_ptr<Config> AllOn() {
    auto c = std::make_shared<Config>();
    c->GopCacheConfig.GopNum = 1;
    c->HlsConfig.CommonHttpServerConfig.Enable = true;
    c->HlsConfig.Fmp4.Enable = true;
    c->HlsConfig.MuxerConfig.OutPath = dir_ / "hls";
    c->HlsConfig.MuxerConfig.FragmentDurationMs = 2000;
    c->HlsConfig.MuxerConfig.FragmentNum = 2;
    c->HlsConfig.MuxerConfig.DeleteThreshold = 2;
    c->HlsConfig.MuxerConfig.Record = true;  // the record playlists list every segment
    c->DashConfig.CommonHttpServerConfig.Enable = true;
    c->DashConfig.Config.OutPath = dir_ / "dash";
    c->DashConfig.Config.FragmentDuration = 2;
    RecordingsOn(*c);
    return c;
  }

  // The FLV, TS and MP4 recording files, under rec/.
  void RecordingsOn(Config& c) const {
    c.RecordConfig.EnableFlv = true;
    c.RecordConfig.FlvOutPath = (dir_.path() / "rec" / "flv").string();
    c.RecordConfig.EnableMpegts = true;
    c.RecordConfig.MpegtsOutPath = (dir_.path() / "rec" / "ts").string();
    c.RecordConfig.EnableFmp4 = true;
    c.RecordConfig.Fmp4OutPath = (dir_.path() / "rec" / "mp4").string();
  }

  std::shared_ptr<Group> Make(std::shared_ptr<Config> c, const std::string& stream) {
    GroupOption opt;
    opt.Clock = groupClock_.get();
    return NewGroup("live", stream, std::move(c), opt, &obs_);
  }

  // One input from admission to removal: the first n messages of the source (all by default).
  // alive receives the three liveness answers while the input is on.
  void Publish(Group& g, size_t n = SIZE_MAX, std::array<bool, 3>* alive = nullptr) {
    hlsClock_->Add(std::chrono::seconds(10));  // each input's segments get names of their own
    auto [ctx, err] = g.AddCustomizePubSession(g.StreamName());
    ASSERT_FALSE(err);
    for (size_t i = 0; i < msgs_->size() && i < n; ++i) ctx->FeedRtmpMsg((*msgs_)[i]);
    if (alive) *alive = {g.IsHlsTsMuxerAlive(), g.IsHlsFmp4MuxerAlive(), g.IsDashMuxerAlive()};
    g.DelCustomizePubSession(ctx);
  }

  std::string RecordName(const std::string& stream, const char* ext) const {
    return stream + "-" + std::to_string(kT0Ms / 1000) + "." + ext;
  }

  static fmp4peer::TempDir* src_;
  static std::string flv_;
  static std::vector<base::RtmpMsg>* msgs_;
  static double inDuration_, inSpan_;
  fmp4peer::TempDir dir_;
  std::unique_ptr<mock::Clock> hlsClock_, groupClock_;
  Obs obs_;
};
fmp4peer::TempDir* GroupOutputs::src_ = nullptr;
std::string GroupOutputs::flv_;
std::vector<base::RtmpMsg>* GroupOutputs::msgs_ = nullptr;
double GroupOutputs::inDuration_ = 0;
double GroupOutputs::inSpan_ = 0;

TEST_F(GroupOutputs, EveryOutputOfOneInput) {
  ASSERT_GT(inDuration_, 5.0);
  auto g = Make(AllOn(), "dev_ch");
  std::array<bool, 3> alive{};
  Publish(*g, SIZE_MAX, &alive);
  EXPECT_EQ(alive, (std::array<bool, 3>{true, true, true}));
  EXPECT_FALSE(g->IsHlsTsMuxerAlive());
  EXPECT_FALSE(g->IsHlsFmp4MuxerAlive());
  EXPECT_FALSE(g->IsDashMuxerAlive());

  // HLS: one folder per device and channel, both segment kinds side by side.
  fs::path hlsDir = dir_.path() / "hls" / "dev_ch";
  for (auto f : {"ts-playlist.m3u8", "ts-record.m3u8", "fmp4-playlist.m3u8", "fmp4-record.m3u8", "dev_ch.mp4"}) {
    EXPECT_TRUE(fs::exists(hlsDir / f)) << f;
  }
  std::string live = ReadDisk(hlsDir / "ts-playlist.m3u8");
  std::string rec = ReadDisk(hlsDir / "ts-record.m3u8");
  EXPECT_TRUE(live.starts_with("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:")) << live;
  EXPECT_TRUE(live.ends_with("#EXT-X-ENDLIST\n")) << live;
  EXPECT_TRUE(rec.ends_with("#EXT-X-ENDLIST\n")) << rec;
  EXPECT_EQ(Entries(live).size(), 2u) << live;  // the window of fragment_num segments
  const std::regex tsName("dev_ch-[0-9]{13}-[0-9]+\\.ts");
  auto recTs = Entries(rec);
  ASSERT_GE(recTs.size(), 3u) << rec;
  for (auto& e : recTs) EXPECT_TRUE(std::regex_match(e, tsName)) << e;
  // Every listed segment is on disk and nothing else is: a zero-length last segment is dropped.
  EXPECT_EQ(FilesWith(hlsDir, ".ts"), std::set<std::string>(recTs.begin(), recTs.end()));
  EXPECT_EQ(rec.find("#EXTINF:0.000"), std::string::npos) << rec;
  EXPECT_EQ(DecodeErrors((hlsDir / "ts-record.m3u8").string()), "");
  EXPECT_NEAR(Duration((hlsDir / "ts-record.m3u8").string()), inDuration_, 0.6);

  std::string frec = ReadDisk(hlsDir / "fmp4-record.m3u8");
  EXPECT_NE(frec.find("#EXT-X-MAP:URI=\"dev_ch.mp4\""), std::string::npos) << frec;
  EXPECT_TRUE(ReadDisk(hlsDir / "fmp4-playlist.m3u8").ends_with("#EXT-X-ENDLIST\n"));
  auto recM4s = Entries(frec);
  ASSERT_GE(recM4s.size(), 3u) << frec;
  const std::regex m4sName("dev_ch-[0-9]{13}-[0-9]+\\.m4s");
  for (auto& e : recM4s) EXPECT_TRUE(std::regex_match(e, m4sName)) << e;  // never the init segment
  EXPECT_EQ(FilesWith(hlsDir, ".m4s"), std::set<std::string>(recM4s.begin(), recM4s.end()));
  EXPECT_EQ(DecodeErrors((hlsDir / "fmp4-record.m3u8").string()), "");
  EXPECT_NEAR(Duration((hlsDir / "fmp4-record.m3u8").string()), inDuration_, 0.6);

  // DASH: a folder of the whole stream name.
  fs::path dashDir = dir_.path() / "dash" / "dev_ch";
  ASSERT_TRUE(fs::exists(dashDir / "dev_ch.mpd"));
  EXPECT_TRUE(fs::exists(dashDir / "dev_ch-init.m4v"));
  EXPECT_TRUE(fs::exists(dashDir / "dev_ch-init.m4a"));
  EXPECT_FALSE(FilesWith(dashDir, ".m4v").empty());
  // The manifest names the init and media segments on disk; an init segment with the first
  // listed media segment decodes.
  std::string mpd = ReadDisk(dashDir / "dev_ch.mpd");
  for (auto [ext, codec] : {std::pair{"m4v", "h264"}, {"m4a", "aac"}}) {
    SCOPED_TRACE(ext);
    std::string tmpl = std::string("initialization=\"dev_ch-init.") + ext + "\" media=\"dev_ch-$Number$." + ext +
                       "\" startNumber=\"";
    size_t at = mpd.find(tmpl);
    ASSERT_NE(at, std::string::npos) << mpd;
    std::string first = mpd.substr(at + tmpl.size(), mpd.find('"', at + tmpl.size()) - at - tmpl.size());
    auto joined = fmp4peer::ReadFile((dashDir / (std::string("dev_ch-init.") + ext)).string());
    auto seg = fmp4peer::ReadFile((dashDir / ("dev_ch-" + first + "." + ext)).string());
    ASSERT_FALSE(seg.empty()) << first;
    joined.insert(joined.end(), seg.begin(), seg.end());
    std::string one = dir_ / (std::string("one.") + ext + ".mp4");
    fmp4peer::WriteFile(one, joined);
    EXPECT_EQ(DecodeErrors(one), "");
    auto streams = fmp4peer::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + one + "'").out;
    EXPECT_NE(streams.find(codec), std::string::npos) << streams;
  }

  // Recording files: named by the stream and the admission second, each decodes on its own.
  for (auto [kind, ext] : {std::pair{"flv", "flv"}, {"ts", "ts"}, {"mp4", "mp4"}}) {
    SCOPED_TRACE(kind);
    fs::path f = dir_.path() / "rec" / kind / RecordName("dev_ch", ext);
    ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(FilesWith(f.parent_path(), std::string(".") + ext).size(), 1u);
    EXPECT_EQ(DecodeErrors(f.string()), "");
    EXPECT_NEAR(VideoSpan(f.string()), inSpan_, 0.2);
    auto streams = fmp4peer::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + f.string() + "'").out;
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  }
  auto flvBytes = fmp4peer::ReadFile((dir_.path() / "rec" / "flv" / RecordName("dev_ch", "flv")).string());
  ASSERT_GT(flvBytes.size(), 13u);
  EXPECT_EQ(std::vector<uint8_t>(flvBytes.begin(), flvBytes.begin() + 13),
            (std::vector<uint8_t>{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));

  // Clean-up asked once per muxer with the folder it used; segment events reached the observer.
  std::lock_guard lk(obs_.mu);
  std::map<std::string, std::string> byKind;
  for (auto& c : obs_.cleanups) {
    EXPECT_EQ(c.app, "live");
    EXPECT_EQ(c.stream, "dev_ch");
    EXPECT_TRUE(byKind.emplace(c.kind, c.path).second) << c.kind;
  }
  EXPECT_EQ(byKind, (std::map<std::string, std::string>{
                        {"ts", hlsDir.string()}, {"fmp4", hlsDir.string()}, {"dash", dashDir.string()}}));
  size_t tsCloses = 0;
  for (auto& e : obs_.tsEvents) tsCloses += e.Event == "close";
  EXPECT_EQ(tsCloses, recTs.size());
  EXPECT_FALSE(obs_.fmp4Events.empty());
  g->Dispose();
}

// The memory layers hold the same playlists, under the same names, as the disk layers.
TEST_F(GroupOutputs, MemoryLayerWritesTheDiskPlaylists) {
  auto conf = AllOn();
  conf->RecordConfig = {};
  auto names = {"ts-playlist.m3u8", "ts-record.m3u8", "fmp4-playlist.m3u8", "fmp4-record.m3u8"};
  fs::path hlsDir = dir_.path() / "hls" / "dev_ch";
  std::map<std::string, std::string> disk;
  {
    auto g = Make(conf, "dev_ch");
    Publish(*g);
    g->Dispose();
    for (auto n : names) disk[n] = ReadDisk(hlsDir / n);
  }
  fs::remove_all(dir_.path() / "hls");
  hls::ResetFileLayersForTesting();
  hls::SetUseMemoryAsDiskFlag(true, true, false);
  hlsClock_->Set(mock::Time(std::chrono::milliseconds(kT0Ms)));  // the same names again
  auto g = Make(conf, "dev_ch");
  Publish(*g);
  g->Dispose();
  for (auto n : names) {
    SCOPED_TRACE(n);
    auto r = hls::PlaylistLayer().ReadFile((hlsDir / n).string());
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(disk[n].empty());
    EXPECT_EQ(Text(r), disk[n]);
    for (auto& e : Entries(disk[n])) EXPECT_FALSE(hls::SegmentLayer().ReadFile((hlsDir / e).string()).err) << e;
  }
  EXPECT_FALSE(fs::exists(hlsDir / "ts-playlist.m3u8"));  // nothing reached the disk
}

// Which switches make which muxer, and whether it gets any media.
TEST_F(GroupOutputs, SwitchesDecideTheOutputs) {
  struct Case {
    const char* name;
    void (*set)(Config&);
    std::array<bool, 3> alive;      // ts, fmp4, dash muxers while the input is on
    std::array<bool, 3> written;    // ts playlist, fmp4 playlist, mpd
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, {false, false, false}, {false, false, false}},
      {"hls https only", [](Config& c) { c.HlsConfig.CommonHttpServerConfig.EnableHttps = true; }, {true, false, false},
       {true, false, false}},
      // An HTTPS-only fMP4 or DASH muxer exists but no remuxer feeds it.
      {"hls fmp4 https only", [](Config& c) { c.HlsConfig.Fmp4.EnableHttps = true; }, {false, true, false},
       {false, false, false}},
      {"hls fmp4 https with fmp4 recording",
       [](Config& c) {
         c.HlsConfig.Fmp4.EnableHttps = true;
         c.RecordConfig.EnableFmp4 = true;
       },
       {false, true, false}, {false, true, false}},
      {"dash https only", [](Config& c) { c.DashConfig.CommonHttpServerConfig.EnableHttps = true; },
       {false, false, true}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "hls");
    fs::remove_all(dir_.path() / "dash");
    auto conf = std::make_shared<Config>();
    conf->HlsConfig.MuxerConfig.OutPath = dir_ / "hls";
    conf->HlsConfig.MuxerConfig.FragmentDurationMs = 2000;
    conf->HlsConfig.MuxerConfig.FragmentNum = 3;
    conf->DashConfig.Config.OutPath = dir_ / "dash";
    conf->RecordConfig.Fmp4OutPath = (dir_.path() / "rec" / "mp4").string();
    c.set(*conf);
    {
      std::lock_guard lk(obs_.mu);
      obs_.cleanups.clear();
    }
    auto g = Make(conf, "cam");
    std::array<bool, 3> alive{};
    Publish(*g, SIZE_MAX, &alive);
    g->Dispose();
    EXPECT_EQ(alive, c.alive);
    std::array<bool, 3> written = {fs::exists(dir_.path() / "hls" / "cam" / "ts-playlist.m3u8"),
                                   fs::exists(dir_.path() / "hls" / "cam" / "fmp4-playlist.m3u8"),
                                   fs::exists(dir_.path() / "dash" / "cam" / "cam.mpd")};
    EXPECT_EQ(written, c.written);
    std::lock_guard lk(obs_.mu);
    EXPECT_EQ(obs_.cleanups.size(), static_cast<size_t>(c.alive[0] + c.alive[1] + c.alive[2]));
  }
}

// A recording folder that is gone, or a stream name that would leave the output roots: that
// output is skipped, the others go on, and no clean-up ever names a folder outside a root.
TEST_F(GroupOutputs, UnusableFoldersAndNamesAreSkipped) {
  auto conf = AllOn();
  fs::remove_all(dir_.path() / "rec" / "ts");
  auto g = Make(conf, "cam");
  Publish(*g);
  g->Dispose();
  EXPECT_FALSE(fs::exists(dir_.path() / "rec" / "ts"));
  EXPECT_TRUE(fs::exists(dir_.path() / "rec" / "flv" / RecordName("cam", "flv")));
  EXPECT_TRUE(fs::exists(dir_.path() / "hls" / "cam" / "ts-playlist.m3u8"));

  for (const char* bad : {"..", "x_.."}) {
    SCOPED_TRACE(bad);
    {
      std::lock_guard lk(obs_.mu);
      obs_.cleanups.clear();
    }
    auto b = Make(conf, bad);
    std::array<bool, 3> alive{};
    Publish(*b, 50, &alive);
    b->Dispose();
    EXPECT_FALSE(alive[0]);
    EXPECT_FALSE(alive[1]);
    EXPECT_EQ(alive[2], std::string(bad) != "..");  // "x_.." is a plain folder name for DASH
    std::lock_guard lk(obs_.mu);
    for (auto& c : obs_.cleanups) {
      EXPECT_TRUE(c.path.starts_with((dir_.path() / "dash").string() + "/")) << c.path;
    }
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "hls" / "cam" / "ts-playlist.m3u8"));
}

// A disk that refuses the recordings for a while (here the file size limit) costs the frames of
// that while only: every file still reads to the input's end, with no partial tag, packet or
// fragment in the middle.
TEST_F(GroupOutputs, RecordingsRefusedForAWhileReadToTheEnd) {
  auto conf = std::make_shared<Config>();
  conf->GopCacheConfig.GopNum = 1;
  RecordingsOn(*conf);
  auto g = Make(conf, "cam");
  auto [ctx, err] = g->AddCustomizePubSession("cam");
  ASSERT_FALSE(err);
  const size_t n = msgs_->size(), third = n / 3;
  for (size_t i = 0; i < third; ++i) ctx->FeedRtmpMsg((*msgs_)[i]);
  const std::array<fs::path, 3> files = {dir_.path() / "rec" / "flv" / RecordName("cam", "flv"),
                                         dir_.path() / "rec" / "ts" / RecordName("cam", "ts"),
                                         dir_.path() / "rec" / "mp4" / RecordName("cam", "mp4")};
  uintmax_t biggest = 0;
  for (const auto& f : files) biggest = std::max(biggest, fs::file_size(f));
  {
    base::testing::SizeLimit limit(biggest + 20000);
    for (size_t i = third; i < 2 * third; ++i) ctx->FeedRtmpMsg((*msgs_)[i]);
  }
  for (size_t i = 2 * third; i < n; ++i) ctx->FeedRtmpMsg((*msgs_)[i]);
  g->DelCustomizePubSession(ctx);
  g->Dispose();
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_NEAR(VideoSpan(f.string()), inSpan_, 0.2);
    EXPECT_EQ(fmp4peer::Run("timeout 60 ffprobe -v error -show_packets -of csv -o /dev/null '" + f.string() + "'").out, "");
  }
}

// A second input within the same second reopens the same recording names and truncates them.
TEST_F(GroupOutputs, SecondInputInTheSameSecondTruncatesTheRecordings) {
  auto g = Make(AllOn(), "cam");
  Publish(*g);
  size_t third = msgs_->size() / 3;
  Publish(*g, third);
  g->Dispose();
  for (auto [kind, ext] : {std::pair{"flv", "flv"}, {"ts", "ts"}, {"mp4", "mp4"}}) {
    SCOPED_TRACE(kind);
    fs::path f = dir_.path() / "rec" / kind / RecordName("cam", ext);
    EXPECT_EQ(FilesWith(f.parent_path(), std::string(".") + ext).size(), 1u);
    double d = VideoSpan(f.string());
    EXPECT_GT(d, 0.5);
    EXPECT_LT(d, inSpan_ / 2);
  }
  std::lock_guard lk(obs_.mu);
  EXPECT_EQ(obs_.cleanups.size(), 6u);  // three muxers per input
}

// An input that timed out leaves its outputs; the next input closes them before making its own.
TEST_F(GroupOutputs, OutputsLeftByATimedOutInputAreClosedByTheNext) {
  auto conf = AllOn();
  conf->SrtConfig.PubTimeoutSec = 1;
  auto g = Make(conf, "cam");
  auto srt = std::make_shared<FakeSrtPub>();
  ASSERT_FALSE(g->AddSrtPubSession(srt));
  for (size_t i = 0; i < msgs_->size() / 2; ++i) g->OnReadRtmpAvMsg((*msgs_)[i]);
  srt->alive = false;
  for (uint32_t t = 1; t <= 4 && g->HasInSession(); ++t) g->Tick(t);
  ASSERT_FALSE(g->HasInSession());
  EXPECT_TRUE(g->IsHlsTsMuxerAlive());  // the time-out closes the input only

  Publish(*g);
  g->Dispose();
  std::lock_guard lk(obs_.mu);
  int ts = 0;
  for (auto& c : obs_.cleanups) ts += c.kind == "ts";
  EXPECT_EQ(ts, 2);
  fs::path hlsDir = dir_.path() / "hls" / "cam";
  std::string rec = ReadDisk(hlsDir / "ts-record.m3u8");
  // Both inputs' segments are listed and on disk; the first input's last one was closed.
  EXPECT_EQ(FilesWith(hlsDir, ".ts").size(), Entries(rec).size());
  EXPECT_NE(rec.find("#EXT-X-DISCONTINUITY"), std::string::npos) << rec;
}

}  // namespace
}  // namespace logic
