#include "vidadedav/pkg/hls/ts_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/storage/storage.h"

namespace hls {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kT0 = 1700000000000;  // fake wall clock, Unix ms

size_t Count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

struct Events : ITsMuxerObserver {
  int opens = 0;
  std::vector<base::HlsMakeTsInfo> infos;
  void OnFragmentOpen() override { ++opens; }
  void OnHlsMakeTs(base::HlsMakeTsInfo info) override { infos.push_back(std::move(info)); }
};

class TsMuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFileLayersForTesting();
    clock_ = mock::NewFakeClock(mock::Time(std::chrono::milliseconds(kT0)));
    SetPackageClockForTesting(clock_.get());
  }
  void TearDown() override {
    SetPackageClockForTesting(nullptr);
    ResetFileLayersForTesting();
  }
  MuxerConfig Config(int t = 3000, int num = 6, int del = 2, int mode = 0) {
    MuxerConfig c;
    c.OutPath = dir_.path().string();
    c.FragmentDurationMs = t;
    c.FragmentNum = num;
    c.DeleteThreshold = del;
    c.CleanupMode = mode;
    c.RecordPlaylist = true;
    return c;
  }
  // One frame: a packet of 188 bytes; video unless sid says otherwise. Each frame moves the
  // wall clock by 1 ms so that segment names differ.
  void Feed(TsMuxer& m, uint64_t ts, bool boundary, uint8_t sid = 0xE0) {
    mpegts::Frame f;
    f.Sid = sid;
    f.Pts = ts;
    f.Dts = ts;
    std::vector<uint8_t> pkt(188, 0);
    pkt[0] = 0x47;
    m.FeedMpegts(pkt, f, boundary);
    clock_->Add(std::chrono::milliseconds(1));
  }
  std::string Read(const std::string& p) {
    auto r = ReadFile(p, "m3u8");
    return std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  size_t SegmentFiles(const std::string& folder) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".ts") ++n;
    return n;
  }

  fmp4peer::TempDir dir_;
  std::unique_ptr<mock::Clock> clock_;
};

