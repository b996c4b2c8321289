/*
 * Defines the package's two fixed errors and the out-of-line helpers behind the walker templates,
 * which keeps the logger out of their header.
 */
#include "vidadedav/pkg/avc/errors.h"

#include <string>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace avc {

const Error ErrAvc = Error::New("vaz.avc: fxxk");
const Error ErrShortBuffer = Error::New("vaz: buffer too short");

namespace detail {

Error ErrShortBufferWrapped(std::source_location loc) { return vornikerrors::Wrap(ErrShortBuffer, loc); }
Error ErrAvcWrapped(std::source_location loc) { return vornikerrors::Wrap(ErrAvc, loc); }

void WarnZeroLength(std::span<const uint8_t> whole) {
  // At most 128 bytes are logged, however large the buffer is.
  auto head = whole.first(std::min<size_t>(whole.size(), 128));
  vorniklog::Warnf("avcc nalu length equal 0. nals={}",
                   std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

}  // namespace detail
}  // namespace avc
