// The media message that flows through every stream group: one audio, video or metadata
// message with its RTMP-style header and its payload in FLV tag-body form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vidadedav/pkg/base/shared_bytes.h"

namespace base {

inline constexpr uint8_t kRtmpTypeIdAudio = 8;
inline constexpr uint8_t kRtmpTypeIdVideo = 9;
inline constexpr uint8_t kRtmpTypeIdMetadata = 18;

// Codec ids as the accessors report them.
inline constexpr uint8_t kRtmpCodecIdAvc = 7;
inline constexpr uint8_t kRtmpCodecIdHevc = 12;
inline constexpr uint8_t kRtmpCodecIdAv1 = 13;
inline constexpr uint8_t kRtmpSoundFormatG711A = 7;
inline constexpr uint8_t kRtmpSoundFormatG711U = 8;
inline constexpr uint8_t kRtmpSoundFormatExHeader = 9;
inline constexpr uint8_t kRtmpSoundFormatAac = 10;
inline constexpr uint8_t kRtmpSoundFormatOpus = 13;
inline constexpr uint8_t kRtmpSoundFormatEac3 = 50;

// Enhanced-RTMP video packet types (low four bits of byte 0 when bit 7 is set).
inline constexpr uint8_t kRtmpExPacketTypeSequenceStart = 0;
inline constexpr uint8_t kRtmpExPacketTypeCodedFrames = 1;
inline constexpr uint8_t kRtmpExPacketTypeSequenceEnd = 2;
inline constexpr uint8_t kRtmpExPacketTypeCodedFramesX = 3;

struct RtmpHeader {
  int64_t Csid = 0;
  uint32_t MsgLen = 0;
  uint8_t MsgTypeId = 0;
  int64_t MsgStreamId = 0;
  uint32_t TimestampAbs = 0;  // ms; the decode timestamp for audio and video
};

// Passed by value; copies share the payload bytes, which are never changed.
// A payload shorter than what a test reads answers false (or 0) for that test.
struct RtmpMsg {
  RtmpHeader Header;
  SharedBytes Payload;
  std::chrono::system_clock::time_point CreateTime{};  // the zero value means "no time"
  uint64_t Id = 0;

  bool IsAudio() const { return Header.MsgTypeId == kRtmpTypeIdAudio; }
  bool IsVideo() const { return Header.MsgTypeId == kRtmpTypeIdVideo; }
  // "audio", "video", "metadata" or "unknown".
  const char* Type() const;
  bool IsEnhanced() const { return !Payload.empty() && (Payload[0] & 0x80) != 0; }

  uint8_t VideoCodecId() const;
  uint8_t AudioCodecId() const;
  std::string CodecIdString() const;

  bool IsAvcKeySeqHeader() const;
  bool IsHevcKeySeqHeader() const;
  bool IsAV1KeySeqHeader() const;
  bool IsVideoKeySeqHeader() const { return IsAvcKeySeqHeader() || IsHevcKeySeqHeader() || IsAV1KeySeqHeader(); }
  bool IsAacSeqHeader() const;

  bool IsAvcKeyNalu() const;
  bool IsHevcKeyNalu() const;
  bool IsAV1KeyNalu() const;
  bool IsVideoKeyNalu() const { return IsAvcKeyNalu() || IsHevcKeyNalu() || IsAV1KeyNalu(); }

  bool IsVideoDataMsg() const { return IsVideo() && !IsVideoKeySeqHeader(); }
  bool IsAudioDataMsg() const { return IsAudio() && !IsAacSeqHeader(); }

  // Enhanced coded frames (packet type 1 or 3); looks at byte 0 only.
  bool IsEnchanedHevcNalu() const;
  // Offset of the first coded unit: 8 (packet type 1), 5 (packet type 3), otherwise 0.
  int64_t GetEnchanedHevcNaluIndex() const;

  uint32_t Dts() const { return Header.TimestampAbs; }
  uint32_t Cts() const;
  uint32_t Pts() const { return IsAudio() ? Dts() : Dts() + Cts(); }

  uint64_t SeqID() const { return Id; }
  size_t Size() const { return Payload.size(); }
  // CreateTime as local "YYYY-MM-DD hh:mm:ss.mmm".
  std::string Time() const;
  std::string Dump16Bytes() const;
  std::string DebugString() const;

  // Same header, a private copy of the payload, zero CreateTime and Id 0.
  RtmpMsg Clone() const;
};

// The enhanced ("hvc1") form of a classic HEVC video message of at least 5 payload bytes;
// a shorter payload is returned unchanged.
RtmpMsg EncodeEnhancedMsg(const RtmpMsg& msg);

// Local "YYYY-MM-DD hh:mm:ss.mmm" of a time point (the zero time point prints year 1, UTC).
std::string FormatMsTime(std::chrono::system_clock::time_point t);

}  // namespace base
