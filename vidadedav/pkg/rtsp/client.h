// Pulling a camera's (or another server's) RTSP stream: OPTIONS, DESCRIBE, SETUP per track
// over UDP (interleaved TCP after a 461, or first when asked) and PLAY on one coroutine, then
// the media into a receive session whose observer is the stream group; keep-alives every 10 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/rtsp/auth.h"
#include "vidadedav/pkg/rtsp/in_session.h"
#include "vidadedav/pkg/rtsp/stream_reader.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtsp {

struct PullSessionOption {
  int64_t PullTimeoutMs = 10000;  // up to the PLAY answer; 0: none
  bool OverTcp = false;           // interleaved TCP first
};

inline constexpr int64_t kClientReadTimeoutMs = 10000;
inline constexpr int64_t kKeepAliveIntervalMs = 10000;

class PullSession : public std::enable_shared_from_this<PullSession> {
 public:
  // ex: the loop (or strand) that every part of the pull runs on.
  PullSession(boost::asio::any_io_executor ex, logic::IRtspInObserver* observer, PullSessionOption opt);
  ~PullSession();

  // Up to the PLAY answer; an error disposes the session.
  boost::asio::awaitable<Error> Pull(std::string rawUrl);
  // After a successful Pull: until the control connection ends (its error, none for Dispose).
  boost::asio::awaitable<Error> Wait();
  // Safe from any thread; always no error.
  Error Dispose();

  std::string UniqueKey() const { return in_->UniqueKey(); }
  std::string Url() const { return url_.RawUrlWithoutUserInfo; }
  std::string AppName() const { return url_.PathWithoutLastItem; }
  std::string StreamName() const { return url_.LastItemOfPath; }
  std::string RawQuery() const { return url_.RawQuery; }
  base::StatSession GetStat() { return in_->GetStat(); }
  std::pair<bool, bool> IsAlive() { return in_->IsAlive(); }
  void UpdateStat(uint32_t intervalSec) { in_->UpdateStat(intervalSec); }
  sdp::LogicContext GetSdp() { return in_->GetSdp(); }

 private:
  struct DialState;
  struct Dialed {
    std::optional<boost::asio::ip::tcp::socket> sock;
    Error err;
  };
  boost::asio::awaitable<Error> doPull(std::string rawUrl);
  boost::asio::awaitable<Dialed> dial();
  boost::asio::awaitable<std::pair<Message, Error>> request(std::string method, std::string uri,
                                                            std::vector<std::pair<std::string, std::string>> headers);
  boost::asio::awaitable<Error> writeCmd(const std::string& method, const std::string& uri,
                                         std::vector<std::pair<std::string, std::string>> headers);
  boost::asio::awaitable<Error> setupUdp(const std::string& uri);
  boost::asio::awaitable<Error> setupTcp(const std::string& uri);
  boost::asio::awaitable<Error> readLoop();
  Error writeInterleaved(std::span<const uint8_t> packet, int channel);
  boost::asio::awaitable<void> keepAlive();

  boost::asio::any_io_executor ex_;
  PullSessionOption opt_;
  std::shared_ptr<BaseInSession> in_;
  base::UrlContext url_;
  std::shared_ptr<connection::Connection> conn_;
  std::weak_ptr<DialState> dial_;  // while the lookup or the connect runs
  std::mutex connMu_;  // conn_ and dial_ against Dispose from other threads
  StreamReader reader_;
  Auth auth_;
  int cseq_ = 0;
  int channel_ = 0;
  bool getParameterSupported_ = false;
  std::string sessionId_;
  std::atomic<bool> disposed_{false};
  Error endErr_;
  bool ended_ = false;
  vorniklog::Logger log_;
};

}  // namespace rtsp
