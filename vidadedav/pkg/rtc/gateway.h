// The WebRTC gateway: the shared ICE socket and the signalling routes that turn one SDP offer
// into one answer and one session (WHEP play, WHIP publish).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtc/peer_connection.h"
#include "vidadedav/pkg/rtc/server.h"
#include "vidadedav/pkg/rtc/sessions.h"

namespace http {
class Router;
class Context;
class ResponseWriter;
}  // namespace http

namespace rtc {

struct GatewayOption {
  std::vector<std::string> natToIps;
  int udpPort = 0;
  // The ICE-TCP listener's port (0: a free one); none: no TCP listener.
  std::optional<int> tcpPort;
  // The loop of each new peer connection.
  std::function<boost::asio::any_io_executor()> nextLoop;
  PcTimeouts timeouts;
  // How long a data-channel request waits for its stream: attempts, pause after each miss.
  int streamAttempts = 30;
  std::chrono::milliseconds streamPause{200};
};

class Gateway {
 public:
  // None when the shared socket cannot be opened.
  static std::unique_ptr<Gateway> New(GatewayOption o, IRtcServerHandlerObserver* observer);
  ~Gateway();

  void AddRouter(http::Router& r);
  Server& Udp() { return *udp_; }
  // Sessions that a DELETE can still end.
  size_t LiveSessions();

 private:
  Gateway(GatewayOption o, IRtcServerHandlerObserver* observer, std::shared_ptr<Server> udp);
  void handleRTC(http::Context& c);
  void handleWHEP(http::Context& c, std::shared_ptr<PeerConnection> pc, base::UrlContext url);
  void handleWHIP(http::Context& c, std::shared_ptr<PeerConnection> pc, base::UrlContext url);
  void deleteRTC(http::Context& c);
  void handleDatachannel(http::Context& c);
  struct StreamWait;
  // Looks again after a pause, until the stream is there or the attempts are spent.
  void waitStream(std::shared_ptr<StreamWait> w);
  // Answers a data-channel player with the stream's context (500 without one) and starts it.
  void answerDatachannel(http::ResponseWriter& w, std::shared_ptr<SubSession> s, std::optional<sdp::LogicContext> ctx);
  // The offer as a new connection, or an answer already sent (400, 204 or 500).
  std::shared_ptr<PeerConnection> newPeer(http::Context& c);
  template <class S>
  std::string answer(http::ResponseWriter& w, const std::shared_ptr<S>& s, std::string_view kind);
  template <class S>
  bool admit(const std::shared_ptr<S>& s, const std::string& id, Error err);
  std::string remember(std::function<void()> end);
  void forget(const std::string& id);

  GatewayOption option_;
  IRtcServerHandlerObserver* observer_;
  std::shared_ptr<Server> udp_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> enders_;  // session id to its dispose
};

}  // namespace rtc
