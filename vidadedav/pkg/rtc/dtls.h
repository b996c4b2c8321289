// DTLS 1.2 with the SRTP extension over OpenSSL, fed one datagram at a time: records in,
// records out, no socket of its own. The certificate is checked against the fingerprint
// of the peer's SDP.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace rtc {

using vornikerrors::Error;

extern const Error ErrDtlsHandshake;    // "rtc: dtls handshake failed"
extern const Error ErrDtlsFingerprint;  // "rtc: dtls certificate does not match the fingerprint"
extern const Error ErrDtlsClosed;       // "rtc: dtls closed"

// A self-signed ECDSA P-256 certificate and its SHA-256 fingerprint.
class DtlsCertificate {
 public:
  static std::shared_ptr<const DtlsCertificate> Generate();
  // Made once per process and shared by every peer connection.
  static std::shared_ptr<const DtlsCertificate> Shared();
  ~DtlsCertificate();
  const std::string& Fingerprint() const { return fingerprint_; }
  void* X509Ptr() const { return x509_; }
  void* KeyPtr() const { return key_; }
  // One OpenSSL context with this certificate for every session (SSL_CTX is shared safely).
  void* CtxPtr() const { return ctx_; }

 private:
  DtlsCertificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
  void* ctx_ = nullptr;
  std::string fingerprint_;
};

// Keys of the SRTP_AES128_CM_SHA1_80 profile: master key 16 bytes and salt 14 bytes each way.
struct SrtpKeyMaterial {
  std::array<uint8_t, 30> local{};   // what we send with
  std::array<uint8_t, 30> remote{};  // what the peer sends with
};

// Datagrams to send, in order.
using Datagrams = std::vector<std::vector<uint8_t>>;

class DtlsSession {
 public:
  // server: we wait for the ClientHello (the answer says setup:passive).
  DtlsSession(std::shared_ptr<const DtlsCertificate> cert, std::string peerFingerprint, bool server);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // The client's first flight; nothing for a server.
  Error Start(Datagrams& out);
  // One received record datagram (at most kMaxRecord bytes); application data received is
  // appended to appData, one entry per record.
  Error Feed(std::span<const uint8_t> in, Datagrams& out, Datagrams* appData = nullptr);
  // Sends application data (SCTP over DTLS).
  Error Send(std::span<const uint8_t> data, Datagrams& out);
  // The close_notify alert, so the peer learns at once that we are gone.
  void Shutdown(Datagrams& out);
  // When the handshake's retransmission timer is due, or none.
  std::optional<std::chrono::milliseconds> TimerDelay() const;
  Error OnTimer(Datagrams& out);

  bool Connected() const { return connected_; }
  bool Closed() const { return closed_; }
  const SrtpKeyMaterial& Keys() const { return keys_; }

  static constexpr size_t kMaxRecord = 2048;

 private:
  Error Advance(Datagrams& out, Datagrams* appData);
  Error Finish();
  void restoreBuffers();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string peerFingerprint_;
  bool server_;
  bool connected_ = false;
  bool closed_ = false;
  bool buffersFreed_ = false;
  SrtpKeyMaterial keys_;
};

// Tells the record layer's datagrams apart on the shared port (RFC 7983).
inline bool LooksLikeDtls(std::span<const uint8_t> b) { return !b.empty() && b[0] >= 20 && b[0] <= 63; }
inline bool LooksLikeRtp(std::span<const uint8_t> b) { return b.size() >= 12 && b[0] >= 128 && b[0] <= 191; }
// RTCP packet types 192..223 in the second byte.
inline bool LooksLikeRtcp(std::span<const uint8_t> b) { return LooksLikeRtp(b) && b[1] >= 192 && b[1] <= 223; }

}  // namespace rtc
