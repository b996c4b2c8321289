/*
 * Defines the fixed errors of the RTMP code, a builder that adds sizes to one of them, and a
 * logger created on first use.
 */
#include "vidadedav/pkg/rtmp/errors.h"

#include <fmt/format.h>

namespace rtmp {

const Error ErrRtmpShortBuffer = Error::New("vaz.rtmp: buffer too short");
const Error ErrAmfInvalidType = Error::New("vaz.rtmp: invalid amf0 type");
const Error ErrAmfTooShort = Error::New("vaz.rtmp: too short to unmarshal amf0 data");
const Error ErrAmfNotExist = Error::New("vaz.rtmp: not exist");
const Error ErrAmfTooDeep = Error::New("vaz.rtmp: amf0 nesting too deep");
const Error ErrMsgTooLarge = Error::New("vaz.rtmp: message too large");
const Error ErrConnBufferLimit = Error::New("vaz.rtmp: connection buffer limit reached");
const Error ErrTooManyChunkStreams = Error::New("vaz.rtmp: too many chunk streams");
const Error ErrInvalidChunkSize = Error::New("vaz.rtmp: invalid chunk size");

// Keeps ErrRtmpShortBuffer as the cause beside the longer text. With need 11, actual 4 and msg
// "header" it reads "vaz.rtmp: buffer too short. need=11, actual=4, msg=header".
Error NewErrRtmpShortBuffer(uint64_t need, uint64_t actual, const char* msg) {
  return Error::WithCause(
      fmt::format("{}. need={}, actual={}, msg={}", ErrRtmpShortBuffer.Text(), need, actual, msg),
      ErrRtmpShortBuffer);
}

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("rtmp");
  return l;
}

}  // namespace rtmp
