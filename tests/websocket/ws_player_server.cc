// A test peer for WebSocket players: answers the upgrade as the HTTP player sessions do,
// sends three binary frames (10, 300 and 70000 bytes, byte i = i % 251), then echoes every
// client frame back as one binary frame. Prints its port on the first line.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>

#include "vidadedav/pkg/base/httpsub/http_sub_session.h"
#include "vidadedav/pkg/base/httpsub/websocket_read.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The period 251 is prime and just under 256, so the pattern drifts against power-of-two
// boundaries: byte 256 is 5, not 0. A lost or shifted chunk therefore shows up in a comparison.
connection::Block Pattern(size_t n) {
  auto v = std::make_shared<std::vector<uint8_t>>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<uint8_t>(i % 251);
  return connection::Block(std::shared_ptr<const std::vector<uint8_t>>(v));
}

// The name is looked up in a lower-cased copy, but the value is cut from head at the same offsets
// and so keeps its case, which a Base64 key needs. An absent header gives an empty string.
std::string HeaderValue(const std::string& head, std::string_view name) {
  // Case-insensitive search for "\r\n<name>:".
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + std::string(name) + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto p = lower.find(key);
  if (p == std::string::npos) return {};
  auto s = p + key.size();
  auto e = head.find("\r\n", s);
  std::string v = head.substr(s, e - s);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

asio::awaitable<void> Serve(tcp::socket sock) {
  // Byte by byte, so nothing after the request header is taken from the session.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
    char c;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head += c;
  }
  // For "GET /live/a.flv HTTP/1.1" sp1 is 3 and sp2 is 15, so the path is the 11 characters from
  // index 4.
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  base::BasicHttpSubSessionOption o;
  o.Conn.emplace(std::move(sock));
  o.ConnModOption = [](connection::Option& c) {
    c.ReadBufSize = 4096;
    c.ReadTimeoutMs = 15000;
  };
  o.SessionType = base::SessionTypeFlvSub;
  o.UrlCtx = base::ParseUrl("http://127.0.0.1" + path, -1).ctx;
  // The key header alone decides this; Upgrade and Connection are not looked at.
  o.IsWebSocket = !HeaderValue(head, "Sec-WebSocket-Key").empty();
  o.WebSocketKey = HeaderValue(head, "Sec-WebSocket-Key");
  base::BasicHttpSubSession s(std::move(o));
  co_await s.WriteHttpResponseHeader(connection::Block::Copy("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n"));
  // One length for each WebSocket length form: 10 fits the 7-bit field (up to 125), 300 needs the
  // 16-bit one, and 70000 exceeds 65535 and needs the 64-bit one.
  for (size_t len : {10, 300, 70000}) co_await s.Write(Pattern(len));
  for (;;) {
    auto f = co_await base::ReadWsPayload(s.Conn());
    if (f.err) {
      std::cerr << "connection ends: " << f.err.Text() << std::endl;
      break;
    }
    // Copied before the next statement moves the payload away, since the check for "bye" comes
    // after the echo.
    std::string text(f.payload.begin(), f.payload.end());
    co_await s.Write(connection::Block(std::make_shared<const std::vector<uint8_t>>(std::move(f.payload))));
    if (text == "bye") {
      // The client's closing handshake is answered before the connection goes.
      co_await s.RunLoop();
      break;
    }
  }
  s.Dispose();
}

asio::awaitable<void> Accept(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // An exception that leaves Serve arrives here as e and is only logged, so one failed session
    // does not stop the accept loop.
    asio::co_spawn(acc.get_executor(), Serve(std::move(sock)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cerr << "session failed: " << x.what() << std::endl;
      }
    });
  }
}

}  // namespace

int main() {
  vorniklog::DefaultLogger().Init({[](vorniklog::Option& o) { o.Level = vorniklog::LevelWarn; }});
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The acceptor is already listening, so a client may connect as soon as it reads this line.
  // std::endl flushes it, which matters when standard output is a pipe.
  std::cout << acc.local_endpoint().port() << std::endl;
  asio::signal_set sigs(io, SIGTERM, SIGINT);
  // Stopping the context makes run() return without waiting for open sessions.
  sigs.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, Accept(acc), asio::detached);
  io.run();
}
