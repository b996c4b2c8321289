// Fixed errors, fixed settings and the package logger of the RTMP family.
#pragma once

#include <cstdint>
#include <source_location>

#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtmp {

using vornikerrors::Error;

extern const Error ErrRtmpShortBuffer;    // "vaz.rtmp: buffer too short"
extern const Error ErrAmfInvalidType;     // "vaz.rtmp: invalid amf0 type"
extern const Error ErrAmfTooShort;        // "vaz.rtmp: too short to unmarshal amf0 data"
extern const Error ErrAmfNotExist;        // "vaz.rtmp: not exist"
// Limits that keep one peer from making the server hold unbounded memory.
extern const Error ErrAmfTooDeep;         // "vaz.rtmp: amf0 nesting too deep"
extern const Error ErrMsgTooLarge;        // "vaz.rtmp: message too large"
extern const Error ErrConnBufferLimit;    // "vaz.rtmp: connection buffer limit reached"
extern const Error ErrTooManyChunkStreams;// "vaz.rtmp: too many chunk streams"
extern const Error ErrInvalidChunkSize;   // "vaz.rtmp: invalid chunk size"

// "%w. need=%d, actual=%d, msg=%s" around ErrRtmpShortBuffer.
Error NewErrRtmpShortBuffer(uint64_t need, uint64_t actual, const char* msg);

inline constexpr uint32_t LocalChunkSize = 4096;
inline constexpr uint32_t WindowAcknowledgementSize = 5000000;
inline constexpr uint32_t PeerBandwidth = 5000000;

// The package logger: the default logger with the prefix "rtmp".
vorniklog::Logger& Log();

}  // namespace rtmp
