// The RTMP listener: plain TCP, RTMPS (TLS over TCP) or RTMP over QUIC (one RTMP connection
// per bidirectional QUIC stream). Every accepted connection runs one ServerSession on a task
// of its own; the server forwards the sessions' connect, publish and play calls to its
// observer and reports the end of each admitted publisher or player by role.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "vidadedav/pkg/rtmp/server_session.h"

namespace rtmp {

// Implemented by the stream server manager; called from many session tasks at once.
class IServerObserver {
 public:
  virtual ~IServerObserver() = default;
  // The end of an admitted publisher or player, once, after its RunLoop returned and the
  // session is disposed, unless DisposeByObserverFlag is set.
  virtual void OnDelRtmpPubSession(ServerSession* session) = 0;
  virtual void OnDelRtmpSubSession(ServerSession* session) = 0;
  // No error admits (a publisher's AV sink must be set before returning); an error refuses.
  virtual Error OnNewRtmpPubSession(ServerSession* session) = 0;
  virtual Error OnNewRtmpSubSession(ServerSession* session) = 0;
  // Notification only, before the connect replies.
  virtual void OnRtmpConnect(ServerSession* session, const ObjectPairArray& opa) = 0;
};

struct ServerOption {
  // Picks the event loop of each accepted TCP or TLS session (round robin over the pool);
  // empty: the server's own executor. QUIC sessions share their endpoint's loop.
  std::function<boost::asio::any_io_executor()> SessionExecutor;
};

// ALPN protocols offered by the QUIC listener, in this order.
inline constexpr const char* kQuicAlpnRtmp = "rtmp";
inline constexpr const char* kQuicAlpnQuic = "quic";

class Server : public IServerSessionObserver {
 public:
  // addr: "host:port", ":port" (every interface) or "[v6]:port". The accept loop and
  // Dispose run on ex.
  Server(boost::asio::any_io_executor ex, std::string addr, IServerObserver* observer, ServerOption opt = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Listen();
  Error ListenWithTLS(const std::string& certFile, const std::string& keyFile);
  Error ListenWithQuic(const std::string& certFile, const std::string& keyFile);
  // Runs on the executor given to the constructor; returns only with an accept error (also
  // after Dispose). Start it only after a listen operation succeeded.
  boost::asio::awaitable<Error> RunLoop();
  // Safe from any thread; sessions already running are left alone.
  void Dispose();

  // The bound address, "ip:port" (the real port when the address asked for port 0).
  std::string ListenAddr() const;

  Error OnNewRtmpPubSession(ServerSession* session) override;
  Error OnNewRtmpSubSession(ServerSession* session) override;
  void OnRtmpConnect(ServerSession* session, const ObjectPairArray& opa) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtmp
