// The bounded queue between the fan-out and one player. The fan-out never waits: it queues
// shared, immutable bytes (or messages) and wakes the player's own loop, which takes all that
// is queued at once and hands it to the session (one gathered write where the session allows).
// A player that falls behind by more than the bound is closed (the rule for slow readers).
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

struct SubItem {
  enum Kind : uint8_t { kBytes, kHttpHeader, kFlvHeader, kMsg };
  Kind kind = kBytes;
  connection::Block block;  // kBytes
  base::RtmpMsg msg;        // kMsg
};

// Hands one batch to the session; answers false when the session failed (the loop then ends).
using SubDrainFn = std::function<boost::asio::awaitable<bool>(std::vector<SubItem>)>;

struct SubWriterLimits {
  size_t MaxItems = 8192;
  size_t MaxBytes = 32u << 20;
};

class SubWriter : public std::enable_shared_from_this<SubWriter> {
 public:
  // onFail runs once, on the failing task, when the bound is passed or a drain fails.
  static std::shared_ptr<SubWriter> Start(boost::asio::any_io_executor ex, SubDrainFn drain,
                                          std::function<void()> onFail, SubWriterLimits limits = {});
  ~SubWriter();

  // Never waits. False once the writer is closed or failed.
  bool Push(SubItem item);
  bool PushBytes(connection::Block b) { return Push(SubItem{SubItem::kBytes, std::move(b), {}}); }
  bool PushList(const std::vector<connection::Block>& bs);
  // Stops the loop; what is still queued is dropped.
  void Close();
  bool Closed();

  struct Impl;

 private:
  SubWriter() = default;
  bool pushLocked(SubItem&& item, bool& wake);
  void fail();
  std::shared_ptr<Impl> impl_;
};

// A small process-wide pool of event loops for players whose session does not expose its own.
boost::asio::any_io_executor SubWriterPoolExecutor();

}  // namespace logic
