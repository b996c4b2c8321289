// Internals shared by the server's translation units (not for other packages).
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http/buffered_writer.h"
#include "platform/http/handler_pool.h"
#include "platform/http/server.h"
#include "platform/http/status.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion of one streamed write; reports failure if the write is dropped unrun (loop gone).
struct Sent {
  std::promise<bool> p;
  bool set = false;
  void Set(bool ok) {
    if (!set) {
      set = true;
      p.set_value(ok);
    }
  }
  ~Sent() { Set(false); }
};

struct PeerSlot;

class ConnBase {
 public:
  // This connection's place in its peer's count; given by Register, freed with the connection.
  std::shared_ptr<PeerSlot> peer_slot;

  virtual ~ConnBase() = default;
  // Called on any thread: close when idle, finish what is under way, then close.
  virtual void BeginShutdown() = 0;
  // Called on any thread: close now.
  virtual void ForceClose() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<HandlerPool> pool;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> shutting_down{false};
  std::size_t next_loop = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  std::uint64_t next_conn_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnBase>> conns;
  std::unordered_map<std::string, std::size_t> per_peer;
  // Answers deferred by handlers that returned (deferred.h), until they finish or the loops go.
  struct Deferral;
  std::unordered_set<std::shared_ptr<Deferral>> deferrals;

  // A place for one more connection from the peer, or null when the peer is at its cap.
  std::shared_ptr<PeerSlot> TakePeerSlot(const tcp::endpoint& peer);
  // The slot the next Register on this thread gives its connection (StartH1 and StartH2 register
  // at once, on the thread that calls them).
  static inline thread_local std::shared_ptr<PeerSlot> handoff_slot;

  std::uint64_t Register(const std::shared_ptr<ConnBase>& c);
  void Unregister(std::uint64_t id);
  std::size_t ConnCount();

  // Whether the request's handler runs on its connection's loop (no pool, or on_loop says so).
  bool OnLoop(const Request& req) const { return !pool || (opts.on_loop && opts.on_loop(req)); }
  // Runs the handler (on the pool, or inline when on_loop) and then done() on the connection's loop.
  void RunHandler(asio::any_io_executor loop, std::shared_ptr<Request> req, std::shared_ptr<BufferedWriter> w,
                  std::move_only_function<void()> done, bool on_loop);
  // Hands what is still waiting for a deferred answer to its loop (before the loops go).
  void ReleaseDeferrals();
};

struct Server::Impl::Deferral {
  std::mutex mu;  // after Impl::mu
  bool deferred = false;
  bool finished = false;
  asio::any_io_executor loop;
  std::move_only_function<void()> done;  // held once the handler returned before finish
};

struct PeerSlot {
  std::shared_ptr<Server::Impl> srv;
  std::string ip;
  ~PeerSlot();
};

// Shared by both protocols.
// The completion of a connection's task: what it throws ends that connection only, logged.
void LogEscaped(std::exception_ptr e);
std::string HttpDateNow();
bool BodyAllowed(int status);
// Fills Content-Type by a look at the body when the handler set none.
void SniffContentType(BufferedWriter& w);
void FillRemote(Request& r, const tcp::endpoint& ep);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Connection entry points; initial holds bytes already read from the stream.
void StartH1(std::shared_ptr<Server::Impl> srv, PlainStream s, std::string initial);
void StartH1(std::shared_ptr<Server::Impl> srv, TlsStream s, std::string initial);
// upgrade: the HTTP/1.1 request that asked for h2c (becomes stream 1), settings its
// decoded HTTP2-Settings payload.
void StartH2(std::shared_ptr<Server::Impl> srv, PlainStream s, std::string initial, std::shared_ptr<Request> upgrade,
             std::string settings);
void StartH2(std::shared_ptr<Server::Impl> srv, TlsStream s, std::string initial);

}  // namespace http
