// The application's GB28181 bridge: builds the library facade with callbacks that turn the
// device server's events into the device core's status, channel and log records, and reports
// each stream the keep-alive stops or restarts as a device log. Events leave in order through
// one queue drained on the blocking pool, so the device server's loop never waits for a reader.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/gbsdk/core/core.h"
#include "pkg/onvifcms/onvifcms.h"

namespace gbcms {

struct ClientOptions {
  std::shared_ptr<gosip::Config> cfg;
  std::string cmsURL;  // "http://<LanIP>:<Port>" of the application, handed to receivers
  std::shared_ptr<std::atomic<int64_t>> maxKeepaliveMs;
  gosip::RegisterFunc onRegister;
  std::shared_ptr<onvifcms::StatusCh> statusCh;
  std::shared_ptr<onvifcms::LogsCh> logsCh;
  std::shared_ptr<onvifcms::ChannelCh> channelCh;
  core::CoreOptions core;  // the rest (snapshot files, clock, keep-alive timing)
};

// The bridge: the facade's operations through `core`.
class Clinet {
 public:
  std::shared_ptr<core::Core> core;

  // Turns events into records for the device core (in order, never blocking the caller).
  void Emit(std::function<void()> send);

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> events_;
  bool draining_ = false;
};

// Builds the facade on the executor and starts the stream keep-alive; the function closes it.
std::pair<std::shared_ptr<Clinet>, std::function<void()>> NewClient(boost::asio::any_io_executor ex, ClientOptions o);

}  // namespace gbcms
