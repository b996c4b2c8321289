/*
 * Classifies media messages from their first few payload bytes. Bit 7 of byte 0 picks the layout:
 * when set, the low nibble is a packet type and a four-character code fills bytes 1 to 4; when
 * clear, a video message has its codec in the low nibble and byte 1 tells a sequence header from
 * coded data. The key-frame tests, codec ids and Cts share the helpers below, and
 * EncodeEnhancedMsg turns the classic HEVC layout into the enhanced one.
 */
#include "vidadedav/pkg/base/rtmp_msg.h"

#include <ctime>
#include <cstring>

#include <fmt/format.h>

#include "vidadedav/pkg/av1/obu_bitstream.h"
#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/time_text.h"

namespace base {

namespace {

bool HasFourCC(const SharedBytes& p, const char* cc) { return p.size() >= 5 && std::memcmp(p.data() + 1, cc, 4) == 0; }
// This and ExPacketType read byte 0 unchecked, so callers first make sure that the payload is not
// empty; IsEnhanced() includes that test. 0xA1 gives frame type 2 and packet type 1.
uint8_t ExFrameType(const SharedBytes& p) { return (p[0] >> 4) & 0x07; }
uint8_t ExPacketType(const SharedBytes& p) { return p[0] & 0x0F; }
uint32_t Be24(const uint8_t* b) { return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2]; }
// Byte 0 and byte 1 equal to the given pair.
bool Starts(const SharedBytes& p, uint8_t b0, uint8_t b1) { return p.size() >= 2 && p[0] == b0 && p[1] == b1; }

}  // namespace

const char* RtmpMsg::Type() const {
  switch (Header.MsgTypeId) {
    case kRtmpTypeIdAudio: return "audio";
    case kRtmpTypeIdVideo: return "video";
    case kRtmpTypeIdMetadata: return "metadata";
    default: return "unknown";
  }
}

uint8_t RtmpMsg::VideoCodecId() const {
  if (Payload.empty()) return 0;
  if (!IsEnhanced()) return Payload[0] & 0x0F;
  if (HasFourCC(Payload, "hvc1")) return kRtmpCodecIdHevc;
  if (HasFourCC(Payload, "av01")) return kRtmpCodecIdAv1;
  // Any other code, or a payload cut off inside the code, is reported as AVC.
  return kRtmpCodecIdAvc;
}

uint8_t RtmpMsg::AudioCodecId() const {
  if (Payload.empty()) return 0;
  uint8_t f = Payload[0] >> 4;
  // The E-AC-3 id is 50, which a four-bit format can't reach, so it never collides with a classic
  // one.
  if (f == kRtmpSoundFormatExHeader && HasFourCC(Payload, "ec-3")) return kRtmpSoundFormatEac3;
  return f;
}

std::string RtmpMsg::CodecIdString() const {
  if (IsAudio()) {
    switch (AudioCodecId()) {
      case kRtmpSoundFormatG711A: return "PCMA";
      case kRtmpSoundFormatG711U: return "PCMU";
      case kRtmpSoundFormatAac: return "AAC";
      case kRtmpSoundFormatOpus: return "OPUS";
      default: return "UNKNOWN";
    }
  }
  if (IsVideo()) {
    switch (VideoCodecId()) {
      case kRtmpCodecIdAvc: return "H264";
      case kRtmpCodecIdHevc: return "H265";
      case kRtmpCodecIdAv1: return "AV1";
      default: return "UNKNOWN";
    }
  }
  return "UNKNOWN";
}

// 0x17 is frame type 1 (key) in the high nibble and codec 7 in the low one.
bool RtmpMsg::IsAvcKeySeqHeader() const { return IsVideo() && Starts(Payload, 0x17, 0x00); }

bool RtmpMsg::IsHevcKeySeqHeader() const {
  if (!IsVideo() || Payload.empty()) return false;
  // The frame type is not tested, so 0xA0 counts as well as 0x90.
  if (IsEnhanced()) return HasFourCC(Payload, "hvc1") && ExPacketType(Payload) == kRtmpExPacketTypeSequenceStart;
  return Starts(Payload, 0x1C, 0x00);
}

bool RtmpMsg::IsAV1KeySeqHeader() const {
  if (!IsVideo() || Payload.empty()) return false;
  if (IsEnhanced()) return HasFourCC(Payload, "av01") && ExPacketType(Payload) == kRtmpExPacketTypeSequenceStart;
  return Starts(Payload, 0x1D, 0x00);
}

bool RtmpMsg::IsAacSeqHeader() const {
  return IsAudio() && Payload.size() >= 2 && AudioCodecId() == kRtmpSoundFormatAac && Payload[1] == 0;
}

bool RtmpMsg::IsAvcKeyNalu() const { return IsVideo() && Starts(Payload, 0x17, 0x01); }

bool RtmpMsg::IsHevcKeyNalu() const {
  if (!IsVideo() || Payload.empty()) return false;
  // The four-character code is not tested, so an av01 key frame passes too.
  if (IsEnhanced()) return ExFrameType(Payload) == 1 && ExPacketType(Payload) != kRtmpExPacketTypeSequenceStart;
  return Starts(Payload, 0x1C, 0x01);
}