TEST_F(TsMuxerTest, LivePlaylistAfterTheFirstCut) {
  Events ev;
  auto m = NewTsMuxer("cam", Config(), &ev, nullptr);
  m->Start();
  m->FeedPatPmt(std::vector<uint8_t>(376, 0x47));
  Feed(*m, 0, false);  // before any boundary: dropped, no file
  EXPECT_EQ(SegmentFiles(m->OutPath()), 0u);
  for (uint64_t s = 1; s <= 4; ++s) Feed(*m, s * 90000, true);
  std::string want =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:3.000,\ncam-1700000000001-0.ts\n";
  EXPECT_EQ(Read(m->LivePlaylistPath()), want);
  EXPECT_EQ(Read(m->RecordPlaylistPath()),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:3.000,\ncam-1700000000001-0.ts\n#EXT-X-ENDLIST\n");
  // Segment 0 begins with PAT/PMT and holds three frames.
  EXPECT_EQ(fs::file_size(m->OutPath() + "/cam-1700000000001-0.ts"), 376u + 3 * 188);
  ASSERT_EQ(ev.infos.size(), 3u);  // open 0, close 0, open 1
  EXPECT_EQ(ev.opens, 2);
  EXPECT_EQ(ev.infos[1].Event, "close");
  EXPECT_EQ(ev.infos[1].Duration, 3.0);
  EXPECT_EQ(ev.infos[1].TsFile, m->OutPath() + "/cam-1700000000001-0.ts");
  EXPECT_EQ(ev.infos[1].EventCommonInfo.StreamName, "cam");
  EXPECT_EQ(ev.infos[2].Event, "open");
  EXPECT_EQ(ev.infos[2].Id, 1);

  // The second segment is not a discontinuity; a 3.6 s one raises the target to 4.
  Feed(*m, 360000 + 54000, false);
  Feed(*m, 360000 + 324000, true);
  std::string live = Read(m->LivePlaylistPath());
  EXPECT_NE(live.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << live;
  EXPECT_NE(live.find("#EXTINF:3.600,\ncam-"), std::string::npos);
  EXPECT_EQ(live.find("#EXT-X-DISCONTINUITY", live.find("#EXTINF:3.000")), std::string::npos);
  m->Dispose();
}

TEST_F(TsMuxerTest, ForcedSplits) {
  struct Case {
    uint64_t start;
    uint64_t next;
    bool cuts;
  } cases[] = {
      {90000 * 10, 90000 * 10 + 337500, false},  // exactly 1.25 T ahead
      {90000 * 10, 90000 * 10 + 337501, true},
      {90000 * 10, 90000 * 9, false},  // exactly one second back
      {90000 * 10, 90000 * 9 - 1, true},
  };
  for (const auto& c : cases) {
    ResetFileLayersForTesting();
    Events ev;
    auto m = NewTsMuxer("cam", Config(), &ev, nullptr);
    m->Start();
    Feed(*m, c.start, true);
    Feed(*m, c.start + 9000, false);
    Feed(*m, c.next, false);
    EXPECT_EQ(ev.opens, c.cuts ? 2 : 1) << c.next;
    if (c.cuts) {
      // Duration counted up to the last frame before the jump; the new segment is a discontinuity.
      std::string live = Read(m->LivePlaylistPath());
      EXPECT_NE(live.find("#EXTINF:0.100,"), std::string::npos) << live;
      Feed(*m, c.next + 3 * 90000, true);
      live = Read(m->LivePlaylistPath());
      EXPECT_EQ(Count(live, "#EXT-X-DISCONTINUITY\n#EXTINF"), 2u) << live;
    }
    fs::remove_all(m->OutPath());
  }
}

// A camera-like stream (25 fps, B-frame decode order, AAC ahead of the video by 150 ms)
// against the target length: a segment starts at a key frame unless the group of pictures is
// longer than 1.25 T, every key frame after a cut inside a group starts the next segment, and
// only the muxer's first segment is marked discontinuous.
TEST_F(TsMuxerTest, CutsFollowTheGroupsOfPictures) {
  struct Case {
    int gopS;
    int t;
  } cases[] = {{1, 1000}, {2, 1000}, {4, 1000}, {10, 1000}, {1, 3000}, {2, 3000}, {4, 3000},
               {10, 3000}, {1, 5000}, {2, 5000}, {4, 5000}, {10, 5000}, {3, 2500}, {5, 4000}};
  struct Obs : ITsMuxerObserver {
    const bool* key = nullptr;
    std::vector<bool> openedAtKey;
    std::vector<double> durations;
    void OnFragmentOpen() override { openedAtKey.push_back(*key); }
    void OnHlsMakeTs(base::HlsMakeTsInfo info) override {
      if (info.Event == "close") durations.push_back(info.Duration);
    }
  };
  for (const auto& c : cases) {
    for (bool byVideo : {true, false}) {
      SCOPED_TRACE(fmt::format("gop={}s T={}ms boundary_by_video={}", c.gopS, c.t, byVideo));
      ResetFileLayersForTesting();
      bool key = false;
      Obs ev;
      ev.key = &key;
      MuxerConfig cfg = Config(c.t);
      cfg.BoundaryByVideo = byVideo;
      auto m = NewTsMuxer("cam", cfg, &ev, nullptr);
      m->Start();
      constexpr uint64_t kFrame = 3600;      // 25 fps in 90 kHz ticks
      constexpr uint64_t kAudio = 1920;      // 1024 samples at 48 kHz
      const int gop = c.gopS * 25;
      const int frames = std::max(4 * gop, 25 * 40);
      std::vector<uint8_t> pkt(188, 0x47);
      uint64_t audioPts = 13500;
      int keys = 0, keysOpening = 0;
      for (int i = 0; i < frames; ++i) {
        uint64_t dts = 90000 + static_cast<uint64_t>(i) * kFrame;
        for (; audioPts < dts + 13500; audioPts += kAudio) {
          mpegts::Frame a;
          a.Sid = 0xC0;
          a.Pts = a.Dts = audioPts;
          key = false;
          m->FeedMpegts(pkt, a, false);
        }
        mpegts::Frame v;
        v.Sid = 0xE0;
        v.Dts = dts;
        v.Pts = dts + 2 * kFrame;
        v.Key = i % gop == 0;
        key = v.Key;
        size_t before = ev.openedAtKey.size();
        m->FeedMpegts(pkt, v, v.Key);
        if (v.Key && i > 0) {
          ++keys;
          keysOpening += ev.openedAtKey.size() > before;
        }
      }
      std::string rec = Read(m->RecordPlaylistPath());
      m->Dispose();
      ASSERT_GE(ev.durations.size(), 3u);
      ev.durations.pop_back();  // the last one ends with the input
      const double t = c.t / 1000.0;
      const bool longGop = c.gopS > 1.25 * t;
      // Audio runs up to 150 ms ahead and may stretch a segment when it takes part.
      const double slack = byVideo ? 0.001 : 0.2;
      for (double d : ev.durations) {
        if (longGop) {
          EXPECT_LE(d, 1.25 * t + 0.04 + slack);
        } else {
          EXPECT_GE(d, t - 0.001);
          EXPECT_LE(d, t + c.gopS + slack);
        }
      }
      size_t fromKey = std::count(ev.openedAtKey.begin(), ev.openedAtKey.end(), true);
      if (!longGop) EXPECT_EQ(fromKey, ev.openedAtKey.size());
      EXPECT_GT(fromKey, 0u);
      if (longGop) EXPECT_EQ(keysOpening, keys) << "each key frame after a cut inside a group starts a segment";
      EXPECT_EQ(Count(rec, "#EXT-X-DISCONTINUITY"), 1u) << rec;
      EXPECT_TRUE(rec.find("#EXT-X-DISCONTINUITY\n#EXTINF") == rec.find("\n\n") + 2) << rec;
      fs::remove_all(m->OutPath());
    }
  }
}

// Video that stops while its audio goes on (audio taking part in the cuts): the audio is cut
// once it runs past the bound, so the playlist goes on.
TEST_F(TsMuxerTest, AudioIsCutWhenTheVideoStops) {
  Events ev;
  auto m = NewTsMuxer("cam", Config(1000), &ev, nullptr);
  m->Start();
  Feed(*m, 0, true);
  Feed(*m, 3600, false);
  for (uint64_t ts = 1920; ts < 10 * 90000; ts += 1920) Feed(*m, ts, false, 0xC0);
  EXPECT_GE(ev.opens, 5);
  m->Dispose();
}

// A stream whose frames never open a segment logs that once, not per frame.
TEST_F(TsMuxerTest, UnplacedFramesWarnOnce) {
  MuxerConfig c = Config(1000);
  c.BoundaryByVideo = true;
  auto m = NewTsMuxer("cam", c, nullptr, nullptr);
  std::vector<std::string> lines;
  auto [log, err] = vorniklog::New({[&](vorniklog::Option& o) {
    o.IsToStdout = false;
    o.HookBackendOutFn = [&](vorniklog::Level, std::span<const uint8_t> b) { lines.emplace_back(b.begin(), b.end()); };
  }});
  ASSERT_FALSE(err);
  m->WithLog(log);
  m->Start();
  for (uint64_t s = 0; s <= 50; ++s) Feed(*m, s * 1920, false, 0xC0);
  size_t warned = 0;
  for (auto& l : lines) warned += l.find("FeedMpegts V not opened") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  m->Dispose();
}

TEST_F(TsMuxerTest, CleanupModeTwoDeletesBehindTheWindow) {
  auto m = NewTsMuxer("cam", Config(1000, 6, 2, CleanupModeAsap), nullptr, nullptr);
  m->Start();
  for (uint64_t s = 0; s <= 11; ++s) Feed(*m, s * 90000, true);  // closes segments 0..10
  std::string live = Read(m->LivePlaylistPath());
  EXPECT_NE(live.find("#EXT-X-MEDIA-SEQUENCE:5\n"), std::string::npos) << live;
  EXPECT_EQ(Count(live, "#EXTINF"), 6u);
  EXPECT_EQ(Count(live, "#EXT-X-DISCONTINUITY"), 0u) << "the first segment left the window";
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(m->OutPath())) left.insert(e.path().filename().string());
  auto has = [&](int id) {
    for (auto& n : left)
      if (n.ends_with("-" + std::to_string(id) + ".ts")) return true;
    return false;
  };
  for (int id = 0; id <= 2; ++id) EXPECT_FALSE(has(id)) << id;
  for (int id = 3; id <= 11; ++id) EXPECT_TRUE(has(id)) << id;
  EXPECT_FALSE(left.count("ts-record.m3u8"));
  m->Dispose();
}

TEST_F(TsMuxerTest, DisposeAfterACutListsNothingNew) {
  auto m = NewTsMuxer("cam", Config(1000), nullptr, nullptr);
  m->Start();
  for (uint64_t s = 0; s <= 2; ++s) Feed(*m, s * 90000, true);
  std::string before = Read(m->LivePlaylistPath());
  m->Dispose();
  EXPECT_EQ(Read(m->LivePlaylistPath()), before);
  EXPECT_EQ(SegmentFiles(m->OutPath()), 2u) << "the empty last segment is removed";

  // With media in the last segment the playlist ends.
  auto n = NewTsMuxer("cam2", Config(1000), nullptr, nullptr);
  n->Start();
  Feed(*n, 0, true);
  Feed(*n, 45000, false);
  n->Dispose();
  std::string live = Read(n->LivePlaylistPath());
  EXPECT_TRUE(live.ends_with("#EXTINF:0.500,\ncam2-1700000000003-0.ts\n#EXT-X-ENDLIST\n")) << live;
}

TEST_F(TsMuxerTest, BoundaryByVideoIgnoresAudio) {
  MuxerConfig c = Config(1000);
  c.BoundaryByVideo = true;
  auto m = NewTsMuxer("cam", c, nullptr, nullptr);
  m->Start();
  for (uint64_t s = 0; s <= 5; ++s) Feed(*m, s * 90000, true, 0xC0);
  EXPECT_EQ(SegmentFiles(m->OutPath()), 0u);
  m->Dispose();
}

TEST_F(TsMuxerTest, RecordPlaylistContinuesAcrossMuxers) {
  {
    auto m = NewTsMuxer("cam", Config(4000), nullptr, nullptr);
    m->Start();
    Feed(*m, 0, true);
    Feed(*m, 4 * 90000, true);  // one 4 s segment
    m->Dispose();
  }
  auto m = NewTsMuxer("cam", Config(1000), nullptr, nullptr);
  m->Start();
  Feed(*m, 0, true);
  Feed(*m, 90000, true);
  m->Dispose();
  std::string rec = Read(m->RecordPlaylistPath());
  EXPECT_NE(rec.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("#EXT-X-ENDLIST"), rec.size() - 15) << "one ENDLIST, at the end";
  EXPECT_EQ(Count(rec, "#EXTINF"), 2u);
  EXPECT_NE(rec.find("#EXTINF:4.000,"), std::string::npos);
  EXPECT_LT(rec.find("#EXTINF:4.000,"), rec.find("#EXTINF:1.000,"));
}

TEST_F(TsMuxerTest, RecordMuxerMovesIntoTheRecordingLayout) {
  for (bool memory : {false, true}) {
    ResetFileLayersForTesting();
    SetUseMemoryAsDiskFlag(memory, false, false);
    int cleaned = 0;
    MuxerConfig c = Config(4000);
    c.Record = true;
    auto conf = std::make_shared<storage::Bootstrap>();
    conf->Storage.FragmentDurationS = 4;
    c.Conf = conf;
    Events ev;
    auto m = NewTsMuxer("dev1_ch2", c, &ev, [&] { ++cleaned; });
    m->Start();
    m->FeedPatPmt(std::vector<uint8_t>(376, 0x47));
    int64_t opened = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
    Feed(*m, 0, true);
    Feed(*m, 360000, true);  // 4.0 s
    std::string want = JoinPath({c.OutPath, "dev1", "ch2", LocalDay(opened), std::to_string(opened) + "-4000.ts"});
    EXPECT_TRUE(fs::exists(want)) << want << " memory=" << memory;
    EXPECT_EQ(fs::file_size(want), 376u + 188);
    EXPECT_EQ(cleaned, 1);
    EXPECT_FALSE(fs::exists(m->LivePlaylistPath()));
    EXPECT_TRUE(ReadFile(m->LivePlaylistPath(), "m3u8").err) << "record muxers write no playlist";
    m->Dispose();  // the last segment is empty: nothing moved
    EXPECT_EQ(cleaned, 1);
    fs::remove_all(dir_.path() / "dev1");
  }
  // Without "_" segments stay in the stream folder.
  ResetFileLayersForTesting();
  MuxerConfig c = Config(1000);
  c.Record = true;
  auto m = NewTsMuxer("cam1", c, nullptr, nullptr);
  m->Start();
  Feed(*m, 0, true);
  Feed(*m, 90000, true);
  EXPECT_EQ(SegmentFiles(dir_ / "cam1"), 2u);
  m->Dispose();
}

// A video key frame starts a segment once T is reached, also when the remuxer did not flag it
// (its flag waits for cached audio, which a source that bunches its audio seldom leaves).
TEST_F(TsMuxerTest, KeyFramesCutWithoutTheRemuxerFlag) {
  auto m = NewTsMuxer("cam", Config(2000), nullptr, nullptr);
  m->Start();
  auto feed = [&](uint64_t ts, bool key, bool boundary, uint8_t sid = 0xE0) {
    mpegts::Frame f;
    f.Sid = sid;
    f.Pts = f.Dts = ts;
    f.Key = key;
    std::vector<uint8_t> pkt(188, 0);
    pkt[0] = 0x47;
    m->FeedMpegts(pkt, f, boundary);
    clock_->Add(std::chrono::milliseconds(1));
  };
  feed(0, true, true);
  for (uint64_t s = 0; s < 8; ++s) {
    for (uint64_t i = 1; i < 50; ++i) feed(s * 180000 + i * 3600, false, false);  // 25 fps
    feed(s * 180000 + 90000, false, false, 0xC0);                                 // audio between
    feed((s + 1) * 180000, true, false);                                          // key frame, no flag
  }
  m->Dispose();
  std::string live = Read(m->LivePlaylistPath());
  EXPECT_EQ(Count(live, "#EXTINF:2.000,"), 6u) << live;  // the window of six, each one GOP
  EXPECT_EQ(Count(live, "#EXT-X-DISCONTINUITY"), 0u) << live;
}

// Each segment begins with PAT and PMT; their continuity counters go on from the previous
// segment, so a player reading the segments back to back sees no jump on PID 0 or the PMT PID.
TEST_F(TsMuxerTest, PatPmtContinuityRunsAcrossSegments) {
  auto m = NewTsMuxer("cam", Config(1000), nullptr, nullptr);
  m->Start();
  std::vector<uint8_t> psi = mpegts::PackPat();
  std::vector<uint8_t> pmt = mpegts::PackPmt(7, 10);
  psi.insert(psi.end(), pmt.begin(), pmt.end());
  m->FeedPatPmt(psi);
  for (uint64_t s = 0; s <= 3; ++s) Feed(*m, s * 90000, true);  // three closed segments
  m->Dispose();                                                  // the empty fourth is dropped
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(m->OutPath()))
    if (e.path().extension() == ".ts") names.push_back(e.path().string());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(a.rfind('-') + 1)) < std::stoi(b.substr(b.rfind('-') + 1));
  });
  ASSERT_EQ(names.size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    auto r = ReadFile(names[i], "ts");
    ASSERT_GE(r.data.size(), 376u) << names[i];
    const uint8_t* b = r.data.data();
    EXPECT_EQ((b[1] & 0x1F) << 8 | b[2], 0x0000);
    EXPECT_EQ((b[189] & 0x1F) << 8 | b[190], mpegts::kPidPmt);
    EXPECT_EQ(b[3] & 0x0F, static_cast<int>(i)) << "PAT of segment " << i;
    EXPECT_EQ(b[188 + 3] & 0x0F, static_cast<int>(i)) << "PMT of segment " << i;
    // The rest of both packets is what was fed.
    EXPECT_TRUE(std::equal(b + 4, b + 188, psi.begin() + 4));
    EXPECT_TRUE(std::equal(b + 192, b + 376, psi.begin() + 192));
  }
}

