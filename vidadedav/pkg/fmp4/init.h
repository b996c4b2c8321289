// The fMP4 initialization segment (ftyp and moov) built from the tracks' codec records.
#pragma once

#include <cstdint>
#include <vector>

#include "vidadedav/pkg/fmp4/buffer.h"
#include "vidadedav/pkg/fmp4/codec.h"

namespace fmp4 {

extern const Error ErrCodecNotForTrack;     // "codec is not for track"
extern const Error ErrH264ParamsMissing;    // "H264 parameters not provided"
extern const Error ErrH265ParamsMissing;    // "H265 parameters not provided"
extern const Error ErrAv1HeaderMissing;     // "AV1 sequence header not provided"
extern const Error ErrH264ParseSps;         // "h264 parse sps failed"
extern const Error ErrHevcParseSps;         // "hevc parse sps failed"
extern const Error ErrAv1HeaderParse;       // "av1 header parse failed"

inline constexpr uint32_t kDefaultVideoBitrate = 1000000;
inline constexpr uint32_t kDefaultAudioBitrate = 128825;

struct InitTrack {
  int ID = 0;
  uint32_t TimeScale = 0;
  uint32_t MaxBitrate = 0;  // 0: the default for the kind
  uint32_t AvgBitrate = 0;
  CodecPtr Codec;

  Error marshal(mp4Writer& w) const;
};

struct Init {
  std::vector<InitTrack> Tracks;

  // Stops at the first failing check; the buffer then holds a partial segment.
  Error Marshal(Buffer& w) const;
};

}  // namespace fmp4
