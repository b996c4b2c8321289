// The elementary-stream packet of the RTP-style inputs, the decode-time unwrapper and the
// stream server's readable time form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/shared_bytes.h"

namespace base {

using AvPacketPt = int64_t;
inline constexpr AvPacketPt AvPacketPtUnknown = -1;
inline constexpr AvPacketPt AvPacketPtG711U = 0;
inline constexpr AvPacketPt AvPacketPtG711A = 8;
inline constexpr AvPacketPt AvPacketPtAvc = 96;
inline constexpr AvPacketPt AvPacketPtAac = 97;
inline constexpr AvPacketPt AvPacketPtHevc = 98;
inline constexpr AvPacketPt AvPacketPtEac3 = 100;
inline constexpr AvPacketPt AvPacketPtOpus = 101;
inline constexpr AvPacketPt AvPacketPtAv1 = 102;

// "unknown", "h264", "aac", "h265", "e-ac3", "opus", "av1"; empty for any other value.
std::string ReadableString(AvPacketPt pt);

// The stream types taken from an MPEG transport stream (AAC, H.264, H.265, E-AC-3) as payload
// types; any other answers AvPacketPtUnknown (dropped).
AvPacketPt AvPacketPtOfTsStreamType(uint8_t streamType);

struct AvPacket {
  AvPacketPt PayloadType = AvPacketPtUnknown;
  int64_t Timestamp = 0;  // dts, ms
  int64_t Pts = 0;        // ms
  bool OnePacket = false;  // one NAL unit behind a leading start code
  SharedBytes Payload;

  bool IsAudio() const;
  bool IsVideo() const;
  std::string DebugString() const;
};

inline constexpr int64_t kAvPacketFormatRaw = 1;         // audio: AAC without ADTS
inline constexpr int64_t kAvPacketFormatAdts = 2;        // audio: AAC with ADTS
inline constexpr int64_t kAvPacketFormatAvcc = 1;        // video: 4-byte length prefixed
inline constexpr int64_t kAvPacketFormatAnnexb = 2;      // video: start codes

struct AvPacketStreamOption {
  int64_t AudioFormat = kAvPacketFormatRaw;
  int64_t VideoFormat = kAvPacketFormatAvcc;
};
inline AvPacketStreamOption DefaultPktStreamOption() { return {}; }

// Turns 32-bit millisecond timestamps into a continuous timeline in nanoseconds. A jump of a
// second or more counts as one 40 ms frame. Steps are converted to ticks exactly (the
// sub-tick remainder is carried), so a 44.1 kHz track follows its real sample clock.
class DtsDecoder {
 public:
  // Made on the first timestamp of a track; the first Decode of it answers startDts.
  DtsDecoder(int64_t clockRate, uint32_t firstTimestampMs, int64_t startDtsNs = 0)
      : startDts_(startDtsNs), clockRate_(clockRate), prev_(firstTimestampMs) {}

  int64_t Decode(uint32_t timestampMs);

 private:
  int64_t startDts_;
  int64_t clockRate_;
  int64_t overall_ = 0;  // ticks since the first timestamp
  uint32_t prev_;
  int64_t rem_ = 0;  // ms x clockRate not yet turned into a whole tick, in [0, 1000)
};

// The packet dump body: payload type (low 32 bits), timestamp, pts, payload; big-endian.
std::vector<uint8_t> PackAvPacketDumpBody(const AvPacket& pkt);
// The reverse, for offline readers; false when the body is shorter than its 20-byte head.
bool UnpackAvPacketDumpBody(std::span<const uint8_t> body, AvPacket& out);

// Local "YYYY-MM-DD hh:mm:ss" followed by "." and up to three digits of the second's
// fraction with trailing zeros removed (no point for a zero fraction).
std::string ReadableTime(std::chrono::system_clock::time_point t);
std::string ReadableNowTime();

}  // namespace base
