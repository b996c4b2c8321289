// MPEG-TS packets of one stream to HLS segments with a live and a record playlist, or, as a
// record muxer, into the recording layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/hls/segmenter.h"
#include "vidadedav/pkg/mpegts/ts_packer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace hls {

class ITsMuxerObserver {
 public:
  virtual ~ITsMuxerObserver() = default;
  virtual void OnFragmentOpen() = 0;
  // "open" when a segment opens, "close" when one with a positive duration closes.
  virtual void OnHlsMakeTs(base::HlsMakeTsInfo info) = 0;
};

// Where the cutting rule puts a frame: no cut, a cut at a frame that can start a segment, or a
// forced cut (inside an over-long group of pictures, or where the timeline jumps; the latter is
// marked discontinuous).
enum class SplitDecision { kNone, kCut, kForce, kForceDiscont };

struct SplitState {
  bool opened = false;
  uint64_t fragTs = 0;    // where the open segment starts (90 kHz)
  uint64_t cutRefTs = 0;  // last frame a segment could have started with, or the last forced cut
  uint64_t maxTs = 0;     // latest time stamp in the open segment
  double duration = 0;    // of the open segment, seconds
  bool insideGop = false; // the open segment began inside a group of pictures
};

// The cutting rule for one frame's time stamp (90 kHz) and boundary flag with the target length;
// timesGop: the frame may measure the group of pictures (video, or audio of a stream without).
SplitDecision DecideSplit(const SplitState& s, uint64_t ts, bool boundary, bool timesGop, int64_t fragmentDurationMs);

class TsMuxer final : public segmenterCore, public remux::IRtmp2MpegtsRemuxerObserver {
 public:
  TsMuxer(std::string streamName, MuxerConfig config, ITsMuxerObserver* observer, std::function<void()> cleanDir);
  TsMuxer(const TsMuxer&) = delete;
  TsMuxer& operator=(const TsMuxer&) = delete;

  TsMuxer& WithLog(vorniklog::Logger log);
  void Start();
  void Dispose();

  void FeedPatPmt(std::span<const uint8_t> b) { patpmt_.assign(b.begin(), b.end()); }
  void FeedMpegts(std::span<const uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary);
  void OnPatPmt(std::vector<uint8_t> b) override { patpmt_ = std::move(b); }
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override {
    FeedMpegts(tsPackets, frame, boundary);
  }

  const std::string& LivePlaylistPath() const { return playlistFilename_; }
  const std::string& RecordPlaylistPath() const { return recordPlayListFilename_; }

 private:
  vornikerrors::Error updateFragment(uint64_t ts, bool boundary, bool audio, const mpegts::Frame& frame);
  vornikerrors::Error openFragment(uint64_t ts, bool discont);
  vornikerrors::Error closeFragment(bool isLast);
  base::HlsMakeTsInfo makeInfo(const std::string& event, const fragmentInfo& f) const;

  ITsMuxerObserver* observer_;
  uint64_t fragTs_ = 0;
  uint64_t cutRefTs_ = 0;
  uint64_t maxTs_ = 0;
  bool insideGop_ = false;
  bool notOpenedWarned_ = false;
  bool videoSeen_ = false;
  uint64_t lastVideoTs_ = 0;
  std::vector<uint8_t> patpmt_;
  mpegts::ContinuityStamper psiCc_;  // PAT and PMT run on from segment to segment
  bool record_;
  std::string rootDir_;
};

std::unique_ptr<TsMuxer> NewTsMuxer(std::string streamName, MuxerConfig config, ITsMuxerObserver* observer,
                                    std::function<void()> cleanDir);

}  // namespace hls
