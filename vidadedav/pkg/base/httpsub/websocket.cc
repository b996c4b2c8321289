/*
 * Builds and decodes WebSocket frame headers, masks payloads and composes the upgrade reply, all
 * on caller-supplied bytes with no state kept between calls. For reading, WsHeaderLen tells from
 * the second byte how much header to collect, and ParseWsFrameHead then decodes it. The mask it
 * yields goes to cipher, which undoes masking as well as applying it because XOR is its own
 * inverse.
 */
#include "vidadedav/pkg/base/httpsub/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/utils/bele/bele.h"

namespace base {

const vornikerrors::Error ErrWsFrameTooLarge = vornikerrors::Error::New("vaz.base: websocket frame too large");

size_t PutWsFrameHeader(uint8_t* h, bool fin, bool rsv1, bool rsv2, bool rsv3, uint8_t opcode, uint64_t payloadLen,
                        bool masked, uint32_t maskKey) {
  // The shortest length form is chosen: 125 fits the second byte, 126 to 65535 take two more
  // bytes, and 70000 takes eight more.
  size_t n = payloadLen < 126 ? 2 : (payloadLen <= 65535 ? 4 : 10);
  h[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (rsv2 ? 0x20 : 0) | (rsv3 ? 0x10 : 0) | opcode);
  uint8_t code = n == 2 ? static_cast<uint8_t>(payloadLen) : (n == 4 ? 126 : 127);
  h[1] = static_cast<uint8_t>((masked ? 0x80 : 0) | code);
  if (n == 4) bele::BePutUint16(&h[2], static_cast<uint16_t>(payloadLen));
  if (n == 10) bele::BePutUint64(&h[2], payloadLen);
  // Little-endian here, unlike the length: key 0x3d21fa37 goes out as 37 fa 21 3d.
  if (masked) bele::LePutUint32(&h[n], maskKey);
  return n + (masked ? 4 : 0);
}

std::vector<uint8_t> MakeWsFrameHeader(bool fin, bool rsv1, bool rsv2, bool rsv3, uint8_t opcode, uint64_t payloadLen,
                                       bool masked, uint32_t maskKey) {
  // The longest header: 2 fixed bytes, 8 of length and 4 of masking key.
  uint8_t h[14];
  size_t n = PutWsFrameHeader(h, fin, rsv1, rsv2, rsv3, opcode, payloadLen, masked, maskKey);
  return std::vector<uint8_t>(h, h + n);
}

std::string WsAcceptKey(std::string_view clientKey) {
  std::string in(clientKey);
  in += kWsGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20-byte digest encodes to 28 characters plus a terminating NUL, which the returned length
  // leaves out.
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

std::string UpdateWebSocketHeader(std::string_view clientKey, std::string_view protocol) {
  std::string r;
  r.reserve(320);
  r += "HTTP/1.1 101 Switching Protocol\r\n";
  r += "Server: ";
  r += ServerName;
  r += "\r\n";
  r += "Sec-WebSocket-Accept:";
  r += WsAcceptKey(clientKey);
  r += "\r\n";
  r += "Keep-Alive: timeout=15, max=100\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Access-Control-Allow-Credentials: true\r\n";
  r += "Access-Control-Allow-Origin: *\r\n";
  r += "Access-Control-Allow-Headers: Content-Type\r\n";
  if (!protocol.empty()) {
    r += "Sec-WebSocket-Protocol:";
    r += protocol;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

void cipher(std::span<uint8_t> data, const uint8_t key[4], int64_t position) {
  // The double modulo keeps a negative position in 0 to 3: -1 becomes 3.
  size_t pos = static_cast<size_t>(((position % 4) + 4) % 4);
  size_t len = data.size();
  uint8_t* b = data.data();
  if (len < 8) {
    for (size_t i = 0; i < len; ++i) b[i] ^= key[(pos + i) & 3];
    return;
  }
  // Head: bring the next byte onto key byte 0.
  size_t head = (4 - pos) & 3;
  for (size_t i = 0; i < head; ++i) b[i] ^= key[(pos + i) & 3];
  // At least 8 bytes remain possible here, so the head of up to 3 always fits. With position 1 and
  // 20 bytes, head is 3, tail is 1, and two words cover bytes 3 to 18.
  size_t tail = (len - head) % 8;
  for (size_t i = len - tail; i < len; ++i) b[i] ^= key[(pos + i) & 3];
  uint8_t k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  uint64_t kw;
  // Key and data are both loaded by memcpy, so the result does not depend on the machine's byte
  // order or on alignment.
  std::memcpy(&kw, k8, 8);
  for (size_t i = head; i + 8 <= len - tail; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    w ^= kw;
    std::memcpy(b + i, &w, 8);
  }
}

size_t WsHeaderLen(uint8_t b1) {
  uint8_t code = b1 & 0x7F;
  // For 0xFE the code is 126 and the mask bit is set, giving 4 + 4 = 8.
  size_t n = code == 126 ? 4 : (code == 127 ? 10 : 2);
  return n + ((b1 & 0x80) ? 4 : 0);
}

// Nothing checks the span's size, so the caller must have gathered the whole header first. A
// payload length is returned as announced, and limiting it is left to the caller.
WsFrameHead ParseWsFrameHead(std::span<const uint8_t> h) {
  WsFrameHead f;
  f.b0 = h[0];
  f.masked = (h[1] & 0x80) != 0;
  uint8_t code = h[1] & 0x7F;
  size_t off = 2;
  if (code == 126) {
    f.payloadLen = bele::BeUint16(&h[2]);
    off = 4;
  } else if (code == 127) {
    f.payloadLen = bele::BeUint64(&h[2]);
    off = 10;
  } else {
    f.payloadLen = code;
  }
  if (f.masked) {
    std::memcpy(f.mask, &h[off], 4);
    off += 4;
  }
  f.headerLen = off;
  return f;
}

}  // namespace base
