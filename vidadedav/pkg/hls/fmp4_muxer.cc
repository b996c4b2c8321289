#include "vidadedav/pkg/hls/fmp4_muxer.h"

#include <chrono>

#include <fmt/format.h>

#include "vidadedav/pkg/hls/path_strategy.h"

namespace hls {

using vornikerrors::Error;

Fmp4Muxer::Fmp4Muxer(std::string streamName, MuxerConfig config, IFmp4MuxerObserver* observer,
                     std::function<void()> cleanUp)
    : segmenterCore(std::move(streamName), std::move(config), std::move(cleanUp)), observer_(observer) {
  IPathStrategy& ps = PathStrategy();
  playlistFilename_ = ps.GetFmp4LiveM3u8FileName(outPath_, streamName_);
  playlistFilenameBak_ = playlistFilename_ + ".bak";
  recordPlayListFilename_ = ps.GetFmp4RecordM3u8FileName(outPath_, streamName_);
  recordPlayListFilenameBak_ = recordPlayListFilename_ + ".bak";
  initFmp4Filename_ = ps.GetInitFmp4FileName(outPath_, streamName_);
  log_.Infof("[{}] lifecycle new hls fmp4 muxer. muxer={}, streamName={}", uk_, static_cast<const void*>(this),
             streamName_);
}

std::unique_ptr<Fmp4Muxer> NewFmp4Muxer(std::string streamName, MuxerConfig config, IFmp4MuxerObserver* observer,
                                        std::function<void()> cleanUp) {
  return std::make_unique<Fmp4Muxer>(std::move(streamName), std::move(config), observer, std::move(cleanUp));
}

Fmp4Muxer& Fmp4Muxer::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

void Fmp4Muxer::Start() {
  log_.Infof("[{}] start hls fmp4 muxer.", uk_);
  ensureDir();
}

void Fmp4Muxer::Dispose() {
  log_.Infof("[{}] lifecycle dispose hls fmp4 muxer.", uk_);
  if (Error e = closeFragment(true)) log_.Errorf("[{}] close fragment error. err={}", uk_, e.Text());
}

playlistStyle Fmp4Muxer::style() const {
  playlistStyle s{7, false, ""};
  if (!config_.Fmp4InitCombine) s.afterSequence = fmt::format("#EXT-X-MAP:URI=\"{}.mp4\"\n\n", streamName_);
  return s;
}

void Fmp4Muxer::FeedInitFmp4(std::span<const uint8_t> init) {
  initFmp4_.assign(init.begin(), init.end());
  if (config_.Fmp4InitCombine || !safeName()) return;
  Error err = SegmentLayer().WriteFile(initFmp4Filename_, init, 0666);
  log_.Infof("write initfmp4 file. err={}, filename={}", err ? err.Text() : "<nil>", initFmp4Filename_);
}

void Fmp4Muxer::OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) {
  if (Error e = FeedM4s(b, partDuration, last)) log_.Errorf("[{}] feed fmp4 fragment error. err={}", uk_, e.Text());
}

Error Fmp4Muxer::FeedM4s(std::span<const uint8_t> fragment, int64_t duration, bool last) {
  if (config_.Fmp4InitCombine && initFmp4_.empty()) return {};
  // A part arrives once it is complete: the segment it opens began its duration earlier.
  if (!opened_) {
    if (Error e = openFragment(duration / 1000000)) return e;
  }
  currFrag().duration += static_cast<double>(duration) / 1e9;
  Error werr = fragment_.WriteFile(fragment);
  if (fragmentWriteFail_.Note(static_cast<bool>(werr)) == base::FailureLog::kFailing)
    log_.Errorf("[{}] fragment write error. err={}", uk_, werr.Text());
  if (currFrag().duration >= static_cast<double>(config_.FragmentDurationMs) / 1000) {
    if (Error e = closeFragment(last)) return e;
    if (Error e = openFragment()) return e;
    refreshFragmentDuration();
  }
  return werr;
}

Error Fmp4Muxer::openFragment(int64_t backMs) {
  if (opened_) return vornikerrors::Wrap(ErrHls);
  int64_t nowMs = segmentStartMs(backMs);
  IPathStrategy& ps = PathStrategy();
  std::string name = ps.GetFmp4FileName(streamName_, nextId(), nowMs);
  std::string path = ps.GetFmp4FileNameWithPath(outPath_, name);
  std::span<const uint8_t> prefix;
  if (config_.Fmp4InitCombine) prefix = initFmp4_;
  if (Error e = openSegment(name, path, prefix, false, nowMs)) return e;
  if (observer_) observer_->OnHlsMakeFmp4(makeInfo("open", currFrag()));
  return {};
}

Error Fmp4Muxer::closeFragment(bool isLast) {
  const fragmentInfo* closed = nullptr;
  if (Error e = closeSegment(&closed)) return e;
  if (!closed) return {};
  afterClose(style(), isLast);
  if (observer_) observer_->OnHlsMakeFmp4(makeInfo("close", *closed));
  if (config_.Record) moveToRecording(*closed, config_.OutPath, "mp4", 0777);
  return {};
}

base::HlsMakeFmp4Info Fmp4Muxer::makeInfo(const std::string& event, const fragmentInfo& f) const {
  base::HlsMakeFmp4Info info;
  info.EventCommonInfo.StreamName = streamName_;
  info.Event = event;
  info.Cwd = CurrentWorkingDir();
  info.Fmp4File = PathStrategy().GetFmp4FileNameWithPath(outPath_, f.filename);
  info.LiveM3u8File = playlistFilename_;
  info.RecordM3u8File = recordPlayListFilename_;
  info.InitFmp4File = initFmp4Filename_;
  info.Id = f.id;
  info.Duration = event == "open" ? 0 : f.duration;
  return info;
}

}  // namespace hls
