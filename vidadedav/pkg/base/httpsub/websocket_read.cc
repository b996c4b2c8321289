#include "vidadedav/pkg/base/httpsub/websocket_read.h"

namespace base {

boost::asio::awaitable<WsPayload> ReadWsPayload(std::shared_ptr<connection::Connection> conn, uint64_t maxPayload) {
  uint8_t h[14];
  auto r = co_await conn->ReadAtLeast(std::span<uint8_t>(h, 2), 2);
  if (r.err) co_return WsPayload{{}, r.err};
  size_t hl = WsHeaderLen(h[1]);
  if (hl > 2) {
    r = co_await conn->ReadAtLeast(std::span<uint8_t>(h + 2, hl - 2), hl - 2);
    if (r.err) co_return WsPayload{{}, r.err};
  }
  WsFrameHead f = ParseWsFrameHead(std::span<const uint8_t>(h, hl));
  if (f.payloadLen > maxPayload) {
    conn->Close();
    co_return WsPayload{{}, ErrWsFrameTooLarge};
  }
  std::vector<uint8_t> p(static_cast<size_t>(f.payloadLen));
  if (!p.empty()) {
    r = co_await conn->ReadAtLeast(p, p.size());
    if (r.err) co_return WsPayload{{}, r.err};
  }
  if (f.masked) cipher(p, f.mask, 0);
  co_return WsPayload{std::move(p), {}};
}

}  // namespace base
