#include "vidadedav/pkg/rtmp/tls_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace rtmp {

namespace asio = boost::asio;

asio::awaitable<Error> HandshakeTls(connection::TlsSocket& tls, asio::ssl::stream_base::handshake_type t,
                                    std::chrono::steady_clock::time_point deadline) {
  // The timer's handler may run after this frame ended (it was already queued): it shares
  // the state and touches the socket only while the handshake is still running. Cancelling
  // the TCP socket ends the handshake with an error.
  struct State {
    bool fired = false, done = false;
  };
  auto st = std::make_shared<State>();
  asio::steady_timer timer(tls.get_executor(), deadline);
  auto* sock = &tls.next_layer();
  timer.async_wait([st, sock](boost::system::error_code ec) {
    if (ec || st->done) return;
    st->fired = true;
    boost::system::error_code ignore;
    sock->cancel(ignore);
  });
  auto [ec] = co_await tls.async_handshake(t, asio::as_tuple(asio::use_awaitable));
  st->done = true;
  timer.cancel();
  if (st->fired) co_return Error::New("tls handshake failed. err=deadline exceeded");
  if (ec) co_return Error::New(fmt::format("tls handshake failed. err={}", ec.message()));
  co_return Error{};
}

}  // namespace rtmp
