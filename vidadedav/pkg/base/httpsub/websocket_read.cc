#include "vidadedav/pkg/base/httpsub/websocket_read.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "vidadedav/pkg/base/safe.h"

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

namespace {

// The client's frames as they arrive, a read at a time: header bytes are gathered, data
// payloads skipped, a control payload (at most 125 bytes) kept until it is whole.
struct WsWatch : std::enable_shared_from_this<WsWatch> {
  std::shared_ptr<connection::Connection> conn;
  std::function<void(vornikerrors::Error)> done;
  uint8_t head[14];
  uint8_t headLen = 0;
  bool inPayload = false;
  WsFrameHead f;
  uint64_t left = 0;
  std::vector<uint8_t> control;  // only while a control frame is read

  void Arm() {
    conn->ReadSomeThen(4096, [self = shared_from_this()](std::span<const uint8_t> b, vornikerrors::Error err) {
      if (err) return self->Finish(err);
      self->Feed(b);
    });
  }
  void Finish(vornikerrors::Error err) {
    auto d = std::move(done);
    done = nullptr;
    if (d) d(std::move(err));
  }
  // Parses b; re-arms the read unless a frame ended the reads or needs a reply first.
  void Feed(std::span<const uint8_t> b) {
    while (!b.empty()) {
      if (!inPayload) {
        head[headLen++] = b[0];
        b = b.subspan(1);
        if (headLen < 2 || headLen < WsHeaderLen(head[1])) continue;
        f = ParseWsFrameHead(std::span<const uint8_t>(head, headLen));
        headLen = 0;
        uint8_t op = f.b0 & 0x0F;
        if (op >= kWsOpClose && (f.payloadLen > 125 || (f.b0 & 0x80) == 0)) {
          conn->Close();
          return Finish(ErrWsBadControlFrame);
        }
        left = f.payloadLen;
        inPayload = true;
        if (op >= kWsOpClose) control.clear();
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, b.size()));
      if ((f.b0 & 0x0F) >= kWsOpClose) control.insert(control.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
      b = b.subspan(n);
      left -= n;
      if (left > 0) break;
      inPayload = false;
      if ((f.b0 & 0x0F) < kWsOpClose) continue;  // data frames mean nothing to a player
      // A control frame is whole. Bytes after it in this read are parsed once it is answered.
      return Control(std::vector<uint8_t>(b.begin(), b.end()));
    }
    Arm();
  }
  void Control(std::vector<uint8_t> after) {
    std::vector<uint8_t> p = std::move(control);
    control = {};
    if (f.masked) cipher(p, f.mask, 0);
    uint8_t op = f.b0 & 0x0F;
    if (op == kWsOpPong) return Feed(after);
    if (op != kWsOpPing && op != kWsOpClose) {
      // Reserved control opcodes.
      conn->Close();
      return Finish(ErrWsBadControlFrame);
    }
    boost::asio::co_spawn(conn->GetExecutor(), Reply(shared_from_this(), op, std::move(p), std::move(after)),
                          [self = shared_from_this()](std::exception_ptr e) {
                            if (!e) return;
                            // The reads end with the connection, as a failed write ends them.
                            RecoverFrom(e);
                            self->conn->Close();
                            self->Finish(connection::ErrClosedAlready);
                          });
  }
  static boost::asio::awaitable<void> Reply(std::shared_ptr<WsWatch> self, uint8_t op, std::vector<uint8_t> p,
                                            std::vector<uint8_t> after) {
    if (op == kWsOpPing) {
      auto w = co_await WriteWsFrame(self->conn, kWsOpPong, std::move(p));
      if (w.err) co_return self->Finish(w.err);
      co_return self->Feed(after);
    }
    // The status code comes back; the reason text is not needed.
    if (p.size() > 2) p.resize(2);
    co_await WriteWsFrame(self->conn, kWsOpClose, std::move(p));
    co_await self->conn->Flush();
    self->Finish(vornikerrors::Error{});
  }
};

}  // namespace

void WatchWsPlayerReads(std::shared_ptr<connection::Connection> conn, std::function<void(vornikerrors::Error)> done) {
  auto w = std::make_shared<WsWatch>();
  w->conn = std::move(conn);
  w->done = std::move(done);
  w->Arm();
}

}  // namespace base
