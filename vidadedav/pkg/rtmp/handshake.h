// The RTMP handshake over byte blocks (the session does the I/O): the server answers both the
// simple and the complex (digest) variants in the variant the client used; the clients come
// in both variants. A failed digest check falls back to the simple variant, never to an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace rtmp {

inline constexpr size_t kHandshakeC0C1Len = 1537;
inline constexpr size_t kHandshakeC2Len = 1536;
inline constexpr size_t kHandshakeS0S1S2Len = 3073;

class HandshakeServer {
 public:
  // c0c1: exactly 1537 bytes; prepares the whole answer.
  void ReadC0C1(std::span<const uint8_t> c0c1);
  // S0, S1 and S2, to be written in one write.
  std::span<const uint8_t> S0S1S2() const { return s0s1s2_; }
  bool IsSimpleMode() const { return isSimpleMode_; }

 private:
  bool isSimpleMode_ = false;
  std::array<uint8_t, kHandshakeS0S1S2Len> s0s1s2_{};
};

class IHandshakeClient {
 public:
  virtual ~IHandshakeClient() = default;
  // s0s1: exactly 1537 bytes.
  virtual void ReadS0S1(std::span<const uint8_t> s0s1) = 0;
  // S2 is read and ignored by the caller.
  virtual std::span<const uint8_t> WriteC0C1() = 0;
  virtual std::span<const uint8_t> WriteC2() = 0;
};

class HandshakeClientSimple : public IHandshakeClient {
 public:
  void ReadS0S1(std::span<const uint8_t> s0s1) override;
  std::span<const uint8_t> WriteC0C1() override;
  std::span<const uint8_t> WriteC2() override { return std::span<const uint8_t>(buf_).subspan(1, kHandshakeC2Len); }

 private:
  std::array<uint8_t, kHandshakeC0C1Len> buf_{};
};

class HandshakeClientComplex : public IHandshakeClient {
 public:
  void ReadS0S1(std::span<const uint8_t> s0s1) override;
  std::span<const uint8_t> WriteC0C1() override;
  std::span<const uint8_t> WriteC2() override { return std::span<const uint8_t>(buf_).subspan(1, kHandshakeC2Len); }

 private:
  std::array<uint8_t, kHandshakeC0C1Len> buf_{};
};

namespace handshake_detail {
// Offset of the 32 digest bytes in a 1536-byte packet for the block at base (8 or 772).
size_t DigestPos(std::span<const uint8_t> packet, size_t base);
// HMAC-SHA256 of the packet without the 32 bytes at pos.
std::array<uint8_t, 32> PacketDigest(std::span<const uint8_t> packet, size_t pos, std::span<const uint8_t> key);
// Places the digest with the block at 8 into a 1536-byte packet.
void PlaceDigest(std::span<uint8_t> packet, std::span<const uint8_t> key);
// The answer key from the peer's C0+C1 / S0+S1, or none for the simple variant.
std::optional<std::array<uint8_t, 32>> parseChallenge(std::span<const uint8_t> c0c1, std::span<const uint8_t> peerKey,
                                                      std::span<const uint8_t> keyKey);
std::span<const uint8_t> ClientKey();  // 62 bytes
std::span<const uint8_t> ServerKey();  // 68 bytes
std::span<const uint8_t> Filler();     // 1528 bytes
}  // namespace handshake_detail

}  // namespace rtmp
