#include "vidadedav/pkg/hls/segmenter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "lib/recording/cloud/index.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/storage/storage.h"

namespace hls {

using vornikerrors::Error;

namespace {
std::atomic<mock::Clock*> gClock{nullptr};
}

mock::Clock& PackageClock() {
  mock::Clock* c = gClock.load();
  return c ? *c : mock::StdClock();
}
void SetPackageClockForTesting(mock::Clock* c) { gClock.store(c); }

std::string CurrentWorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string FormatFragmentInfo(const fragmentInfo& f) {
  return fmt::format("{{id:{} duration:{} discont:{} filename:{} startMs:{}}}", f.id, f.duration, f.discont,
                     f.filename, f.startMs);
}

std::string BuildLivePlaylist(const playlistStyle& style, const std::vector<fragmentInfo>& window, int64_t fragmentDurationMs,
                              int mediaSequence, bool last) {
  double maxFrag = static_cast<double>(fragmentDurationMs) / 1000;
  for (const auto& f : window)
    if (f.duration > maxFrag) maxFrag = f.duration + 0.5;
  std::string s = "#EXTM3U\n";
  s += fmt::format("#EXT-X-VERSION:{}\n", style.version);
  if (style.allowCacheLine) s += "#EXT-X-ALLOW-CACHE:NO\n";
  s += fmt::format("#EXT-X-TARGETDURATION:{}\n", static_cast<int>(maxFrag));
  s += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", mediaSequence);
  s += style.afterSequence;
  for (const auto& f : window) {
    if (f.discont) s += "#EXT-X-DISCONTINUITY\n";
    s += fmt::format("#EXTINF:{:.3f},\n{}\n", f.duration, f.filename);
  }
  if (last) s += "#EXT-X-ENDLIST\n";
  return s;
}

std::string BuildRecordPlaylistHead(const playlistStyle& style, int targetDuration) {
  return fmt::format("#EXTM3U\n#EXT-X-VERSION:{}\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n{}", style.version,
                     targetDuration, style.afterSequence);
}

segmenterCore::segmenterCore(std::string streamName, MuxerConfig config, std::function<void()> cleanCb)
    : uk_(base::GenUkHlsMuxer()),
      streamName_(std::move(streamName)),
      config_(std::move(config)),
      log_(Log()),
      cleanCb_(std::move(cleanCb)) {
  outPath_ = config_.Record ? RecordMuxerOutPath(config_.OutPath, streamName_)
                            : PathStrategy().GetMuxerOutPath(config_.OutPath, streamName_);
  // Names come from publishers: a name that would place files outside the root gets none.
  safeName_ = IsSafeStreamName(streamName_) && IsPathInside(config_.OutPath, outPath_);
  int64_t size = std::max<int64_t>(0, config_.FragmentNum) + std::max<int64_t>(0, config_.DeleteThreshold) + 1;
  frags_.resize(static_cast<size_t>(size));
}

int64_t segmenterCore::segmentStartMs(int64_t backMs) const {
  if (frameTimeMs_ > 0) return frameTimeMs_ - backMs;
  return std::chrono::duration_cast<std::chrono::milliseconds>(PackageClock().Now().time_since_epoch()).count();
}

bool segmenterCore::ensureDir() {
  if (!safeName_) {
    log_.Errorf("[{}] stream name leaves the hls output root, no files written. streamName={}", uk_, streamName_);
    return false;
  }
  SegmentLayer().MkdirAll(outPath_, 0777);
  if (Error e = PlaylistLayer().MkdirAll(outPath_, 0777)) {
    log_.Errorf("[{}] mkdir hls output path failed. path={}, err={}", uk_, outPath_, e.Text());
  }
  return true;
}

Error segmenterCore::openSegment(const std::string& fileName, const std::string& path, std::span<const uint8_t> prefix,
                                 bool discont, int64_t nowMs) {
  if (opened_ || !safeName_) return vornikerrors::Wrap(ErrHls);
  if (Error e = fragment_.OpenFile(path)) return e;
  fragmentWriteFail_.Reset();
  if (!prefix.empty()) {
    if (Error e = fragment_.WriteFile(prefix)) {
      fragment_.CloseFile();
      SegmentLayer().Remove(path);
      return e;
    }
  }
  opened_ = true;
  int id = nextId();
  fragmentInfo& f = slot(id);
  f = fragmentInfo{id, 0, discont, fileName, nowMs};
  return {};
}

Error segmenterCore::closeSegment(const fragmentInfo** closed) {
  *closed = nullptr;
  if (!opened_) return {};
  Error err = fragment_.CloseFile();
  opened_ = false;
  fragmentInfo& f = currFrag();
  std::string path = segmentPath(f.filename);
  if (err) {
    // A segment whose bytes did not all reach the file is not listed; the next boundary
    // opens a fresh one.
    SegmentLayer().Remove(path);
    return err;
  }
  if (f.duration <= 0) {
    log_.Warnf("[{}] close fragment failed. frag={}", uk_, FormatFragmentInfo(f));
    SegmentLayer().Remove(path);
    return {};
  }
  if (nfrags_ == config_.FragmentNum) {
    ++frag_;
  } else {
    ++nfrags_;
  }
  *closed = &slot(frag_ + nfrags_ - 1);
  return {};
}

void segmenterCore::afterClose(const playlistStyle& style, bool last) {
  if (!config_.Record) writePlaylist(style, last);
  const fragmentInfo& closed = slot(frag_ + nfrags_ - 1);
  if ((config_.CleanupMode == CleanupModeNever || config_.CleanupMode == CleanupModeInTheEnd) && !config_.Record &&
      config_.RecordPlaylist) {
    writeRecordPlaylist(style, closed);
  }
  if (config_.CleanupMode == CleanupModeAsap) {
    fragmentInfo& stale = slot(frag_ + nfrags_);
    if (!stale.filename.empty()) {
      std::string p = segmentPath(stale.filename);
      if (Error e = SegmentLayer().Remove(p)) {
        log_.Warnf("[{}] remove stale fragment file failed. filename={}, err={}", uk_, p, e.Text());
      }
    }
  }
}

void segmenterCore::writePlaylist(const playlistStyle& style, bool last) {
  std::vector<fragmentInfo> window;
  window.reserve(static_cast<size_t>(nfrags_));
  for (int i = 0; i < nfrags_; ++i) window.push_back(slot(frag_ + i));
  std::string text = BuildLivePlaylist(style, window, config_.FragmentDurationMs, frag_, last);
  if (Error e = writeM3u8File(text, playlistFilename_, playlistFilenameBak_)) {
    log_.Errorf("[{}] write live m3u8 file error. err={}", uk_, e.Text());
  }
}

void segmenterCore::writeRecordPlaylist(const playlistStyle& style, const fragmentInfo& f) {
  static constexpr std::string_view kEnd = "#EXT-X-ENDLIST\n";
  if (recordMaxFragDuration_ < f.duration) recordMaxFragDuration_ = f.duration + 0.5;
  int target = static_cast<int>(recordMaxFragDuration_);
  std::string entry = fmt::format("#EXTINF:{:.3f},\n{}\n", f.duration, f.filename);
  std::string text;
  auto rr = PlaylistLayer().ReadFile(recordPlayListFilename_);
  if (rr.err) {
    text = BuildRecordPlaylistHead(style, target);
  } else {
    text.assign(reinterpret_cast<const char*>(rr.data.data()), rr.data.size());
    if (text.ends_with(kEnd)) text.resize(text.size() - kEnd.size());
    auto [patched, err] = updateTargetDurationInM3u8(std::move(text), target);
    if (err) {
      log_.Errorf("[{}] update target duration failed. err={}", uk_, err.Text());
      return;
    }
    text = std::move(patched);
  }
  if (f.discont) text += "#EXT-X-DISCONTINUITY\n";
  text += entry;
  text += kEnd;
  if (Error e = writeM3u8File(text, recordPlayListFilename_, recordPlayListFilenameBak_)) {
    log_.Errorf("[{}] write record m3u8 file error. err={}", uk_, e.Text());
  }
}

void segmenterCore::moveToRecording(const fragmentInfo& f, const std::string& root, const char* ext, uint32_t dirPerm) {
  std::string to = RecordSegmentPath(root, streamName_, f.startMs, f.duration, ext);
  if (to.empty()) return;  // a name without "_" keeps its segments in its own folder
  std::string from = segmentPath(f.filename);
  std::filesystem::path dest(to);
  std::string day = dest.parent_path().string();
  int64_t before = cloud::DayFolderMtime(day);
  if (Error e = MoveSegmentToDisk(from, to, dirPerm)) {
    log_.Errorf("录像位置移动失败 err[{}]", e.Text());
    return;
  }
  // The record route's cached day listing takes the segment without walking the folder.
  cloud::SegmentAdded(day, dest.filename().string(), before);
  log_.Infof("录像位置移动 old[{}] new[{}]", from, to);
  if (cleanCb_) cleanCb_();
}

void segmenterCore::refreshFragmentDuration() {
  if (!config_.Conf) return;
  int64_t ms = 0;
  {
    std::lock_guard lk(storage::SettingsMutex());
    ms = config_.Conf->Storage.FragmentDurationMS();
  }
  if (ms > 0 && ms != config_.FragmentDurationMs) config_.FragmentDurationMs = ms;
}

}  // namespace hls
