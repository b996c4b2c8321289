// Fragmented MP4 as HLS serves it: an initialisation section (ftyp, moov with one trak per
// track and mvex) and media segments of moof/mdat pairs. Reads the tracks the pull takes
// (H.264, H.265, AAC; AV1 and Opus are named but carry nothing on) and the samples of each
// segment with their decoding and presentation times. Outside input: every box, count and
// offset is checked against the bytes it claims before it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/aac/aac.h"

namespace hlsclient {

enum class Fmp4Codec { Unknown, H264, H265, Aac, Av1, Opus };

// A cap on the samples of one segment, far above what seconds of media hold.
inline constexpr size_t kMaxFmp4Samples = 1u << 20;

struct Fmp4Track {
  uint32_t Id = 0;
  uint32_t Timescale = 0;  // never 0 in a parsed init
  Fmp4Codec Codec = Fmp4Codec::Unknown;
  std::vector<uint8_t> ParamSets;  // H.264, H.265: the parameter sets, each behind 00 00 00 01
  int NaluLengthSize = 4;          // H.264, H.265: 1, 2 or 4
  aac::AscContext Asc;             // AAC
  // From trex: what a fragment leaves out.
  uint32_t DefaultDuration = 0, DefaultSize = 0, DefaultFlags = 0;
};

struct Fmp4Init {
  std::vector<Fmp4Track> Tracks;
  const Fmp4Track* Find(uint32_t id) const;
};

struct Fmp4Sample {
  const Fmp4Track* Track = nullptr;
  int64_t Dts = 0, Pts = 0;  // in the track's timescale
  bool Sync = false;
  std::span<const uint8_t> Data;  // into the segment
};

// A reason such as "fmp4: no moov".
std::expected<Fmp4Init, std::string> ParseFmp4Init(std::span<const uint8_t> init);

// Calls onSample for every sample of the segment's fragments in file order (tracks of one
// fragment one after the other). On a fault the samples before it have been delivered; the
// reason says where it stopped. Samples of tracks the init does not know are skipped.
std::expected<void, std::string> DemuxFmp4Segment(const Fmp4Init& init, std::span<const uint8_t> segment,
                                                  const std::function<void(const Fmp4Sample&)>& onSample);

// The Annex-B form of a length-prefixed access unit: every NAL unit behind 00 00 00 01, the
// track's parameter sets first on a sync sample that does not carry its own.
std::expected<std::vector<uint8_t>, std::string> Fmp4SampleToAnnexb(const Fmp4Track& track, const Fmp4Sample& s);

}  // namespace hlsclient
