/*
 * Lets a TLS session that has finished its handshake serve as the byte stream of a Connection.
 * NewTls moves the session into a TlsStream and hands that to NewFromStream, so the stream owns
 * the socket from then on. Reads and writes go through the TLS layer, while closing, buffer sizes,
 * addresses and deadline cancels act on the TCP socket beneath it.
 */
#include "vidadedav/utils/connection/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vidadedav/utils/connection/stream.h"

namespace connection {

namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string EpText(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port()) : a.to_string() + ":" + std::to_string(ep.port());
}

// A deadline cancels the TCP socket under the TLS stream: the TLS operation then fails,
// whichever per-operation cancellation the TLS layer itself supports.
class CancelOnSignal {
 public:
  // The handler keeps a reference to sock, so sock must outlive this guard. An unconnected slot
  // means no deadline, and nothing is installed.
  CancelOnSignal(asio::cancellation_slot sl, asio::ip::tcp::socket& sock) : sl_(sl) {
    if (sl_.is_connected()) sl_.assign([&sock](asio::cancellation_type) {
      error_code ec;
      sock.cancel(ec);
    });
  }
  ~CancelOnSignal() {
    if (sl_.is_connected()) sl_.clear();
  }

 private:
  asio::cancellation_slot sl_;
};

class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::unique_ptr<TlsSocket> s) : s_(std::move(s)) {}
  asio::any_io_executor executor() override { return s_->get_executor(); }
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    // The guard lives in the coroutine frame, so the handler stays in place until the read has
    // ended.
    CancelOnSignal guard(sl, s_->next_layer());
    co_return co_await s_->async_read_some(b, kTuple);
  }
  asio::awaitable<std::tuple<error_code, size_t>> WriteSome(std::span<const asio::const_buffer> b,
                                                            asio::cancellation_slot sl) override {
    CancelOnSignal guard(sl, s_->next_layer());
    // The TLS layer writes one buffer per record: gather small pieces first.
    size_t total = 0;
    for (auto& x : b) total += x.size();
    if (b.size() == 1 || total == 0) co_return co_await s_->async_write_some(b.empty() ? asio::const_buffer() : b[0], kTuple);
    // At most 65536 bytes go out per call: of 100000 the returned count covers no more than the
    // first 65536, and the caller must send the rest. The buffer is a member that the next
    // gathered write resizes, so writes must not overlap.
    gather_.resize(std::min<size_t>(total, 65536));
    size_t n = asio::buffer_copy(asio::buffer(gather_), b);
    co_return co_await s_->async_write_some(asio::buffer(gather_.data(), n), kTuple);
  }
  void Close() override {
    error_code ec;
    s_->next_layer().shutdown(asio::socket_base::shutdown_both, ec);
    s_->next_layer().close(ec);
  }
  bool IsTcp() const override { return true; }
  error_code SetRecvBuf(int n) override {
    error_code ec;
    s_->next_layer().set_option(asio::socket_base::receive_buffer_size(n), ec);
    return ec;
  }
  error_code SetSendBuf(int n) override {
    error_code ec;
    s_->next_layer().set_option(asio::socket_base::send_buffer_size(n), ec);
    return ec;
  }
  std::string Local() const override {
    error_code ec;
    auto ep = s_->next_layer().local_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }
  std::string Remote() const override {
    error_code ec;
    auto ep = s_->next_layer().remote_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }

 private:
  std::unique_ptr<TlsSocket> s_;
  std::vector<uint8_t> gather_;
};

}  // namespace

std::shared_ptr<Connection> NewTls(std::unique_ptr<TlsSocket> s, const std::vector<ModOption>& opts) {
  return NewFromStream(std::make_unique<TlsStream>(std::move(s)), opts);
}

}  // namespace connection
