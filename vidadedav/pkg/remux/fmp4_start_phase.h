// What the RTMP to fMP4 and RTMP to DASH remuxers share: holding the first messages until the
// tracks are known, and the fMP4 codec records made from the sequence headers.
#pragma once

#include <optional>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/fmp4/codec.h"

namespace remux {

// The codec record of a video sequence header (H.264, H.265 classic or enhanced, AV1); none
// for another codec. Parameter sets that do not parse are left as the parser returned them.
fmp4::CodecPtr NewFmp4VideoCodec(const base::RtmpMsg& videoHeader);
// G.711 as FLAC, AAC from its sequence header, Opus with two channels; none otherwise.
fmp4::CodecPtr NewFmp4AudioCodec(const base::RtmpMsg& audioHeader);

class fmp4StartPhase {
 public:
  fmp4StartPhase() { data_.reserve(kMaxMsgSize); }

  static constexpr size_t kMaxMsgSize = 16;

  // Takes one message of the start phase; true when the phase is over and Drain is due.
  bool Push(const base::RtmpMsg& msg);
  // The held copies, in arrival order; the phase is over afterwards.
  std::vector<base::RtmpMsg> Drain() {
    done_ = true;
    return std::move(data_);
  }
  bool Done() const { return done_; }
  const std::optional<base::RtmpMsg>& VideoHeader() const { return videoHeader_; }
  const std::optional<base::RtmpMsg>& AudioHeader() const { return audioHeader_; }

 private:
  std::vector<base::RtmpMsg> data_;
  bool done_ = false;
  std::optional<base::RtmpMsg> videoHeader_;
  std::optional<base::RtmpMsg> audioHeader_;
};

// After the start phase: sequence headers are already described by the init segment and
// are kept away from the muxers (an AAC one would otherwise become a bogus audio sample).
inline bool IsFmp4SeqHeader(const base::RtmpMsg& msg) {
  return (msg.IsVideo() && msg.IsVideoKeySeqHeader()) || (msg.IsAudio() && msg.IsAacSeqHeader());
}

}  // namespace remux
