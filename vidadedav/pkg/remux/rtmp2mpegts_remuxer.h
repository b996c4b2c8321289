// RTMP messages of one stream to an MPEG-2 transport stream: PAT and PMT once, then one PES per
// video access unit and one per run of audio frames, with the segment boundary flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/mpegts/ts_packer.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class IRtmp2MpegtsRemuxerObserver {
 public:
  // The PAT packet then the PMT packet (376 bytes), once, before any TS packets.
  virtual void OnPatPmt(std::vector<uint8_t> b) = 0;
  // Whole 188-byte packets of one PES. frame.Raw is valid only during the call; boundary:
  // a segment may start with these packets.
  virtual void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) = 0;

 protected:
  ~IRtmp2MpegtsRemuxerObserver() = default;
};

class iRtmp2MpegtsFilterObserver {
 public:
  virtual void onPatPmt(std::vector<uint8_t> b) = 0;
  virtual void onPop(const base::RtmpMsg& msg) = 0;

 protected:
  ~iRtmp2MpegtsFilterObserver() = default;
};

// Holds the first messages until both codecs are known (or 16 arrived), so that the PMT can
// describe both tracks.
class rtmp2MpegtsFilter {
 public:
  explicit rtmp2MpegtsFilter(iRtmp2MpegtsFilterObserver* observer) : observer_(observer) { data_.reserve(kMaxMsgSize); }
  void Push(const base::RtmpMsg& msg);

  static constexpr size_t kMaxMsgSize = 16;

 private:
  void drain();

  std::vector<base::RtmpMsg> data_;
  iRtmp2MpegtsFilterObserver* observer_;
  int audioCodecId_ = -1;
  int videoCodecId_ = -1;
  bool done_ = false;
};

class Rtmp2MpegtsRemuxer final : private iRtmp2MpegtsFilterObserver {
 public:
  explicit Rtmp2MpegtsRemuxer(IRtmp2MpegtsRemuxerObserver* observer);
  Rtmp2MpegtsRemuxer(const Rtmp2MpegtsRemuxer&) = delete;
  Rtmp2MpegtsRemuxer& operator=(const Rtmp2MpegtsRemuxer&) = delete;

  Rtmp2MpegtsRemuxer& WithLog(vorniklog::Logger log);
  void FeedRtmpMessage(const base::RtmpMsg& msg);
  // Emits the audio cache as one PES, if it holds anything.
  void FlushAudio();
  void Dispose() { FlushAudio(); }
  const std::string& UniqueKey() const { return uk_; }

 private:
  void onPatPmt(std::vector<uint8_t> b) override;
  void onPop(const base::RtmpMsg& msg) override;
  void feedVideo(const base::RtmpMsg& msg);
  void feedAudio(const base::RtmpMsg& msg);
  void flushSingleAudio(uint64_t dts);
  // boundary: a segment may start with this frame.
  void onFrame(mpegts::Frame& frame, bool boundary);
  // The message's time in 90 kHz ticks; none for sound from before the start.
  std::optional<uint64_t> adjustDts(const base::RtmpMsg& msg, std::optional<base::DtsDecoder>& dec);

  std::string uk_;
  IRtmp2MpegtsRemuxerObserver* observer_;
  rtmp2MpegtsFilter filter_;
  std::vector<uint8_t> videoOut_;
  std::vector<uint8_t> spspps_;
  std::optional<aac::AscContext> ascCtx_;
  uint8_t audioCc_ = 0;
  uint8_t videoCc_ = 0;
  std::optional<base::DtsDecoder> audioDtsDecoder_;
  std::optional<base::DtsDecoder> videoDtsDecoder_;
  std::optional<uint32_t> origin_;  // timestamp of the first message of either track
  std::optional<uint64_t> lastKeyDts_;
  std::vector<uint8_t> audioCacheFrames_;
  uint64_t audioCacheFirstFramePts_ = 0;
  uint32_t audioCacheAacFrames_ = 0;
  std::optional<uint64_t> audioNextPts_;  // where the last AAC run ended (90 kHz)
  bool opened_ = false;
  bool g711Dropped_ = false;
  vorniklog::Logger log_;
};

// The remuxer stays where it was made (its filter points back at it), hence the pointer.
inline std::unique_ptr<Rtmp2MpegtsRemuxer> NewRtmp2MpegtsRemuxer(IRtmp2MpegtsRemuxerObserver* observer) {
  return std::make_unique<Rtmp2MpegtsRemuxer>(observer);
}

// The package logger: the default logger with the prefix "remux".
vorniklog::Logger& Log();

}  // namespace remux
