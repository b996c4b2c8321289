// Errors of the program-stream decoders: fixed values compared by identity.
#pragma once

namespace mpegps {

class Error {
 public:
  constexpr Error(const char* msg, bool needMore, bool parser) : msg_(msg), needMore_(needMore), parser_(parser) {}
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  const char* What() const { return msg_; }
  bool NeedMore() const { return needMore_; }
  bool ParserError() const { return parser_; }
  bool StreamIdNotFound() const { return false; }

 private:
  const char* msg_;
  bool needMore_;
  bool parser_;
};

// The result of a decode: nullptr on success, else one of the values below.
using Status = const Error*;

inline constexpr Error needmoreError{"need more bytes", true, false};
inline constexpr Error parserError{"parser packet error", false, true};

// Start-code mismatches: ordinary errors, neither need-more nor parser errors.
inline constexpr Error errPackHeaderStart{"ps header must start with 000001BA", false, false};
inline constexpr Error errSystemHeaderStart{"system header must start with 000001BB", false, false};
inline constexpr Error errPsmStart{"program stream map must startwith 0x000001", false, false};
inline constexpr Error errPsmStreamId{"map stream id must be 0xBC", false, false};
inline constexpr Error errPsdStart{"program stream directory 000001FF", false, false};
inline constexpr Error errHeaderMissing{"PsDemuxer.pkg.Header must not be nil", false, false};

}  // namespace mpegps