bool RtmpMsg::IsAV1KeyNalu() const {
  if (!IsVideo() || Payload.empty()) return false;
  if (IsEnhanced() && Payload.size() > 5) {
    // An AV1 key frame is recognised by a sequence-header OBU among its units.
    auto obus = av1::BitstreamUnmarshal(Payload.span().subspan(5), true);
    if (obus) {
      for (const auto& obu : *obus) {
        av1::OBUHeader h;
        // A unit whose header can't be parsed ends the search; later units are not tried.
        if (h.Unmarshal(obu)) return false;
        if (h.Type == av1::kObuTypeSequenceHeader) return true;
      }
    }
  }
  // Decides classic messages only: an enhanced byte 0 has bit 7 set and can't equal 0x1D, so those
  // end here as false.
  return Starts(Payload, 0x1D, 0x01);
}

bool RtmpMsg::IsEnchanedHevcNalu() const {
  if (!IsEnhanced()) return false;
  uint8_t t = ExPacketType(Payload);
  return t == kRtmpExPacketTypeCodedFrames || t == kRtmpExPacketTypeCodedFramesX;
}

int64_t RtmpMsg::GetEnchanedHevcNaluIndex() const {
  if (!IsEnhanced()) return 0;
  // Byte 0 and the code take 5 bytes; packet type 1 puts a 3-byte composition time after them.
  switch (ExPacketType(Payload)) {
    case kRtmpExPacketTypeCodedFrames: return 8;
    case kRtmpExPacketTypeCodedFramesX: return 5;
    default: return 0;
  }
}

uint32_t RtmpMsg::Cts() const {
  if (IsAudio() || Payload.empty()) return 0;
  // The classic composition time is in bytes 2 to 4, the one of packet type 1 in bytes 5 to 7,
  // both big-endian: 00 01 02 gives 258.
  if (!IsEnhanced()) return Payload.size() >= 5 ? Be24(Payload.data() + 2) : 0;
  uint8_t t = ExPacketType(Payload);
  if (t == kRtmpExPacketTypeCodedFrames) return Payload.size() >= 8 ? Be24(Payload.data() + 5) : 0;
  if (t == kRtmpExPacketTypeCodedFramesX) return 0;
  Log().Warnf("RtmpMsg.Cts: packetType invalid, packetType={}", t);
  return 0;
}

std::string FormatMsTime(std::chrono::system_clock::time_point t) {
  // The zero time point gets a fixed text and skips the local time conversion.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01 00:00:00.000";
  LocalParts p = ToLocalParts(t);
  const std::tm& tm = p.tm;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, p.ms);
}

std::string RtmpMsg::Time() const { return FormatMsTime(CreateTime); }

std::string RtmpMsg::Dump16Bytes() const { return HexDumpPrefix(Payload, 16); }

std::string RtmpMsg::DebugString() const {
  if (IsVideo() && IsEnhanced()) {
    // The first ext value is the masked bit itself, so it prints as 128 and not 1.
    return fmt::format("type={},len={},dts={}, ext({}, {}, {}), payload={}", Header.MsgTypeId, Header.MsgLen,
                       Header.TimestampAbs, Payload[0] & 0x80, ExFrameType(Payload), ExPacketType(Payload),
                       HexDumpPrefix(Payload, 64));
  }
  return fmt::format("type={},len={},dts={}, payload={}", Header.MsgTypeId, Header.MsgLen, Header.TimestampAbs,
                     HexDumpPrefix(Payload, 64));
}

RtmpMsg RtmpMsg::Clone() const {
  RtmpMsg m;
  m.Header = Header;
  m.Payload = SharedBytes::Copy(Payload.span());
  return m;
}

RtmpMsg EncodeEnhancedMsg(const RtmpMsg& msg) {
  const SharedBytes& p = msg.Payload;
  // Protects the reads of p[0] and p[1] and keeps p.size() - 5 from wrapping below zero.
  if (p.size() < 5) return msg;
  uint32_t cts = msg.Cts();
  // The 5 classic header bytes give way to byte 0 and the code, also 5 bytes, so the size changes
  // only by the 3-byte composition time: 7 bytes with a time of 258 become 10.
  size_t n = p.size() + (cts != 0 ? 3 : 0);
  uint8_t frameType;
  uint8_t packetType;
  if (msg.IsHevcKeySeqHeader()) {
    frameType = 1;
    packetType = kRtmpExPacketTypeSequenceStart;
  } else {
    frameType = (p[0] == 0x1C && p[1] == 0x01) ? 1 : 2;
    // Packet type 3 stands for a composition time of zero and leaves the field out.
    packetType = cts != 0 ? kRtmpExPacketTypeCodedFrames : kRtmpExPacketTypeCodedFramesX;
  }
  std::vector<uint8_t> out(n);
  // The shift binds tighter than the or: frame type 2 with packet type 1 gives 0x80 | 0x20 | 1 =
  // 0xA1.
  out[0] = static_cast<uint8_t>(0x80 | frameType << 4 | packetType);
  std::memcpy(out.data() + 1, "hvc1", 4);
  size_t pos = 5;
  if (cts != 0) {
    out[5] = static_cast<uint8_t>(cts >> 16);
    out[6] = static_cast<uint8_t>(cts >> 8);
    out[7] = static_cast<uint8_t>(cts);
    pos = 8;
  }
  std::memcpy(out.data() + pos, p.data() + 5, p.size() - 5);
  RtmpMsg m;
  m.Header = msg.Header;
  // The copied header still has the old length, which is wrong once the 3 bytes are added.
  m.Header.MsgLen = static_cast<uint32_t>(n);
  m.Payload = SharedBytes::Adopt(std::move(out));
  m.CreateTime = msg.CreateTime;
  m.Id = msg.Id;
  return m;
}

}  // namespace base
