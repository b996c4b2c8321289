#include "vidadedav/pkg/rtc/srtp_session.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <algorithm>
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

SrtpTransform::~SrtpTransform() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(cipher_));
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(mac_));
}

Error SrtpTransform::Init(std::span<const uint8_t, 30> km, bool rtcp) {
  if (cipher_) return ErrSrtp;
  uint8_t ke[16], ka[20];
  uint8_t label = rtcp ? 3 : 0;
  bool ok = Derive(km.data(), km.data() + 16, label, ke, sizeof ke) &&
            Derive(km.data(), km.data() + 16, label + 1, ka, sizeof ka) &&
            Derive(km.data(), km.data() + 16, label + 2, salt_, sizeof salt_);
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

SrtpTransform::PerSsrc& SrtpTransform::of(uint32_t ssrc) {
  for (auto& x : ssrcs_)
    if (x.ssrc == ssrc) return x;
  // Bounded: a peer that invents SSRCs reuses the oldest entry (its packets then fail the
  // replay check at worst).
  if (ssrcs_.size() >= kMaxSsrcs) ssrcs_.erase(ssrcs_.begin());
  ssrcs_.push_back({ssrc});
  return ssrcs_.back();
}

uint64_t SrtpTransform::indexOf(uint32_t ssrc, uint16_t seq) {
  bool known = std::any_of(ssrcs_.begin(), ssrcs_.end(), [&](const PerSsrc& x) { return x.ssrc == ssrc; });
  PerSsrc& r = of(ssrc);
  if (!known) {
    r.highest = seq;
    return seq;
  }
  // Section 3.3.1: the index nearest to the highest one sent.
  int32_t d = static_cast<int32_t>(seq) - static_cast<int32_t>(r.highest);
  uint32_t roc = r.roc;
  if (d < -32768) {
    roc++;
  } else if (d > 32768) {
    if (roc == 0) return seq;  // older than the first packet: cannot be ours
    roc--;
  }
  if (roc > r.roc || (roc == r.roc && seq > r.highest)) {
    r.roc = roc;
    r.highest = seq;
  }
  return uint64_t{roc} << 16 | seq;
}

bool SrtpTransform::crypt(uint32_t ssrc, uint64_t index, uint8_t* data, size_t n) {
  // IV = salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16
  uint8_t iv[16] = {};
  std::memcpy(iv, salt_, 14);
  for (int i = 0; i < 4; i++) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; i++) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  auto* c = static_cast<EVP_CIPHER_CTX*>(cipher_);
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return false;
  return n == 0 || (EVP_EncryptUpdate(c, data, &len, data, static_cast<int>(n)) == 1 && len == static_cast<int>(n));
}

bool SrtpTransform::tag(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[10]) {
  auto* m = static_cast<EVP_MAC_CTX*>(mac_);
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_init(m, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m, a.data(), a.size()) != 1 ||
      EVP_MAC_update(m, b.data(), b.size()) != 1 || EVP_MAC_final(m, md, &n, sizeof md) != 1 || n < 10)
    return false;
  std::memcpy(out, md, 10);
  return true;
}

static uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
static void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

Error SrtpTransform::ProtectRtp(std::vector<uint8_t>& pkt) {
  if (!cipher_ || pkt.size() < 12 || pkt.size() > kSrtpMaxPacket) return ErrSrtp;
  size_t hdr = 12 + 4 * size_t{static_cast<uint8_t>(pkt[0] & 0x0F)};
  if (pkt[0] & 0x10) {
    if (pkt.size() < hdr + 4) return ErrSrtp;
    hdr += 4 + 4 * (size_t{pkt[hdr + 2]} << 8 | pkt[hdr + 3]);
  }
  if (pkt.size() < hdr) return ErrSrtp;
  uint32_t ssrc = Be32(&pkt[8]);
  uint64_t index = indexOf(ssrc, static_cast<uint16_t>(pkt[2] << 8 | pkt[3]));
  if (!crypt(ssrc, index, pkt.data() + hdr, pkt.size() - hdr)) return ErrSrtp;
  uint8_t roc[4], t[10];
  PutBe32(roc, static_cast<uint32_t>(index >> 16));
  if (!tag(pkt, roc, t)) return ErrSrtp;
  pkt.insert(pkt.end(), t, t + 10);
  return {};
}

