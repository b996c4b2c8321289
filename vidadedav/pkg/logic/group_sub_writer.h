// The bounded queue between the fan-out and one player. The fan-out never waits: it queues
// references to shared, immutable bytes (or messages) and wakes the player's own loop, which
// takes all that is queued at once: byte items go out in one gathered system write right
// there, the rest (and what a full socket left) through a task that may wait. A player that
// falls behind by more than the bound is closed (the rule for slow readers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/utils/connection/connection.h"

namespace logic {

// Small, since every player's queue keeps room for a few between wakes: a message (for the
// players that remux on their own) is held by reference.
struct SubItem {
  // kDatagram: bytes the session sends apart from its connection (one UDP datagram).
  enum Kind : uint8_t { kBytes, kHttpHeader, kFlvHeader, kMsg, kDatagram };
  Kind kind = kBytes;
  connection::Block block;                    // kBytes
  std::shared_ptr<const base::RtmpMsg> msg;  // kMsg
};

// Hands one batch to the session; answers false when the session failed (the loop then ends).
using SubDrainFn = std::function<boost::asio::awaitable<bool>(std::vector<SubItem>)>;

struct SubWriterLimits {
  size_t MaxItems = 8192;
  size_t MaxBytes = 32u << 20;
  // The items the queue keeps room for between wakes (a wake that brought more gives it back).
  size_t KeepItems = 8;
};

// Byte items written straight to the player's connection by the writer's loop, in one
// gathered system write of everything queued, without a task per batch; the drain then only
// sees the other kinds and what the socket could not take at once.
struct SubWriterDirect {
  std::shared_ptr<connection::Connection> conn;
  bool wsFrames = false;  // each byte item goes out as one binary WebSocket frame
};

class SubWriter : public std::enable_shared_from_this<SubWriter> {
 public:
  // onFail runs once, on the failing task, when the bound is passed or a drain fails.
  static std::shared_ptr<SubWriter> Start(boost::asio::any_io_executor ex, SubDrainFn drain,
                                          std::function<void()> onFail, SubWriterLimits limits = {},
                                          SubWriterDirect direct = {});
  ~SubWriter();

  // Never waits. False once the writer is closed or failed.
  bool Push(SubItem item);
  bool PushBytes(connection::Block b);
  bool PushList(const std::vector<connection::Block>& bs);
  // Stops the loop; what is still queued is dropped.
  void Close();
  bool Closed();

  struct Impl;

 private:
  SubWriter() = default;
  template <class Add>
  bool pushWith(Add&& add);
  void fail();
  std::shared_ptr<Impl> impl_;
};

// While one lives on a thread, the writers its pushes wake are woken when it ends, with one
// task per event loop instead of one cross-thread wake per player (the fan-out of one message).
class SubWakeBatch {
 public:
  SubWakeBatch();
  ~SubWakeBatch();
  SubWakeBatch(const SubWakeBatch&) = delete;
  SubWakeBatch& operator=(const SubWakeBatch&) = delete;
  // Wakes what was collected so far.
  void Flush();
  // The one open on this thread, or none.
  static SubWakeBatch* Current();
  void Add(boost::asio::any_io_executor ex, std::shared_ptr<SubWriter::Impl> w);

 private:
  struct Loop {
    boost::asio::any_io_executor ex;
    std::vector<std::shared_ptr<SubWriter::Impl>> ws;
  };
  std::vector<Loop> loops_;
  SubWakeBatch* outer_;
};

// A small process-wide pool of event loops for players whose session does not expose its own.
boost::asio::any_io_executor SubWriterPoolExecutor();

}  // namespace logic
