// RTMP messages of one stream to DASH samples: separate video and audio muxers, one init
// segment per track, and every sample handed on one by one.
#pragma once

#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/fmp4/muxer.h"
#include "vidadedav/pkg/remux/fmp4_start_phase.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class IRtmp2DashMuxerObserver {
 public:
  // After the video one, when the stream has audio.
  virtual void OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) = 0;
  // One per accepted audio or video message, in input order.
  virtual void OnDashSample(const fmp4::PartSample& sample, const base::RtmpMsg& msg) = 0;
  // First, when the stream has video.
  virtual void OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) = 0;

 protected:
  ~IRtmp2DashMuxerObserver() = default;
};

class Rtmp2DashRemuxer {
 public:
  explicit Rtmp2DashRemuxer(IRtmp2DashMuxerObserver* observer);

  Rtmp2DashRemuxer& WithLog(vorniklog::Logger log);
  void FeedRtmpMessage(const base::RtmpMsg& msg) { Push(msg); }
  void Push(const base::RtmpMsg& msg);
  void Dispose() {}

 private:
  void drain();
  void pack(const base::RtmpMsg& msg);

  fmp4StartPhase start_;
  fmp4::Muxer vmux_, amux_;
  IRtmp2DashMuxerObserver* observer_;
  vorniklog::Logger log_;
  fmp4::CodecPtr vCodec_, aCodec_;
};

}  // namespace remux
