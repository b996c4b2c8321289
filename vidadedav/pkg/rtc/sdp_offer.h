// The WebRTC offer as a peer sends it (one string in, bounded) and the answer we write back:
// ICE-lite, DTLS passive, rtcp-mux, one bundle over one transport.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace rtc {

using vornikerrors::Error;

extern const Error ErrSdpOffer;  // "rtc: invalid sdp offer"

inline constexpr size_t kSdpOfferMaxSize = 64 * 1024;
inline constexpr size_t kSdpOfferMaxMedia = 16;
inline constexpr size_t kSdpOfferMaxCodecs = 64;

struct OfferCodec {
  int pt = -1;
  std::string name;  // as written ("H264", "opus")
  int clockRate = 0;
  int channels = 0;
  std::string fmtp;
  std::vector<std::string> rtcpFb;
};

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };

struct OfferMedia {
  std::string kind;  // "audio", "video", "application"
  std::string proto;
  std::string mid;
  Direction direction = Direction::kSendRecv;
  std::vector<OfferCodec> codecs;  // in the order of the m-line
  std::vector<uint32_t> ssrcs;
  int sctpPort = 0;
  const OfferCodec* FindCodec(std::string_view name, int clockRate) const;
};

struct SdpOffer {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlgo;  // lower case
  std::string fingerprint;      // upper-case hex pairs with colons
  std::string setup;            // "actpass", "active", "passive"
  std::vector<OfferMedia> media;
};

std::expected<SdpOffer, Error> ParseSdpOffer(std::string_view text);

inline constexpr int kSctpAnswerPort = 5000;

struct AnswerCandidate {
  std::string ip;
  uint16_t port = 0;
  bool tcp = false;
};

// What one answered media section carries. pt -1: nothing flows in it; it is answered
// inactive with the offer's first format on the shared transport (a section rejected with
// port 0 and no transport of its own is refused by some peers), or with port 0 when the
// offer named no format.
struct AnswerMedia {
  const OfferMedia* offer = nullptr;
  int pt = -1;
  Direction direction = Direction::kInactive;
  uint32_t ssrc = 0;  // of what we send, 0 when we send nothing
  std::string msid;   // "<stream id> <track id>"
  std::optional<std::string> fmtp;  // in place of the offer's format parameters
};

struct AnswerParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // sha-256, upper-case hex with colons
  std::vector<AnswerCandidate> candidates;
  std::vector<AnswerMedia> media;
  uint64_t sessionId = 0;
};

std::string WriteSdpAnswer(const AnswerParams& p);

}  // namespace rtc
