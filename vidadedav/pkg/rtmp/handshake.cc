/*
 * Builds and checks the fixed-size RTMP handshake blocks. parseChallenge examines the peer's C1 or
 * S1 and yields either nothing, meaning the simple variant, or a key with which MakeAnswer signs
 * S2 or C2. The server does all its work in ReadC0C1. A client goes through WriteC0C1, ReadS0S1
 * and WriteC2 in that order, because its outgoing C0+C1 and its C2 share one buffer.
 */
#include "vidadedav/pkg/rtmp/handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace handshake_detail {

namespace {

constexpr uint8_t kClientKey[62] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'P',
    'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1', 0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
    0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF,
    0xEB, 0x31, 0xAE};
constexpr uint8_t kServerKey[68] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'M', 'e',
    'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1', 0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE,
    0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93,
    0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
// Lengths of the readable text at the front of each key. A packet's own digest is keyed with this
// prefix, the answer key is derived with the whole key.
constexpr size_t kClientPartial = 30;
constexpr size_t kServerPartial = 36;
constexpr size_t kFillerLen = 1528;

const std::array<uint8_t, kFillerLen>& FillerBlock() {
  // Built on the first call and shared afterwards. The fixed text in the format keeps s non-empty,
  // so the modulo never divides by zero.
  static const std::array<uint8_t, kFillerLen> f = [] {
    std::array<uint8_t, kFillerLen> a{};
    std::string s = fmt::format("random buf of rtmp handshake gen by {}", base::VersionFull);
    for (size_t i = 0; i < kFillerLen; ++i) a[i] = static_cast<uint8_t>(s[i % s.size()]);
    return a;
  }();
  return f;
}

// Hashes a and b as if they were joined, which lets PacketDigest skip the digest's own 32 bytes
// without copying the packet.
std::array<uint8_t, 32> Hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  // One-shot HMAC over two pieces through the EVP MAC interface.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, a.data(), a.size());
  if (!b.empty()) EVP_MAC_update(ctx, b.data(), b.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

uint32_t NowLow32() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::span<const uint8_t> ClientKey() { return kClientKey; }
std::span<const uint8_t> ServerKey() { return kServerKey; }
std::span<const uint8_t> Filler() { return FillerBlock(); }

// The four bytes at base are added up, not read as one number. The remainder is at most 727, so
// the digest starts at 12 to 739 for base 8 and at 776 to 1503 for base 772, and its 32 bytes stay
// inside the packet. Four 0xFF bytes sum to 1020, 1020 % 728 is 292, and base 8 gives 304.
size_t DigestPos(std::span<const uint8_t> p, size_t base) {
  uint32_t sum = uint32_t(p[base]) + p[base + 1] + p[base + 2] + p[base + 3];
  return base + 4 + sum % 728;
}

std::array<uint8_t, 32> PacketDigest(std::span<const uint8_t> p, size_t pos, std::span<const uint8_t> key) {
  return Hmac(key, p.first(pos), p.subspan(pos + 32));
}

// Everything else in p must be final before this call, as the digest covers it and the bytes at 8
// to 11 decide its position.
void PlaceDigest(std::span<uint8_t> p, std::span<const uint8_t> key) {
  size_t pos = DigestPos(p, 8);
  auto d = PacketDigest(p, pos, key);
  std::memcpy(p.data() + pos, d.data(), 32);
}

std::optional<std::array<uint8_t, 32>> parseChallenge(std::span<const uint8_t> c0c1, std::span<const uint8_t> peerKey,
                                                      std::span<const uint8_t> keyKey) {
  auto c1 = c0c1.subspan(1, 1536);
  if (bele::BeUint32(c1.data() + 4) == 0) {
    Log().Debug("handshake simple mode.");
    return std::nullopt;
  }
  // Nothing in the packet tells which block holds the digest, so both are tried, 772 first.
  for (size_t base : {size_t{772}, size_t{8}}) {
    size_t pos = DigestPos(c1, base);
    auto d = PacketDigest(c1, pos, peerKey);
    if (std::memcmp(d.data(), c1.data() + pos, 32) == 0) {
      Log().Debug("handshake complex mode.");
      // The key is an HMAC over the peer's digest, so the peer can derive the same one from what
      // it sent.
      return Hmac(keyKey, c1.subspan(pos, 32), {});
    }
  }
  Log().Warn("get digest offs failed. roll back to try simple handshake.");
  return std::nullopt;
}

// 1536-byte answer: filler, then the digest of its first 1504 bytes in bytes 1504 to 1535.
void MakeAnswer(std::span<uint8_t> out, const std::array<uint8_t, 32>& key) {
  // The filler ends at byte 1527, so the digest placed at 1504 replaces its last 24 bytes.
  std::memcpy(out.data(), FillerBlock().data(), kFillerLen);
  auto d = Hmac(key, out.first(1504), {});
  std::memcpy(out.data() + 1504, d.data(), 32);
}

}  // namespace handshake_detail

