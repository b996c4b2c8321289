#include "vidadedav/pkg/hls/ts_muxer.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vidadedav/pkg/hls/path_strategy.h"

namespace hls {

using vornikerrors::Error;

namespace {

constexpr uint8_t kAudioSid = 0xC0;

playlistStyle TsStyle() { return playlistStyle{3, true, "\n"}; }

}  // namespace

TsMuxer::TsMuxer(std::string streamName, MuxerConfig config, ITsMuxerObserver* observer, std::function<void()> cleanDir)
    : segmenterCore(std::move(streamName), std::move(config), std::move(cleanDir)),
      observer_(observer),
      record_(config_.Record),
      rootDir_(config_.OutPath) {
  IPathStrategy& ps = PathStrategy();
  playlistFilename_ = ps.GetTsLiveM3u8FileName(outPath_, streamName_);
  playlistFilenameBak_ = playlistFilename_ + ".bak";
  recordPlayListFilename_ = ps.GetTsRecordM3u8FileName(outPath_, streamName_);
  recordPlayListFilenameBak_ = recordPlayListFilename_ + ".bak";
  log_.Infof("[{}] lifecycle new hls ts muxer. muxer={}, streamName={}", uk_, static_cast<const void*>(this),
             streamName_);
}

std::unique_ptr<TsMuxer> NewTsMuxer(std::string streamName, MuxerConfig config, ITsMuxerObserver* observer,
                                    std::function<void()> cleanDir) {
  return std::make_unique<TsMuxer>(std::move(streamName), std::move(config), observer, std::move(cleanDir));
}

TsMuxer& TsMuxer::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

void TsMuxer::Start() {
  log_.Infof("[{}] start hls ts muxer.", uk_);
  ensureDir();
}

void TsMuxer::Dispose() {
  log_.Infof("[{}] record[{}] lifecycle dispose hls muxer.", uk_, record_);
  if (Error e = closeFragment(true)) log_.Errorf("[{}] record[{}] close fragment error. err={}", uk_, record_, e.Text());
}

void TsMuxer::FeedMpegts(std::span<const uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) {
  bool audio = frame.Sid == kAudioSid;
  // Every video key frame can start a segment. The remuxer's flag also asks for audio waiting
  // at the key frame, which inputs that bunch their audio (SRT, camera streams) seldom have.
  boundary = boundary || (!audio && frame.Key);
  if (!(audio && config_.BoundaryByVideo)) {
    uint64_t ts = audio ? frame.Pts : frame.Dts;
    if (Error e = updateFragment(ts, boundary, audio, frame)) {
      log_.Errorf("[{}] update fragment error. err={}", uk_, e.Text());
      return;
    }
  }
  if (!opened_) {
    // A stream whose frames never open a segment (a codec the remuxer does not carry) would
    // log this for every frame.
    if (!notOpenedWarned_) {
      notOpenedWarned_ = true;
      log_.Warnf("[{}] FeedMpegts V not opened. boundary={}", uk_, boundary);
    }
    return;
  }
  Error e = fragment_.WriteFile(tsPackets);
  if (fragmentWriteFail_.Note(static_cast<bool>(e)) == base::FailureLog::kFailing)
    log_.Errorf("[{}] fragment write error. err={}", uk_, e.Text());
}

SplitDecision DecideSplit(const SplitState& s, uint64_t ts, bool boundary, bool timesGop, int64_t fragmentDurationMs) {
  const uint64_t bound = static_cast<uint64_t>(fragmentDurationMs) * 450 / 4;  // 1.25 T in 90 kHz ticks
  if (!s.opened) return boundary ? SplitDecision::kCut : SplitDecision::kNone;
  const bool back = s.fragTs > ts && s.fragTs - ts > 90000;
  // Counted from the last frame a segment could have started with: only a group of pictures
  // longer than the bound is cut inside.
  const bool longGop = timesGop && ts > s.cutRefTs && ts - s.cutRefTs > bound;
  if (back || longGop) {
    // A step of more than a second past everything in the segment breaks the timeline, as a
    // step back of more than a second does.
    const bool broken = back || (ts > s.maxTs && ts - s.maxTs > 90000);
    return broken ? SplitDecision::kForceDiscont : SplitDecision::kForce;
  }
  if (!boundary) return SplitDecision::kNone;
  const double d = ts > s.fragTs ? static_cast<double>(ts - s.fragTs) / 90000.0 : 0;
  const double duration = std::max(d, s.duration);
  if (duration >= static_cast<double>(fragmentDurationMs) / 1000) return SplitDecision::kCut;
  // A segment begun inside a group of pictures ends at the next frame that can start one.
  if (s.insideGop && duration > 0) return SplitDecision::kCut;
  return SplitDecision::kNone;
}

Error TsMuxer::updateFragment(uint64_t ts, bool boundary, bool audio, const mpegts::Frame& frame) {
  const bool key = !audio && frame.Key;
  // Audio measures the group only while no video comes (an audio-only stream, or video that
  // stopped for longer than the bound).
  const uint64_t bound = static_cast<uint64_t>(config_.FragmentDurationMs) * 450 / 4;
  const bool timesGop = !audio || !videoSeen_ || (ts > lastVideoTs_ && ts - lastVideoTs_ > bound);
  if (!audio) {
    videoSeen_ = true;
    lastVideoTs_ = ts;
  }
  SplitState s{opened_, fragTs_, cutRefTs_, maxTs_, opened_ ? currFrag().duration : 0, insideGop_};
  SplitDecision d = DecideSplit(s, ts, boundary, timesGop, config_.FragmentDurationMs);
  if (d == SplitDecision::kForce || d == SplitDecision::kForceDiscont) {
    if (log_.Enabled(vorniklog::LevelDebug)) {
      log_.Debugf("[{}] force fragment split. fragTs={}, ts={}, frame={}", uk_, fragTs_, ts, frame.DebugString());
    }
    if (Error e = closeFragment(false)) return e;
    if (Error e = openFragment(ts, d == SplitDecision::kForceDiscont)) return e;
    insideGop_ = !boundary && !key;
    refreshFragmentDuration();
    return {};
  }
  if (opened_ && ts > fragTs_) {
    fragmentInfo& f = currFrag();
    double dur = static_cast<double>(ts - fragTs_) / 90000.0;
    if (dur > f.duration) f.duration = dur;
  }
  if (opened_) maxTs_ = std::max(maxTs_, ts);
  if (d == SplitDecision::kCut) {
    // The muxer's first segment is the one marked discontinuous.
    bool discont = !opened_;
    if (Error e = closeFragment(false)) return e;
    if (Error e = openFragment(ts, discont)) return e;
    insideGop_ = false;
  } else if (opened_ && (boundary || key) && ts > cutRefTs_) {
    cutRefTs_ = ts;
  }
  return {};
}

Error TsMuxer::openFragment(uint64_t ts, bool discont) {
  if (opened_) return vornikerrors::Wrap(ErrHls);
  int64_t nowMs = segmentStartMs();
  int id = nextId();
  IPathStrategy& ps = PathStrategy();
  std::string name = ps.GetTsFileName(streamName_, id, nowMs);
  std::string path = ps.GetTsFileNameWithPath(outPath_, name);
  std::vector<uint8_t> prefix = patpmt_;
  psiCc_.Stamp(prefix);
  if (Error e = openSegment(name, path, prefix, discont, nowMs)) return e;
  fragTs_ = ts;
  cutRefTs_ = ts;
  maxTs_ = ts;
  if (observer_) {
    observer_->OnFragmentOpen();
    observer_->OnHlsMakeTs(makeInfo("open", currFrag()));
  }
  return {};
}

Error TsMuxer::closeFragment(bool isLast) {
  const fragmentInfo* closed = nullptr;
  if (Error e = closeSegment(&closed)) return e;
  if (!closed) return {};
  afterClose(TsStyle(), isLast);
  if (observer_) observer_->OnHlsMakeTs(makeInfo("close", *closed));
  if (record_) moveToRecording(*closed, rootDir_, "ts", 0755);
  return {};
}

base::HlsMakeTsInfo TsMuxer::makeInfo(const std::string& event, const fragmentInfo& f) const {
  base::HlsMakeTsInfo info;
  info.EventCommonInfo.StreamName = streamName_;
  info.Event = event;
  info.Cwd = CurrentWorkingDir();
  info.TsFile = PathStrategy().GetTsFileNameWithPath(outPath_, f.filename);
  info.LiveM3u8File = playlistFilename_;
  info.RecordM3u8File = recordPlayListFilename_;
  info.Id = f.id;
  info.Duration = event == "open" ? 0 : f.duration;
  return info;
}

}  // namespace hls
