#include "vidadedav/pkg/rtc/srtp_session.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace rtc {

const Error ErrSrtp = Error::New("rtc: srtp failed");

namespace {

bool InitLibrary() {
  static bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

srtp_t MakeStream(const std::array<uint8_t, 30>& key, bool outbound) {
  srtp_policy_t p;
  std::memset(&p, 0, sizeof p);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  p.key = const_cast<uint8_t*>(key.data());
  p.window_size = 1024;
  // Retransmissions for NACK repeat packets we sent already.
  p.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &p) != srtp_err_status_ok) return nullptr;
  return s;
}

}  // namespace

namespace {

// The AES-CM key derivation of RFC 3711 section 4.3 with a key derivation rate of 0.
bool Derive(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t label, uint8_t* out, size_t n) {
  uint8_t iv[16] = {};
  std::memcpy(iv, masterSalt, 14);
  iv[7] ^= label;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> zero(n, 0);
  int len = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, masterKey, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &len, zero.data(), static_cast<int>(n)) == 1 && len == static_cast<int>(n);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

SrtpSender::~SrtpSender() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(cipher_));
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(mac_));
}

Error SrtpSender::Init(std::span<const uint8_t, 30> km) {
  if (cipher_) return ErrSrtp;
  uint8_t ke[16], ka[20];
  bool ok = Derive(km.data(), km.data() + 16, 0, ke, sizeof ke) && Derive(km.data(), km.data() + 16, 1, ka, sizeof ka) &&
            Derive(km.data(), km.data() + 16, 2, salt_, sizeof salt_);
  auto* c = EVP_CIPHER_CTX_new();
  cipher_ = c;
  ok = ok && c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, ke, nullptr) == 1;
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto* m = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  mac_ = m;
  char sha1[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_construct_end()};
  ok = ok && m && EVP_MAC_init(m, ka, sizeof ka, params) == 1;
  OPENSSL_cleanse(ke, sizeof ke);
  OPENSSL_cleanse(ka, sizeof ka);
  return ok ? Error{} : ErrSrtp;
}

uint64_t SrtpSender::indexOf(uint32_t ssrc, uint16_t seq) {
  Roc* r = nullptr;
  for (auto& x : rocs_)
    if (x.ssrc == ssrc) r = &x;
  if (!r) {
    rocs_.push_back({ssrc, 0, seq});
    return seq;
  }
  // Section 3.3.1: the index nearest to the highest one sent.
  int32_t d = static_cast<int32_t>(seq) - static_cast<int32_t>(r->highest);
  uint32_t roc = r->roc;
  if (d < -32768) {
    roc++;
  } else if (d > 32768) {
    if (roc == 0) return seq;  // older than the first packet: cannot be ours
    roc--;
  }
  if (roc > r->roc || (roc == r->roc && seq > r->highest)) {
    r->roc = roc;
    r->highest = seq;
  }
  return uint64_t{roc} << 16 | seq;
}

Error SrtpSender::Protect(std::vector<uint8_t>& pkt) {
  if (!cipher_ || pkt.size() < 12 || pkt.size() > kSrtpMaxPacket) return ErrSrtp;
  size_t hdr = 12 + 4 * size_t{static_cast<uint8_t>(pkt[0] & 0x0F)};
  if (pkt[0] & 0x10) {
    if (pkt.size() < hdr + 4) return ErrSrtp;
    hdr += 4 + 4 * (size_t{pkt[hdr + 2]} << 8 | pkt[hdr + 3]);
  }
  if (pkt.size() < hdr) return ErrSrtp;
  uint32_t ssrc = uint32_t{pkt[8]} << 24 | uint32_t{pkt[9]} << 16 | uint32_t{pkt[10]} << 8 | pkt[11];
  uint16_t seq = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
  uint64_t index = indexOf(ssrc, seq);
  // IV = salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16
  uint8_t iv[16] = {};
  std::memcpy(iv, salt_, 14);
  for (int i = 0; i < 4; i++) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; i++) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  auto* c = static_cast<EVP_CIPHER_CTX*>(cipher_);
  int len = 0;
  size_t body = pkt.size() - hdr;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      (body > 0 && (EVP_EncryptUpdate(c, pkt.data() + hdr, &len, pkt.data() + hdr, static_cast<int>(body)) != 1 ||
                    len != static_cast<int>(body))))
    return ErrSrtp;
  uint32_t roc = static_cast<uint32_t>(index >> 16);
  uint8_t rocBytes[4] = {static_cast<uint8_t>(roc >> 24), static_cast<uint8_t>(roc >> 16), static_cast<uint8_t>(roc >> 8),
                         static_cast<uint8_t>(roc)};
  auto* m = static_cast<EVP_MAC_CTX*>(mac_);
  uint8_t tag[EVP_MAX_MD_SIZE];
  size_t tagLen = 0;
  if (EVP_MAC_init(m, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m, pkt.data(), pkt.size()) != 1 ||
      EVP_MAC_update(m, rocBytes, sizeof rocBytes) != 1 || EVP_MAC_final(m, tag, &tagLen, sizeof tag) != 1 ||
      tagLen < 10)
    return ErrSrtp;
  pkt.insert(pkt.end(), tag, tag + 10);
  return {};
}

SrtpSession::~SrtpSession() {
  if (tx_) srtp_dealloc(static_cast<srtp_t>(tx_));
  if (rx_) srtp_dealloc(static_cast<srtp_t>(rx_));
}

Error SrtpSession::Init(const SrtpKeyMaterial& keys) {
  if (!InitLibrary() || tx_) return ErrSrtp;
  tx_ = MakeStream(keys.local, true);
  rx_ = MakeStream(keys.remote, false);
  if (!tx_ || !rx_ || rtpTx_.Init(keys.local)) return ErrSrtp;
  return {};
}

Error SrtpSession::ProtectRtp(std::vector<uint8_t>& pkt) { return rtpTx_.Protect(pkt); }

Error SrtpSession::ProtectRtcp(std::vector<uint8_t>& pkt) {
  if (!tx_ || pkt.size() < 8 || pkt.size() > kSrtpMaxPacket) return ErrSrtp;
  int len = static_cast<int>(pkt.size());
  pkt.resize(pkt.size() + (SRTP_MAX_TRAILER_LEN + 4));
  if (srtp_protect_rtcp(static_cast<srtp_t>(tx_), pkt.data(), &len) != srtp_err_status_ok) return ErrSrtp;
  pkt.resize(static_cast<size_t>(len));
  return {};
}

Error SrtpSession::UnprotectRtp(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!rx_ || in.size() < 12 + 10 || in.size() > kSrtpMaxPacket + SRTP_MAX_TRAILER_LEN) return ErrSrtp;
  out.assign(in.begin(), in.end());
  int len = static_cast<int>(out.size());
  if (srtp_unprotect(static_cast<srtp_t>(rx_), out.data(), &len) != srtp_err_status_ok) return ErrSrtp;
  out.resize(static_cast<size_t>(len));
  return {};
}

Error SrtpSession::UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!rx_ || in.size() < 8 + 14 || in.size() > kSrtpMaxPacket + (SRTP_MAX_TRAILER_LEN + 4)) return ErrSrtp;
  out.assign(in.begin(), in.end());
  int len = static_cast<int>(out.size());
  if (srtp_unprotect_rtcp(static_cast<srtp_t>(rx_), out.data(), &len) != srtp_err_status_ok) return ErrSrtp;
  out.resize(static_cast<size_t>(len));
  return {};
}

}  // namespace rtc