using namespace handshake_detail;

void HandshakeServer::ReadC0C1(std::span<const uint8_t> c0c1) {
  auto answer = parseChallenge(c0c1, ClientKey().first(kClientPartial), ServerKey());
  isSimpleMode_ = !answer.has_value();
  // S0 is byte 0, S1 is bytes 1 to 1536 and S2 is bytes 1537 to 3072.
  uint8_t* s = s0s1s2_.data();
  s[0] = 3;
  std::span<uint8_t> s1(s + 1, 1536);
  bele::BePutUint32(s1.data(), NowLow32());
  std::memcpy(s1.data() + 8, Filler().data(), kFillerLen);
  std::span<uint8_t> s2(s + 1537, 1536);
  if (isSimpleMode_) {
    bele::BePutUint32(s1.data() + 4, 0);
    std::memcpy(s2.data(), c0c1.data() + 1, 1536);
    return;
  }
  // A non-zero version makes a complex client look for the digest in S1.
  constexpr uint8_t kVer[4] = {0x0D, 0x0E, 0x0A, 0x0D};
  std::memcpy(s1.data() + 4, kVer, 4);
  PlaceDigest(s1, ServerKey().first(kServerPartial));
  MakeAnswer(s2, *answer);
}

std::span<const uint8_t> HandshakeClientSimple::WriteC0C1() {
  buf_[0] = 3;
  bele::BePutUint32(buf_.data() + 1, NowLow32());
  bele::BePutUint32(buf_.data() + 5, 0);
  std::memcpy(buf_.data() + 9, Filler().data(), kFillerLen);
  return buf_;
}

// Overwrites the C1 bytes in buf_, so the span from WriteC0C1 must have been sent by now.
void HandshakeClientSimple::ReadS0S1(std::span<const uint8_t> s0s1) {
  // C2 is a copy of S1.
  std::memcpy(buf_.data() + 1, s0s1.data() + 1, 1536);
}

std::span<const uint8_t> HandshakeClientComplex::WriteC0C1() {
  buf_[0] = 3;
  bele::BePutUint32(buf_.data() + 1, 0);
  constexpr uint8_t kVer[4] = {0x09, 0x00, 0x7C, 0x02};
  std::memcpy(buf_.data() + 5, kVer, 4);
  std::memcpy(buf_.data() + 9, Filler().data(), kFillerLen);
  PlaceDigest(std::span<uint8_t>(buf_).subspan(1, 1536), ClientKey().first(kClientPartial));
  return buf_;
}

// Mirrors the server side with the key roles swapped. Without a valid digest in S1, C2 becomes a
// plain copy of S1.
void HandshakeClientComplex::ReadS0S1(std::span<const uint8_t> s0s1) {
  auto answer = parseChallenge(s0s1, ServerKey().first(kServerPartial), ClientKey());
  std::span<uint8_t> c2(buf_.data() + 1, 1536);
  if (answer) MakeAnswer(c2, *answer);
  else std::memcpy(c2.data(), s0s1.data() + 1, 1536);
}

}  // namespace rtmp
