// SRTP and SRTCP (AES-128 counter mode, HMAC-SHA1 80) through libsrtp2, keyed from DTLS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vidadedav/pkg/rtc/dtls.h"

namespace rtc {

extern const Error ErrSrtp;  // "rtc: srtp failed"

// Longer datagrams are not taken in; an MTU-sized packet plus its trailer always fits.
inline constexpr size_t kSrtpMaxPacket = 1500;

// AES-128 counter mode with HMAC-SHA1 80 (RFC 3711) over OpenSSL, for one direction and one
// of RTP or RTCP: the same transform as libsrtp2, which Debian builds over NSS at several
// microseconds and about 30 kB per context, too much for a packet per player per frame.
// libsrtp2 remains for the RTP a publisher sends us.
class SrtpTransform {
 public:
  SrtpTransform() = default;
  ~SrtpTransform();
  SrtpTransform(const SrtpTransform&) = delete;
  SrtpTransform& operator=(const SrtpTransform&) = delete;

  Error Init(std::span<const uint8_t, 30> masterKeyAndSalt, bool rtcp);
  // In place; the packet grows by the 10-byte tag. A repeated sequence number (a
  // retransmission) gets the index it had the first time; one rollover counter per SSRC.
  Error ProtectRtp(std::vector<uint8_t>& pkt);
  // In place; the packet grows by the SRTCP index and the tag. One index per sender SSRC.
  Error ProtectRtcp(std::vector<uint8_t>& pkt);
  // Checks the tag and the replay window, then decrypts into out.
  Error UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  struct PerSsrc {
    uint32_t ssrc = 0;
    uint32_t roc = 0;       // RTP: rollover counter; RTCP: next index to send
    uint16_t highest = 0;   // RTP: highest sequence number sent
    uint32_t top = 0;       // RTCP received: highest index
    uint64_t window = 0;    // RTCP received: the 64 indexes up to top
  };
  PerSsrc& of(uint32_t ssrc);
  uint64_t indexOf(uint32_t ssrc, uint16_t seq);
  bool crypt(uint32_t ssrc, uint64_t index, uint8_t* data, size_t n);
  bool tag(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[10]);

  void* cipher_ = nullptr;  // EVP_CIPHER_CTX keyed with the session key
  void* mac_ = nullptr;     // EVP_MAC_CTX keyed with the authentication key
  uint8_t salt_[14]{};
  std::vector<PerSsrc> ssrcs_;
  static constexpr size_t kMaxSsrcs = 16;
};

class SrtpSession {
 public:
  SrtpSession() = default;
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  Error Init(const SrtpKeyMaterial& keys);
  bool Ready() const { return ready_; }

  // Protect in place: the packet grows by its authentication tag.
  Error ProtectRtp(std::vector<uint8_t>& pkt);
  Error ProtectRtcp(std::vector<uint8_t>& pkt);
  // Unprotect into out (reused between calls).
  Error UnprotectRtp(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  Error UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  bool ready_ = false;
  std::array<uint8_t, 30> remote_{};  // for rx_, made at the first RTP received
  void* rx_ = nullptr;                // libsrtp2: RTP a publisher sends
  SrtpTransform rtpTx_, rtcpTx_, rtcpRx_;
};

}  // namespace rtc