// The record playlist is kept only when asked for, and only in the cleanup modes that keep
// every segment.
TEST_F(TsMuxerTest, RecordPlaylistOnlyWhenAsked) {
  struct Case {
    bool recordPlaylist;
    int mode;
    bool written;
  } cases[] = {
      {false, 0, false}, {false, 1, false}, {false, 2, false},
      {true, 0, true},   {true, 1, true},   {true, 2, false},
  };
  for (const auto& c : cases) {
    ResetFileLayersForTesting();
    MuxerConfig conf = Config(1000, 6, 2, c.mode);
    conf.RecordPlaylist = c.recordPlaylist;
    auto m = NewTsMuxer("cam", conf, nullptr, nullptr);
    m->Start();
    Feed(*m, 0, true);
    Feed(*m, 90000, true);
    m->Dispose();
    EXPECT_FALSE(ReadFile(m->LivePlaylistPath(), "m3u8").err) << c.mode;
    EXPECT_EQ(!ReadFile(m->RecordPlaylistPath(), "m3u8").err, c.written)
        << "recordPlaylist=" << c.recordPlaylist << " mode=" << c.mode;
    fs::remove_all(m->OutPath());
  }
}

TEST_F(TsMuxerTest, StreamNamesThatLeaveTheRootWriteNothing) {
  fs::create_directory(dir_ / "root");
  for (const char* name : {"..", "a_..", "../x", "_.."}) {
    MuxerConfig c = Config(1000);
    c.OutPath = dir_ / "root";
    auto m = NewTsMuxer(name, c, nullptr, nullptr);
    m->Start();
    Feed(*m, 0, true);
    Feed(*m, 90000, true);
    m->Dispose();
  }
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(dir_.path())) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{dir_ / "root"});
}

}  // namespace
}  // namespace hls
