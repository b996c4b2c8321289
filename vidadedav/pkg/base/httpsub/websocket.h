// The server side of WebSocket framing that players and RTSP-over-WebSocket clients need:
// the upgrade reply, the frame header writer, the masking transform and a frame reader.
// Pure functions over bytes; the coroutine reader over a connection is in websocket_read.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace base {

inline constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Payloads announced longer than this close the connection instead of being allocated.
inline constexpr uint64_t kMaxWsPayload = 16u << 20;

extern const vornikerrors::Error ErrWsFrameTooLarge;  // "vaz.base: websocket frame too large"

std::vector<uint8_t> MakeWsFrameHeader(bool fin, bool rsv1, bool rsv2, bool rsv3, uint8_t opcode, uint64_t payloadLen,
                                       bool masked, uint32_t maskKey);
// The same into out (room for 14 bytes); answers the header's length.
size_t PutWsFrameHeader(uint8_t* out, bool fin, bool rsv1, bool rsv2, bool rsv3, uint8_t opcode, uint64_t payloadLen,
                        bool masked, uint32_t maskKey);
// The header the stream server puts before every outgoing write: FIN, binary, unmasked.
inline std::vector<uint8_t> MakeWsBinaryHeader(uint64_t payloadLen) {
  return MakeWsFrameHeader(true, false, false, false, 2, payloadLen, false, 0);
}
// The same into out (room for 10 bytes); answers its length.
inline size_t PutWsBinaryHeader(uint8_t* out, uint64_t payloadLen) {
  return PutWsFrameHeader(out, true, false, false, false, 2, payloadLen, false, 0);
}

// The Sec-WebSocket-Accept value for a client key.
std::string WsAcceptKey(std::string_view clientKey);
// The 101 reply; a non-empty protocol adds the Sec-WebSocket-Protocol line.
std::string UpdateWebSocketHeader(std::string_view clientKey, std::string_view protocol);

// XORs data byte i with key byte (position + i) mod 4, a machine word at a time.
void cipher(std::span<uint8_t> data, const uint8_t key[4], int64_t position);

// What the first bytes of a frame announce.
struct WsFrameHead {
  uint8_t b0 = 0;            // FIN, reserved bits, opcode (not examined)
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payloadLen = 0;
  size_t headerLen = 0;      // bytes of header, masking key included
};
// The header length that the first two bytes announce (2 to 14).
size_t WsHeaderLen(uint8_t b1);
// Decodes a complete header (WsHeaderLen bytes).
WsFrameHead ParseWsFrameHead(std::span<const uint8_t> h);

}  // namespace base
