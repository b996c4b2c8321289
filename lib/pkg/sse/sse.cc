#include "lib/pkg/sse/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "lib/pkg/conc/executor_asio.h"
#include "platform/http/response_writer.h"
#include "platform/http/taken_stream.h"

namespace sse {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Where a subscriber's events go: a taken answer stream (TLS, HTTP/2) or a plain socket.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual asio::awaitable<error_code> Write(std::string data) = 0;
  // Ends with the client going away.
  virtual asio::awaitable<error_code> ReadSome() = 0;
  // On the executor.
  virtual void Close() = 0;
};

class TakenConn final : public Conn {
 public:
  explicit TakenConn(std::shared_ptr<http::TakenStream> s) : s_(std::move(s)) {}
  ~TakenConn() override { s_->Close(); }
  asio::any_io_executor Executor() override { return s_->Executor(); }
  asio::awaitable<error_code> Write(std::string data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      asio::const_buffer b(data.data() + off, data.size() - off);
      auto [ec, n] = co_await s_->WriteSome(std::span<const asio::const_buffer>(&b, 1), asio::cancellation_slot());
      if (ec) co_return ec;
      off += n;
    }
    co_return error_code{};
  }
  asio::awaitable<error_code> ReadSome() override {
    auto [ec, n] = co_await s_->ReadSome(asio::buffer(buf_), asio::cancellation_slot());
    co_return ec;
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<http::TakenStream> s_;
  char buf_[512];
};

class SocketConn final : public Conn {
 public:
  explicit SocketConn(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  asio::awaitable<error_code> Write(std::string data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> ReadSome() override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void Close() override {
    error_code ignored;
    s_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s_.close(ignored);
  }

 private:
  asio::ip::tcp::socket s_;
  char buf_[512];
};

bool Protracted(std::string_view id) { return id.starts_with("protracted"); }

}  // namespace

struct Sub : std::enable_shared_from_this<Sub> {
  Sub(std::unique_ptr<Conn> c, std::string stream, std::size_t cap)
      : conn(std::move(c)), wake(conn->Executor()), streamID(std::move(stream)), cap(cap) {}
  std::unique_ptr<Conn> conn;
  asio::steady_timer wake;
  std::string streamID;
  std::size_t cap;
  std::mutex mu;
  std::deque<std::string> pending;
  bool closed = false;
  std::atomic<bool> left{false};

  // From any thread.
  void Push(std::string wire) {
    {
      std::lock_guard lk(mu);
      if (closed || pending.size() >= cap) return;
      pending.push_back(std::move(wire));
    }
    Poke();
  }
  void Shut() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
    }
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] {
      self->wake.cancel();
      self->conn->Close();
    });
  }
  void Poke() {
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] { self->wake.cancel(); });
  }
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Options opts;
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Sub>>, std::less<>> streams;

  void Leave(const std::shared_ptr<Sub>& s) {
    if (s->left.exchange(true)) return;
    std::vector<std::shared_ptr<Sub>> others;
    bool removed = false;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(s->streamID);
      if (it == streams.end()) return;
      auto& subs = it->second;
      // Gone already (the stream was removed, maybe made anew): nothing of it to take along.
      if (std::erase(subs, s) == 0) return;
      if (!Protracted(s->streamID)) {
        others = std::move(subs);
        streams.erase(it);
        removed = true;
      } else if (subs.empty()) {
        streams.erase(it);
      }
    }
    for (auto& o : others) o->Shut();
    if (removed && opts.OnUnsubscribe) opts.OnUnsubscribe(s->streamID);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<State> st, std::shared_ptr<Sub> s, std::string head) {
    // No co_await inside conditions: the compiler miscompiles them.
    if (!head.empty()) {
      error_code ec = co_await s->conn->Write(std::move(head));
      if (ec) {
        st->Leave(s);
        s->Shut();
        co_return;
      }
    }
    for (;;) {
      std::string batch;
      {
        std::lock_guard lk(s->mu);
        if (s->closed) break;
        for (auto& w : s->pending) batch += w;
        s->pending.clear();
      }
      if (batch.empty()) {
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      error_code ec = co_await s->conn->Write(std::move(batch));
      if (ec) break;
    }
    st->Leave(s);
    s->Shut();
  }

  static asio::awaitable<void> Reader(std::shared_ptr<State> st, std::shared_ptr<Sub> s) {
    // Whatever a client sends is read and dropped; an error or the end means it left.
    for (;;) {
      error_code ec = co_await s->conn->ReadSome();
      if (ec) break;
    }
    st->Leave(s);
    s->Shut();
  }
};

