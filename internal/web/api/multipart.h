// A streaming reader of multipart/form-data bodies: parts are handed over as they arrive, so
// an upload of any size passes through a buffer of one read and never sits in memory.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  struct Part {
    std::string name;      // the form field
    std::string filename;  // empty for a plain field
  };
  // on_part: a part begins; on_data: bytes of the current part (false stops with an error
  // the caller keeps); on_part_end: the current part is complete.
  struct Handlers {
    std::function<void(const Part&)> on_part;
    std::function<bool(std::string_view)> on_data;
    std::function<void()> on_part_end;
  };
  MultipartReader(std::string boundary, Handlers h);

  // Feeds the next body bytes; a malformed body or a stop by on_data is an error.
  std::expected<void, std::string> Feed(std::string_view in);
  // The closing delimiter was read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kAfterDelimiter, kDone };
  std::expected<void, std::string> Step(bool& progressed);

  std::string delim_;  // "\r\n--" + boundary
  Handlers h_;
  State state_ = State::kPreamble;
  std::string buf_;
};

}  // namespace api
