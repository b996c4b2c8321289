#include <fmt/format.h>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/sdp/logic_context.h"

namespace sdp {

namespace {

std::string b64(std::span<const uint8_t> b) {
  return jsonx::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), false, true);
}

std::string hexLower(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 0xF]);
  }
  return s;
}

// profile_idc, the constraint flags and level_idc: the three bytes after the SPS's NAL header.
std::string profileLevelId(std::span<const uint8_t> sps) {
  if (sps.size() < 4) return "640016";
  return hexLower(sps.subspan(1, 3));
}

// general_profile_idc: the low 5 bits of the byte after the NAL header and the sub-layer byte.
int hevcProfileId(std::span<const uint8_t> sps) {
  if (sps.size() < 4) return 1;
  return sps[3] & 0x1F;
}

}  // namespace

std::string buildVideoSdpInfo(int streamIndex, base::AvPacketPt pt, std::span<const uint8_t> vps,
                              std::span<const uint8_t> sps, std::span<const uint8_t> pps,
                              std::span<const uint8_t> av1Record) {
  switch (pt) {
    case base::AvPacketPtAvc:
      if (sps.empty() || pps.empty()) return {};
      return fmt::format(
          "m=video 0 RTP/AVP {}\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1; "
          "sprop-parameter-sets={},{}; profile-level-id={}\na=control:streamid={}\n",
          96, b64(sps), b64(pps), profileLevelId(sps), streamIndex);
    case base::AvPacketPtHevc:
      if (vps.empty() || sps.empty() || pps.empty()) return {};
      return fmt::format(
          "m=video 0 RTP/AVP {}\na=rtpmap:98 H265/90000\na=fmtp:98 profile-id={};sprop-sps={};sprop-pps={};"
          "sprop-vps={}\na=control:streamid={}\n",
          98, hevcProfileId(sps), b64(sps), b64(pps), b64(vps), streamIndex);
    case base::AvPacketPtAv1: {
      if (av1Record.empty()) return {};
      av1::AV1CodecConfigurationRecord rec;
      (void)rec.Unmarshal(av1Record);  // what could be read is used
      return fmt::format(
          "m=video 0 RTP/AVP {}\na=rtpmap:{} AV1/90000\na=fmtp:{} profile={};level-idx={};tier={}\n"
          "a=control:streamid={}\n",
          102, 102, 102, rec.SeqProfile, rec.SeqLevelIdx0, rec.SeqTier0, streamIndex);
    }
    default:
      return {};
  }
}

std::string buildAudioSdpInfo(base::AvPacketPt pt, int sampleRate, std::span<const uint8_t> asc, int streamIndex) {
  switch (pt) {
    case base::AvPacketPtG711U:
      return fmt::format("m=audio 0 RTP/AVP {}\na=rtpmap:{} PCMU/{}\na=control:streamid={}\n", 0, 0, sampleRate,
                         streamIndex);
    case base::AvPacketPtG711A:
      return fmt::format("m=audio 0 RTP/AVP {}\na=rtpmap:{} PCMA/{}\na=control:streamid={}\n", 8, 8, sampleRate,
                         streamIndex);
    case base::AvPacketPtAac:
      if (asc.empty()) return {};
      return fmt::format(
          "m=audio 0 RTP/AVP {}\nb=AS:128\na=rtpmap:{} MPEG4-GENERIC/{}/2\na=fmtp:{} "
          "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config={}\n"
          "a=control:streamid={}\n",
          97, 97, sampleRate, 97, hexLower(asc), streamIndex);
    case base::AvPacketPtEac3:
      return fmt::format(
          "m=audio 0 RTP/AVP {}\na=rtpmap:{} eac3/48000\na=fmtp:{} bitStreamConfig i6d8d14i6d8\n"
          "a=control:streamid={}\n",
          100, 100, 100, streamIndex);
    case base::AvPacketPtOpus:
      return fmt::format("m=audio 0 RTP/AVP {}\na=rtpmap:{} opus/48000/2\na=control:streamid={}\n", 101, 101,
                         streamIndex);
    default:
      return {};
  }
}

std::expected<LogicContext, Error> Pack(base::AvPacketPt audioPt, int audioSampleRate, std::span<const uint8_t> asc,
                                        base::AvPacketPt videoPt, std::span<const uint8_t> vps,
                                        std::span<const uint8_t> sps, std::span<const uint8_t> pps,
                                        std::span<const uint8_t> av1Record) {
  std::string s = fmt::format(
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4 127.0.0.1\nt=0 0\na=tool:{}\n", base::ToolText);
  int index = 0;
  std::string video = buildVideoSdpInfo(index, videoPt, vps, sps, pps, av1Record);
  if (!video.empty()) {
    s += video;
    ++index;
  }
  std::string audio = buildAudioSdpInfo(audioPt, audioSampleRate, asc, index);
  if (!audio.empty()) s += audio;
  if (video.empty() && audio.empty())
    return std::unexpected(Error::New(fmt::format("invalid video and audio info, sdp:{}", s)));
  std::string crlf;
  crlf.reserve(s.size() + 32);
  for (char c : s) {
    if (c == '\n') crlf += "\r\n";
    else crlf.push_back(c);
  }
  return ParseSdp2LogicContext(crlf);
}

}  // namespace sdp
