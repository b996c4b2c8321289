// The next interleaved frame or RTSP message of a TCP connection, read through a buffer that
// grows only as far as the largest message allows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/rtsp/message.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtsp {

struct StreamItem {
  bool interleaved = false;
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
  Message msg;
};

class StreamReader {
 public:
  // itemLimit: the next item is whole within it from this call on (none: no limit).
  // messageLimit: a message or frame is whole within it from its first byte, so that a peer
  // dripping bytes cannot hold the connection (none: no limit).
  boost::asio::awaitable<Error> Next(std::shared_ptr<connection::Connection> conn, StreamItem& out,
                                     std::optional<std::chrono::milliseconds> itemLimit,
                                     std::optional<std::chrono::milliseconds> messageLimit = std::nullopt);
  // Lean: a connection that only sends an occasional request (a player's keep-alive) holds a
  // small buffer while it waits, growing only for the message at hand.
  void SetLean(bool lean) { lean_ = lean; }

  // For a connection read without this reader while it only waits: bytes that arrived, to be
  // taken before anything more is read, and the error that ended that read, given once no
  // whole item is left.
  void Feed(std::span<const uint8_t> b);
  void FeedError(Error err) { pending_ = std::move(err); }
  // Nothing buffered and no error waiting.
  bool Idle() const { return len_ == 0 && !pending_; }
  // Gives the room back while nothing is buffered.
  void Release();

 private:
  bool lean_ = false;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  Error pending_;
};

}  // namespace rtsp
