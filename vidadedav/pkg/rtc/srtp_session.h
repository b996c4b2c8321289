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

// RTP protection of what we send (AES-128 counter mode, HMAC-SHA1 80, RFC 3711) over OpenSSL:
// the same transform as libsrtp2, which Debian builds over NSS at several microseconds per
// packet, too slow for a packet per player per frame. One rollover counter per SSRC.
class SrtpSender {
 public:
  SrtpSender() = default;
  ~SrtpSender();
  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;

  Error Init(std::span<const uint8_t, 30> masterKeyAndSalt);
  // In place; the packet grows by the 10-byte tag. A repeated sequence number (a
  // retransmission) gets the index it had the first time.
  Error Protect(std::vector<uint8_t>& pkt);

 private:
  struct Roc {
    uint32_t ssrc = 0;
    uint32_t roc = 0;
    uint16_t highest = 0;
  };
  uint64_t indexOf(uint32_t ssrc, uint16_t seq);

  void* cipher_ = nullptr;  // EVP_CIPHER_CTX keyed with the session key
  void* mac_ = nullptr;     // EVP_MAC_CTX keyed with the authentication key
  uint8_t salt_[14]{};
  std::vector<Roc> rocs_;
};

class SrtpSession {
 public:
  SrtpSession() = default;
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  Error Init(const SrtpKeyMaterial& keys);
  bool Ready() const { return tx_ != nullptr; }

  // Protect in place: the packet grows by its authentication tag.
  Error ProtectRtp(std::vector<uint8_t>& pkt);
  Error ProtectRtcp(std::vector<uint8_t>& pkt);
  // Unprotect into out (reused between calls).
  Error UnprotectRtp(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  Error UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  void* tx_ = nullptr;  // libsrtp2: RTCP we send
  void* rx_ = nullptr;  // libsrtp2: what the peer sends
  SrtpSender rtpTx_;
};

}  // namespace rtc