std::string Format(const Event& e) {
  std::string out;
  out.reserve(e.Data.size() + e.ID.size() + e.Event.size() + 24);
  out += "id: ";
  out += e.ID;
  out += "\ndata: ";
  out += e.Data;
  out += '\n';
  if (!e.Event.empty()) {
    out += "event: ";
    out += e.Event;
    out += '\n';
  }
  out += '\n';
  return out;
}

Server::Server(Options o) : st_(std::make_shared<State>()) { st_->opts = std::move(o); }

Server::~Server() {
  std::map<std::string, std::vector<std::shared_ptr<Sub>>, std::less<>> all;
  {
    std::lock_guard lk(st_->mu);
    all.swap(st_->streams);
  }
  for (auto& [id, subs] : all)
    for (auto& s : subs) s->Shut();
}

void Server::CreateStream(const std::string& id) {
  std::lock_guard lk(st_->mu);
  st_->streams.try_emplace(id);
}

void Server::RemoveStream(const std::string& id) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    subs = std::move(it->second);
    st_->streams.erase(it);
  }
  for (auto& s : subs) s->Shut();
}

bool Server::StreamExists(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  return st_->streams.contains(id);
}

std::size_t Server::Subscribers(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->streams.find(id);
  return it == st_->streams.end() ? 0 : it->second.size();
}

void Server::Publish(const std::string& id, Event e) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    subs = it->second;
  }
  if (subs.empty()) return;
  std::string wire = Format(e);
  for (auto& s : subs) s->Push(wire);
}

void Server::ServeHTTP(http::Context& c) {
  std::string stream = c.Query("stream");
  if (stream.empty()) {
    c.String(500, "Please specify a stream!\n");
    return;
  }
  std::string_view last = c.Req().header.Get("Last-Event-ID");
  if (!last.empty()) {
    long long n = 0;
    auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
    if (ec != std::errc() || p != last.data() + last.size()) {
      c.String(400, "Last-Event-ID must be a number!\n");
      return;
    }
  }
  http::ResponseWriter& w = c.Writer();
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  const http::Request& req = c.Req();
  bool h1 = req.proto == "HTTP/1.0" || req.proto == "HTTP/1.1";
  // The head, for a transport where the taker writes it: the fields set so far (the route's
  // cross-origin fields among them), no length: the body runs until either side closes.
  auto rawHead = [&w] {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : w.Headers().All()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return head;
  };
  std::unique_ptr<Conn> conn;
  std::string head;
  if (h1 && !req.tls) {
    auto hc = w.Hijack();
    if (!hc) {
      c.String(500, "streaming unsupported\n");
      return;
    }
    asio::ip::tcp::socket sock(conc::TimerExecutor());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(hc->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;  // closed with hc
    error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), hc->Fd(), ec);
    if (ec) return;
    hc->Release();
    conn = std::make_unique<SocketConn>(std::move(sock));
    head = rawHead();
  } else {
    if (!h1) w.WriteHeader(200);
    auto ts = w.TakeStream();
    if (!ts) {
      if (!w.Written()) c.String(500, "streaming unsupported\n");
      return;
    }
    if ((*ts)->RawHead()) head = rawHead();
    conn = std::make_unique<TakenConn>(std::move(*ts));
  }
  auto sub = std::make_shared<Sub>(std::move(conn), stream, st_->opts.BufferSize);
  {
    std::lock_guard lk(st_->mu);
    st_->streams[stream].push_back(sub);
  }
  auto ex = sub->conn->Executor();
  auto st = st_;
  asio::co_spawn(ex, State::Writer(st, sub, std::move(head)), asio::detached);
  asio::co_spawn(ex, State::Reader(st, sub), asio::detached);
}

}  // namespace sse
