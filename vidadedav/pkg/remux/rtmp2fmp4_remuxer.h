// RTMP messages of one stream to fragmented MP4: one init segment, then parts (moof and mdat)
// closed at video key frames, or every two seconds of audio when there is no video, and in
// any case once a part holds the byte bound.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/fmp4/muxer.h"
#include "vidadedav/pkg/remux/fmp4_start_phase.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class IRtmp2Fmp4muxerObserver {
 public:
  // One encoded part; partDuration in ns; last only from FlushLastSegment.
  virtual void OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) = 0;
  // The same part as its head and the sample bytes by reference; by default joined and
  // handed to OnFmp4Packets.
  virtual void OnFmp4Fragment(fmp4::Fragment f, int64_t partDuration, bool last) {
    OnFmp4Packets(f.Join(), partDuration, last);
  }
  // Once, before any part.
  virtual void OnInitFmp4(std::vector<uint8_t> init) = 0;

 protected:
  ~IRtmp2Fmp4muxerObserver() = default;
};

class Rtmp2Fmp4Remuxer {
 public:
  explicit Rtmp2Fmp4Remuxer(IRtmp2Fmp4muxerObserver* observer);

  // A part closes at a key frame once it holds this many video samples.
  static constexpr size_t kMinVideoSamplesPerPart = 15;
  static constexpr int64_t kAudioOnlyPartNs = 2'000'000'000;

  Rtmp2Fmp4Remuxer& WithLog(vorniklog::Logger log);
  // 0: no byte bound.
  Rtmp2Fmp4Remuxer& WithMaxPartBytes(int64_t n) {
    maxPartBytes_ = n;
    return *this;
  }
  void FeedRtmpMessage(const base::RtmpMsg& msg) { Push(msg); }
  void Push(const base::RtmpMsg& msg);
  void FlushLastSegment();
  void Dispose() {}
  void OnFmp4Segmenter(std::vector<uint8_t> b, int64_t duration, bool last) {
    if (observer_) observer_->OnFmp4Packets(std::move(b), duration, last);
  }

 private:
  void drain();
  void pack(const base::RtmpMsg& msg);
  bool closePart(int64_t endDts);
  // Encodes the open part and hands it to the observer; false when it failed to encode.
  bool emitPart(int64_t endDts, bool last);
  void openPart();
  // True when the open part must close before s joins it; says so once per run of such parts.
  bool overBound(const fmp4::PartSample& s);

  fmp4StartPhase start_;
  fmp4::Muxer mux_;
  IRtmp2Fmp4muxerObserver* observer_;
  vorniklog::Logger log_;
  uint64_t nextPartId_ = 0;
  // The sample counts of the last part: the next one (of the same GOP length, mostly) is
  // given room for them up front.
  uint32_t lastVideoSamples_ = 0, lastAudioSamples_ = 0;
  std::optional<fmp4::MuxerPart> currentPart_;
  int64_t maxPartBytes_ = fmp4::kDefaultMaxPartBytes;
  bool overWarned_ = false;
};

}  // namespace remux
