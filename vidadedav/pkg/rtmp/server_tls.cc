#include "vidadedav/pkg/rtmp/server_tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/rtmp/tls_handshake.h"
#include "vidadedav/utils/connection/tls.h"

namespace rtmp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

asio::awaitable<std::pair<std::shared_ptr<connection::Connection>, Error>> AcceptTls(
    std::shared_ptr<asio::ssl::context> ctx, tcp::socket sock) {
  auto tls = std::make_unique<connection::TlsSocket>(std::move(sock), *ctx);
  // A peer that never finishes the handshake is dropped.
  auto dl = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTlsHandshakeTimeoutMs);
  if (auto err = co_await HandshakeTls(*tls, asio::ssl::stream_base::server, dl))
    co_return std::pair{std::shared_ptr<connection::Connection>(), err};
  co_return std::pair{connection::NewTls(std::move(tls), {[](connection::Option& o) { o.ReadBufSize = 4096; }}), Error{}};
}

}  // namespace rtmp
