// Carries the SIP message texts of the GB28181 library to an events stream: each text as
// {"content", "time"} with an id that counts up for the life of the process, its credentials
// blanked out. The queue is emptied whether or not anybody watches, so signalling never waits
// on browsers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/sse/sse.h"

namespace conc {
class BlockingTicker;
}

namespace sse {

inline constexpr char kSipLogsStream[] = "protracted-sip-logs";

class TraceFeed {
 public:
  static constexpr std::chrono::milliseconds kEvery{100};
  static std::shared_ptr<TraceFeed> Start(std::shared_ptr<conc::Chan<std::string>> texts, std::shared_ptr<Server> events,
                                          std::string stream = kSipLogsStream);
  ~TraceFeed();
  void Stop();
  // Texts taken from the queue so far (the last event's id).
  uint64_t Count() const { return count_.load(); }
  // Takes what is queued now and publishes it.
  void DrainOnce();

 private:
  TraceFeed() = default;
  std::shared_ptr<conc::Chan<std::string>> texts_;
  std::shared_ptr<Server> events_;
  std::string stream_;
  std::atomic<uint64_t> count_{0};
  std::shared_ptr<conc::BlockingTicker> ticker_;
};

// A SIP message text as it may be shown: the values of Authorization and Proxy-Authorization
// (any case), the password of a URI's user part and the content of XML elements named like a
// password replaced.
std::string RedactSipText(std::string_view text);

// "2024-12-10 08:30:15.042", local time.
std::string TraceTime(std::chrono::system_clock::time_point t);

}  // namespace sse
