// The event loops the stream server spreads its sessions over, as a group sees them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace logic {

class ISessionLoops {
 public:
  virtual ~ISessionLoops() = default;
  // The loop for the next session; a session keeps it for its whole life.
  virtual boost::asio::any_io_executor Next() = 0;
};

}  // namespace logic
