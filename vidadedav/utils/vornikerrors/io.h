// Stream-level errors shared by every reader and writer of the stream server.
#pragma once

#include "vidadedav/utils/vornikerrors/error.h"

namespace vornikerrors {

// End of the stream.
extern const Error ErrEOF;             // "EOF"
// End of the stream in the middle of a fixed-size read.
extern const Error ErrUnexpectedEOF;   // "unexpected EOF"
// The destination is smaller than what was asked for.
extern const Error ErrShortBuffer;     // "short buffer"
// A read or write deadline passed.
extern const Error ErrTimeout;         // "i/o timeout"

}  // namespace vornikerrors
