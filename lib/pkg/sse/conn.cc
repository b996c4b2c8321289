/*
 * Turns an HTTP response into a long-lived event-stream connection that the caller writes to
 * directly. TakeConn sets the stream headers, then takes over either the raw socket (cleartext
 * HTTP/1) or the platform's stream (TLS or HTTP/2). It returns the connection with the response
 * head the caller still has to send, which is empty when the transport handles the head. Both
 * connection kinds offer the same write, read and close operations.
 */
#include "lib/pkg/sse/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include "lib/pkg/conc/executor_asio.h"
#include "platform/http/response_writer.h"
#include "platform/http/taken_stream.h"

namespace sse {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::shared_ptr<http::TakenStream> s) : s_(std::move(s)) {}
  ~StreamConn() override { s_->Close(); }
  asio::any_io_executor Executor() override { return s_->Executor(); }
  // Takes data by value so the bytes live in the coroutine frame across suspensions. WriteSome may
  // accept only a part: if 4 of 10 bytes go out, the next round offers the remaining 6.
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
    // async_write itself continues until all the data is sent or an error occurs; as_tuple returns
    // that error instead of throwing it.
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

}  // namespace

// Reads and discards whatever the peer sends, so it returns only when a read fails, such as when
// the peer closes.
asio::awaitable<void> Conn::Drain() {
  for (;;) {
    error_code ec = co_await ReadSome();
    if (ec) co_return;
  }
}

std::optional<TakenConn> TakeConn(http::Context& c) {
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
  if (h1 && !req.tls) {
    auto hc = w.Hijack();
    if (!hc) {
      c.String(500, "streaming unsupported\n");
      return std::nullopt;
    }
    asio::ip::tcp::socket sock(conc::TimerExecutor());
    // The socket's address family is needed because assign must be told whether the descriptor is
    // IPv4 or IPv6.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(hc->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;  // closed with hc
    error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), hc->Fd(), ec);
    if (ec) return std::nullopt;
    // Ownership passes only after assign has succeeded. Releasing earlier would leak the
    // descriptor on failure, and not releasing would have it closed twice.
    hc->Release();
    return TakenConn{std::make_unique<SocketConn>(std::move(sock)), rawHead()};
  }
  // HTTP/2 sends its status and headers through the writer, so this must come before the stream is
  // taken.
  if (!h1) w.WriteHeader(200);
  auto ts = w.TakeStream();
  if (!ts) {
    // Once the 200 has gone out, the status can no longer change to 500.
    if (!w.Written()) c.String(500, "streaming unsupported\n");
    return std::nullopt;
  }
  // Asked before the stream is moved into the connection on return.
  std::string head = (*ts)->RawHead() ? rawHead() : std::string();
  return TakenConn{std::make_unique<StreamConn>(std::move(*ts)), std::move(head)};
}

}  // namespace sse
