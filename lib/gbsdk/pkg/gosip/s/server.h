// One SIP endpoint: a UDP socket and a TCP listener on one port, run as coroutines on the
// caller's event loop (no thread per connection); requests go to the handler of their method
// (405 for others), responses to their transaction (tx.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/gbsdk/pkg/gosip/s/models.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/pkg/logger/slog.h"

namespace sip {

class Transaction;
using TransactionPtr = std::shared_ptr<Transaction>;
using RequestHandler = std::function<void(RequestPtr, TransactionPtr)>;
using ResponseHandler = std::function<void(ResponsePtr, TransactionPtr)>;

// Where messages leave: the server's UDP socket or one TCP connection. Writes are queued on
// the server's loop and may be called from any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string Network() const = 0;  // "UDP" or "TCP"
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;   // the peer (TCP); empty for UDP
  // On TCP the address is ignored; an error when the connection is closed or its queue full.
  virtual std::expected<void, std::string> WriteTo(std::string data, const NetAddr& to) = 0;
  virtual void Close() = 0;
};

inline constexpr size_t kDefaultConnectionsPerPeer = 512;

struct ServerOptions {
  Limits limits;
  std::chrono::milliseconds tcpIdle{std::chrono::seconds(300)};  // a TCP connection silent this long is closed
  size_t maxConnections = 10000;    // TCP connections in all
  // from one address: cameras behind one NAT share it (0: the default; never above maxConnections)
  size_t maxConnectionsPerPeer = kDefaultConnectionsPerPeer;
  size_t maxWriteQueue = 1 << 20;   // bytes queued per TCP connection before it is dropped
  std::chrono::milliseconds txIdle{5500};
  // however busy a transaction is kept by one call's requests, it closes then (the next
  // request of the call opens a new one)
  std::chrono::milliseconds txMaxLife{std::chrono::seconds(120)};
  // transactions that peers' requests open: in all and from one address; past them a new
  // call's request is dropped unanswered
  size_t maxTransactions = 50000;
  size_t maxTransactionsPerPeer = 2048;
  // a registration storm arrives faster than one loop reads it: past net.core.rmem_max it is
  // forced where the process may (CAP_NET_ADMIN), else it stays at that cap
  int udpReceiveBuffer = 16 << 20;
  // Gets the text of every message received and sent (the SIP trace); must not block.
  std::function<void(const std::string&)> trace;
  // Where the server and its transactions log; none: the process-wide default of the moment.
  std::optional<slog::Logger> logger;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> NewServer(boost::asio::any_io_executor ex, std::string host, ServerOptions opts = {});
  ~Server();

  // Binds (":port" or "ip:port"; port 0 picks one) and starts the receive loop. The bound port,
  // or the bind error.
  std::expected<uint16_t, std::string> ListenUDPServer(const std::string& addr);
  std::expected<uint16_t, std::string> ListenTCPServer(const std::string& addr);
  // Reads SIP from a connected stream that we dialled ourselves (the socket is taken over).
  std::expected<std::shared_ptr<Connection>, std::string> DialTCP(const NetAddr& to);
  struct Dialed {
    std::shared_ptr<Connection> conn;
    NetAddr remote;  // the peer as resolved
  };
  // Resolves host and dials it from the local address (an empty ip: any) within the limit.
  // "TCP": SIP is read from the connection like from an accepted one. "UDP": a socket bound
  // to the local address and connected to the peer; requests still leave by the server's own
  // socket (Request), this one holds the local port.
  boost::asio::awaitable<std::expected<Dialed, std::string>> DialFrom(std::string network, NetAddr local,
                                                                      std::string host, std::string port,
                                                                      std::chrono::milliseconds limit);

  void RegistHandler(const RequestMethod& method, RequestHandler h);
  void RegisterResponseHandler(const RequestMethod& method, ResponseHandler h);

  // Prepares the top Via (our host and port, branch, rport) and sends the request in its
  // transaction. The request carries its destination and connection (UDPConnection() for UDP).
  std::expected<TransactionPtr, std::string> Request(RequestPtr req);
  std::shared_ptr<Connection> UDPConnection() const;

  void ServerClose();
  // ServerClose, and every TCP connection and live transaction closed as well.
  void Shutdown();
  size_t TCPConnections() const;
  size_t LiveTransactions() const;
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  boost::asio::any_io_executor Executor() const { return ex_; }
  const ServerOptions& Options() const { return opts_; }
  slog::Logger Log() const { return opts_.logger ? *opts_.logger : slog::Default(); }

  // For the connection and transaction code.
  void Deliver(std::string_view data, const NetAddr& from, std::shared_ptr<Connection> conn);
  void Trace(const std::string& text) const;
  void ForgetTX(const std::string& key, const Transaction* tx);
  bool AdmitTCP(const std::string& peerIp);
  void ReleaseTCP(const std::string& peerIp);

 private:
  Server(boost::asio::any_io_executor ex, std::string host, ServerOptions opts);
  TransactionPtr mustTX(const RequestPtr& req, bool incoming);
  void handlerRequest(RequestPtr req);
  void handlerResponse(ResponsePtr res);
  void answerInvalid(const ParseResult& r, const std::shared_ptr<Connection>& conn);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  boost::asio::any_io_executor ex_;
  std::string host_;
  ServerOptions opts_;
  uint16_t port_ = 0;
  uint16_t tcpPort_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, RequestHandler> requestHandlers_;
  std::map<std::string, ResponseHandler> responseHandler_;
  // Keys share a long prefix ("in Call-ID: "), which a tree compares on every step.
  std::unordered_map<std::string, TransactionPtr> txs_;
  std::map<std::string, size_t> perPeer_;
  size_t tcpCount_ = 0;
  std::map<std::string, size_t> txPerPeer_;  // transactions opened by each peer's requests
  size_t txIncoming_ = 0;
  std::atomic<uint64_t> txDropped_{0};
  void countTX(const TransactionPtr& tx, int delta);  // under mu_
};

// Whether a request came over a device's registered connection (TCP) or, over UDP, from the
// address it registered from; no registered connection: never.
bool FromRegisteredPeer(const std::shared_ptr<Connection>& registered, const NetAddr& registeredSource,
                        const Request& req);

// "Call-ID: " and the message's Call-ID (a random key when it has none).
std::string getTXKey(const Message& m);

}  // namespace sip
