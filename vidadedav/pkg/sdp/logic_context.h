// Session descriptions as RTSP exchanges them: Pack writes one from a stream's codec data,
// ParseSdp2LogicContext reads one into the LogicContext that the sessions keep.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace sdp {

using vornikerrors::Error;

extern const Error ErrSdp;  // "vaz.sdp: fxxk"

struct LogicContext {
  std::vector<uint8_t> RawSdp;
  int AudioClockRate = 0;
  int VideoClockRate = 0;
  std::vector<uint8_t> Asc;
  std::vector<uint8_t> Vps;
  std::vector<uint8_t> Sps;
  std::vector<uint8_t> Pps;

  base::AvPacketPt audioPayloadTypeBase = 0;
  base::AvPacketPt videoPayloadTypeBase = 0;
  int audioPayloadTypeOrigin = 0;
  int videoPayloadTypeOrigin = 0;
  std::string audioAControl;
  std::string videoAControl;
  bool hasAudio = false;
  bool hasVideo = false;

  bool IsAudioPayloadTypeOrigin(int t) const { return audioPayloadTypeOrigin == t; }
  bool IsVideoPayloadTypeOrigin(int t) const { return videoPayloadTypeOrigin == t; }
  bool IsPayloadTypeOrigin(int t) const { return IsAudioPayloadTypeOrigin(t) || IsVideoPayloadTypeOrigin(t); }
  bool IsAudioUnpackable() const;
  bool IsVideoUnpackable() const;
  bool IsAudioUri(std::string_view uri) const;
  bool IsVideoUri(std::string_view uri) const;
  bool HasAudioAControl() const { return !audioAControl.empty(); }
  bool HasVideoAControl() const { return !videoAControl.empty(); }
  std::string MakeAudioSetupUri(std::string_view uri) const;
  std::string MakeVideoSetupUri(std::string_view uri) const;
  base::AvPacketPt GetAudioPayloadTypeBase() const { return audioPayloadTypeBase; }
  base::AvPacketPt GetVideoPayloadTypeBase() const { return videoPayloadTypeBase; }
  bool HasAudio() const { return hasAudio; }
  bool HasVideo() const { return hasVideo; }
  int GetAudioPayloadTypeOrigin() const { return audioPayloadTypeOrigin; }
  int GetVideoPayloadTypeOrigin() const { return videoPayloadTypeOrigin; }
};

struct M {
  std::string Media;
  int PT = 0;
};
struct ARtpMap {
  int PayloadType = 0;
  std::string EncodingName;
  int ClockRate = 0;
  std::string EncodingParameters;
};
struct AFmtPBase {
  int Format = 0;
  std::map<std::string, std::string> Parameters;
};
struct AControl {
  std::string Value;
};
struct MediaDesc {
  M m;
  ARtpMap aRtpMap;
  std::optional<AFmtPBase> aFmtPBase;
  AControl aControl;
};

// The description of a stream with up to one video and one audio track; lines end in "\r\n".
std::expected<LogicContext, Error> Pack(base::AvPacketPt audioPt, int audioSampleRate, std::span<const uint8_t> asc,
                                        base::AvPacketPt videoPt, std::span<const uint8_t> vps,
                                        std::span<const uint8_t> sps, std::span<const uint8_t> pps,
                                        std::span<const uint8_t> av1Record = {});

// One media section each; empty when the codec is not supported or its data are missing.
std::string buildVideoSdpInfo(int streamIndex, base::AvPacketPt pt, std::span<const uint8_t> vps,
                              std::span<const uint8_t> sps, std::span<const uint8_t> pps,
                              std::span<const uint8_t> av1Record);
std::string buildAudioSdpInfo(base::AvPacketPt pt, int sampleRate, std::span<const uint8_t> asc, int streamIndex);

std::expected<LogicContext, Error> ParseSdp2LogicContext(std::span<const uint8_t> b);
inline std::expected<LogicContext, Error> ParseSdp2LogicContext(std::string_view s) {
  return ParseSdp2LogicContext(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
std::expected<std::vector<MediaDesc>, Error> ParseSdp2RawContext(std::span<const uint8_t> b);

std::expected<M, Error> ParseM(std::string_view line);
std::expected<ARtpMap, Error> ParseARtpMap(std::string_view line);
std::expected<AFmtPBase, Error> ParseAFmtPBase(std::string_view line);
std::expected<std::string, Error> ParseAControl(std::string_view line);
std::expected<std::vector<uint8_t>, Error> ParseAsc(const AFmtPBase& f);
struct SpsPps {
  std::vector<uint8_t> Sps, Pps;
};
std::expected<SpsPps, Error> ParseSpsPps(const AFmtPBase& f);
struct VpsSpsPps {
  std::vector<uint8_t> Vps, Sps, Pps;
};
std::expected<VpsSpsPps, Error> ParseVpsSpsPps(const AFmtPBase& f);

}  // namespace sdp
