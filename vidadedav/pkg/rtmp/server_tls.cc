#include "vidadedav/pkg/rtmp/server_tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace rtmp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Local = asio::local::stream_protocol::socket;

std::pair<std::shared_ptr<asio::ssl::context>, Error> NewTlsServerContext(const std::string& certFile,
                                                                          const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(certFile, ec);
  if (!ec) ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return {nullptr, Error::New(fmt::format("load tls certificate failed. cert={}, key={}, err={}", certFile, keyFile, ec.message()))};
  return {ctx, {}};
}

namespace {

struct Pump {
  std::shared_ptr<TlsStream> tls;
  std::shared_ptr<Local> local;
  void CloseAll() {
    boost::system::error_code ec;
    tls->lowest_layer().close(ec);
    local->close(ec);
  }
};

asio::awaitable<void> TlsToLocal(std::shared_ptr<Pump> p) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await p->tls->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [ec2, m] = co_await asio::async_write(*p->local, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
  }
  p->CloseAll();
}

asio::awaitable<void> LocalToTls(std::shared_ptr<Pump> p) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await p->local->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [ec2, m] = co_await asio::async_write(*p->tls, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
  }
  p->CloseAll();
}

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<connection::Connection>, Error>> AcceptTls(
    std::shared_ptr<asio::ssl::context> ctx, tcp::socket sock) {
  auto ex = sock.get_executor();
  auto tls = std::make_shared<TlsStream>(std::move(sock), *ctx);
  // A peer that never finishes the handshake is dropped.
  asio::steady_timer timer(ex, std::chrono::milliseconds(kTlsHandshakeTimeoutMs));
  timer.async_wait([tls](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignore;
      tls->lowest_layer().close(ignore);
    }
  });
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec) co_return std::pair{std::shared_ptr<connection::Connection>(), Error::New(fmt::format("tls handshake failed. err={}", ec.message()))};
  Local a(ex), b(ex);
  asio::local::connect_pair(a, b);
  auto p = std::make_shared<Pump>(Pump{tls, std::make_shared<Local>(std::move(b))});
  asio::co_spawn(ex, TlsToLocal(p), asio::detached);
  asio::co_spawn(ex, LocalToTls(p), asio::detached);
  co_return std::pair{connection::New(std::move(a), {[](connection::Option& o) { o.ReadBufSize = 4096; }}), Error{}};
}

}  // namespace rtmp
