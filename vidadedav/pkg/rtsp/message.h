// RTSP on one TCP byte stream: requests and answers (first line, header lines, a body of
// Content-Length bytes) and interleaved media frames ("$", channel, 16-bit length, packet).
// Plain functions over the bytes read so far; every size a peer announces is checked against
// a bound before anything is kept for it, also before authentication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace rtsp {

using vornikerrors::Error;

extern const Error ErrRtspGeneric;           // "vaz.rtsp: request failed"
extern const Error ErrNoSession;             // "vaz.rtsp: no session on this connection, DESCRIBE or ANNOUNCE first"
extern const Error ErrMessageTooLarge;       // "vaz.rtsp: message too large"
extern const Error ErrBadMessage;            // "vaz.rtsp: malformed message"
extern const Error ErrClosedByObserver;      // "vaz.rtsp: close by observer"
extern const Error ErrUnsupportedTransport;  // "vaz.rtsp: unsupported Transport"

// The answer to SETUP or PLAY on a connection that has no session yet.
inline constexpr std::string_view kStatusNoSession = "455 Method Not Valid in This State";

inline constexpr size_t kMaxLineLen = 4096;
inline constexpr size_t kMaxHeaderLines = 64;
inline constexpr size_t kMaxHeadBytes = 16384;
inline constexpr size_t kMaxBodyLen = 65536;  // an SDP; RTSP carries no other bodies here
inline constexpr uint8_t kInterleavedMagic = 0x24;

struct Message {
  // A request: method, URI, version. An answer: version, status code, reason.
  std::string Item1, Item2, Item3;
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body;

  // The first value of the header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The headers as one line for logs; Authorization shows its scheme word only.
  std::string HeadersForLog() const;
};

enum class Parse { kNeedMore, kDone, kError };

struct MessageResult {
  Parse status = Parse::kNeedMore;
  size_t consumed = 0;
  Message msg;
  Error err;
};
// One whole message at the front of buf (after any CR LF pairs).
MessageResult ParseMessage(std::span<const uint8_t> buf);

struct FrameResult {
  Parse status = Parse::kNeedMore;
  size_t consumed = 0;
  uint8_t channel = 0;
  std::span<const uint8_t> payload;  // a view into buf
};
// buf starts with the "$" byte.
FrameResult ParseInterleaved(std::span<const uint8_t> buf);

// How many bytes of CR LF pairs start buf; a CR not followed by LF stays.
size_t SkipCrlf(std::span<const uint8_t> buf);

// "$", channel, length, payload in one buffer.
std::vector<uint8_t> PackInterleaved(uint8_t channel, std::span<const uint8_t> payload);

// A request as the client writes it: request line, headers in the given order, empty line.
std::string PackRequest(std::string_view method, std::string_view uri,
                        const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace rtsp