Error SrtpTransform::ProtectRtcp(std::vector<uint8_t>& pkt) {
  if (!cipher_ || pkt.size() < 8 || pkt.size() > kSrtpMaxPacket) return ErrSrtp;
  uint32_t ssrc = Be32(&pkt[4]);
  PerSsrc& s = of(ssrc);
  uint32_t index = s.roc & 0x7FFFFFFF;
  s.roc = index + 1;
  if (!crypt(ssrc, index, pkt.data() + 8, pkt.size() - 8)) return ErrSrtp;
  uint8_t e[4], t[10];
  PutBe32(e, 0x80000000u | index);
  pkt.insert(pkt.end(), e, e + 4);
  if (!tag(pkt, {}, t)) return ErrSrtp;
  pkt.insert(pkt.end(), t, t + 10);
  return {};
}

Error SrtpTransform::UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!cipher_ || in.size() < 8 + 4 + 10 || in.size() > kSrtpMaxPacket + 14) return ErrSrtp;
  size_t body = in.size() - 14;
  uint8_t t[10];
  if (!tag(in.first(in.size() - 10), {}, t) || CRYPTO_memcmp(t, in.data() + in.size() - 10, 10) != 0) return ErrSrtp;
  uint32_t e = Be32(&in[body]);
  uint32_t index = e & 0x7FFFFFFF;
  uint32_t ssrc = Be32(&in[4]);
  PerSsrc& s = of(ssrc);
  // A 64-index replay window below the highest index seen.
  if (s.window != 0 || s.top != 0) {
    if (index > s.top) {
      uint32_t shift = index - s.top;
      s.window = shift >= 64 ? 0 : s.window << shift;
      s.top = index;
    } else if (s.top - index >= 64 || (s.window >> (s.top - index) & 1)) {
      return ErrSrtp;
    }
  } else {
    s.top = index;
  }
  s.window |= uint64_t{1} << (s.top - index);
  out.assign(in.begin(), in.begin() + static_cast<long>(body));
  if ((e & 0x80000000u) && !crypt(ssrc, index, out.data() + 8, out.size() - 8)) return ErrSrtp;
  return {};
}

SrtpSession::~SrtpSession() {
  if (rx_) srtp_dealloc(static_cast<srtp_t>(rx_));
  OPENSSL_cleanse(remote_.data(), remote_.size());
}

Error SrtpSession::Init(const SrtpKeyMaterial& keys) {
  if (ready_ || rtpTx_.Init(keys.local, false) || rtcpTx_.Init(keys.local, true) || rtcpRx_.Init(keys.remote, true))
    return ErrSrtp;
  remote_ = keys.remote;
  ready_ = true;
  return {};
}

Error SrtpSession::ProtectRtp(std::vector<uint8_t>& pkt) { return rtpTx_.ProtectRtp(pkt); }

Error SrtpSession::ProtectRtcp(std::vector<uint8_t>& pkt) { return rtcpTx_.ProtectRtcp(pkt); }

Error SrtpSession::UnprotectRtp(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!ready_ || in.size() < 12 + 10 || in.size() > kSrtpMaxPacket + SRTP_MAX_TRAILER_LEN) return ErrSrtp;
  if (!rx_ && !(InitLibrary() && (rx_ = MakeStream(remote_, false)))) return ErrSrtp;
  out.assign(in.begin(), in.end());
  int len = static_cast<int>(out.size());
  if (srtp_unprotect(static_cast<srtp_t>(rx_), out.data(), &len) != srtp_err_status_ok) return ErrSrtp;
  out.resize(static_cast<size_t>(len));
  return {};
}

Error SrtpSession::UnprotectRtcp(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  return rtcpRx_.UnprotectRtcp(in, out);
}

}  // namespace rtc
