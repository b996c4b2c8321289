#include "vidadedav/pkg/base/httpsub/websocket_read.h"

#include <algorithm>

namespace base {

const vornikerrors::Error ErrWsBadControlFrame = vornikerrors::Error::New("vaz.base: websocket control frame invalid");

namespace {

constexpr uint8_t kWsOpClose = 0x8, kWsOpPing = 0x9, kWsOpPong = 0xA;

struct WsHead {
  WsFrameHead f;
  vornikerrors::Error err;
};

boost::asio::awaitable<WsHead> ReadWsHead(std::shared_ptr<connection::Connection> conn) {
  uint8_t h[14];
  auto r = co_await conn->ReadAtLeast(std::span<uint8_t>(h, 2), 2);
  if (r.err) co_return WsHead{{}, r.err};
  size_t hl = WsHeaderLen(h[1]);
  if (hl > 2) {
    r = co_await conn->ReadAtLeast(std::span<uint8_t>(h + 2, hl - 2), hl - 2);
    if (r.err) co_return WsHead{{}, r.err};
  }
  co_return WsHead{ParseWsFrameHead(std::span<const uint8_t>(h, hl)), {}};
}

// One frame of ours: header and payload in one queued write, so it never splits a media frame.
// A close frame is the connection's last: no media frame may follow it.
boost::asio::awaitable<connection::ReadResult> WriteWsFrame(std::shared_ptr<connection::Connection> conn, uint8_t opcode,
                                                            std::vector<uint8_t> payload) {
  std::vector<connection::Block> frame;
  frame.emplace_back(std::make_shared<const std::vector<uint8_t>>(
      MakeWsFrameHeader(true, false, false, false, opcode, payload.size(), false, 0)));
  if (!payload.empty()) frame.emplace_back(std::make_shared<const std::vector<uint8_t>>(std::move(payload)));
  if (opcode == kWsOpClose) co_return co_await conn->WritevLast(std::move(frame));
  co_return co_await conn->Writev(std::move(frame));
}

}  // namespace

boost::asio::awaitable<WsPayload> ReadWsPayload(std::shared_ptr<connection::Connection> conn, uint64_t maxPayload) {
  auto head = co_await ReadWsHead(conn);
  if (head.err) co_return WsPayload{{}, head.err};
  const WsFrameHead& f = head.f;
  if (f.payloadLen > maxPayload) {
    conn->Close();
    co_return WsPayload{{}, ErrWsFrameTooLarge};
  }
  std::vector<uint8_t> p(static_cast<size_t>(f.payloadLen));
  if (!p.empty()) {
    auto r = co_await conn->ReadAtLeast(p, p.size());
    if (r.err) co_return WsPayload{{}, r.err};
  }
  if (f.masked) cipher(p, f.mask, 0);
  co_return WsPayload{std::move(p), {}};
}

boost::asio::awaitable<vornikerrors::Error> ServeWsPlayerReads(std::shared_ptr<connection::Connection> conn) {
  uint8_t sink[4096];
  for (;;) {
    auto head = co_await ReadWsHead(conn);
    if (head.err) co_return head.err;
    const WsFrameHead& f = head.f;
    uint8_t op = f.b0 & 0x0F;
    if (op < kWsOpClose) {
      // Data frames mean nothing to a player: read past them a piece at a time.
      for (uint64_t left = f.payloadLen; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof sink));
        auto r = co_await conn->ReadAtLeast(std::span<uint8_t>(sink, n), n);
        if (r.err) co_return r.err;
        left -= n;
      }
      continue;
    }
    if (f.payloadLen > 125 || (f.b0 & 0x80) == 0) {
      conn->Close();
      co_return ErrWsBadControlFrame;
    }
    std::vector<uint8_t> p(static_cast<size_t>(f.payloadLen));
    if (!p.empty()) {
      auto r = co_await conn->ReadAtLeast(p, p.size());
      if (r.err) co_return r.err;
    }
    if (f.masked) cipher(p, f.mask, 0);
    if (op == kWsOpPing) {
      auto w = co_await WriteWsFrame(conn, kWsOpPong, std::move(p));
      if (w.err) co_return w.err;
    } else if (op == kWsOpClose) {
      // The status code comes back; the reason text is not needed.
      if (p.size() > 2) p.resize(2);
      co_await WriteWsFrame(conn, kWsOpClose, std::move(p));
      co_await conn->Flush();
      co_return vornikerrors::Error{};
    } else if (op != kWsOpPong) {
      // Reserved control opcodes.
      conn->Close();
      co_return ErrWsBadControlFrame;
    }
  }
}

}  // namespace base
