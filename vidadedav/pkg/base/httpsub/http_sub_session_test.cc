#include "vidadedav/pkg/base/httpsub/http_sub_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "vidadedav/pkg/base/httpsub/websocket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
struct Fixture {
  asio::io_context io;
  tcp::socket peer{io};
  std::unique_ptr<base::BasicHttpSubSession> s;
  Fixture(base::SessionType typ, std::string path, bool ws) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    peer.connect(acc.local_endpoint());
    ours = acc.accept();
    base::BasicHttpSubSessionOption o;
    o.Conn.emplace(std::move(ours));
    o.SessionType = typ;
    o.UrlCtx = base::ParseUrl("http://127.0.0.1" + path, -1).ctx;
    o.IsWebSocket = ws;
    o.WebSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
    s = std::make_unique<base::BasicHttpSubSession>(std::move(o));
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
  }
};
connection::Block Bytes(size_t n, uint8_t v) { return connection::Block(std::make_shared<const std::vector<uint8_t>>(n, v)); }
}  // namespace

TEST(BasicHttpSubSession, StreamNameBySessionType) {
  struct Case {
    base::SessionType typ;
    const char* path;
    const char* want;
  } cases[] = {
      {base::SessionTypeFlvSub, "/live/cam1.flv", "cam1"},
      {base::SessionTypeFlvSub, "/live/cam1", "cam1"},
      {base::SessionTypeTsSub, "/live/cam1.flv", "cam1.flv"},
      {base::SessionTypeTsSub, "/live/cam1.ts", "cam1"},
      {base::SessionTypeFmp4Sub, "/live/cam1.fmp4", "cam1"},
      {base::SessionTypeRtmpPull, "/live/cam1.flv", "cam1.flv"},
  };
  for (auto& c : cases) {
    Fixture f(c.typ, c.path, false);
    EXPECT_EQ(f.s->StreamName(), c.want) << c.path;
    EXPECT_EQ(f.s->AppName(), "live");
    f.s->Dispose();
  }
}

TEST(BasicHttpSubSession, WebSocketPlayerGetsUpgradeAndOneFramePerWrite) {
  Fixture f(base::SessionTypeFlvSub, "/live/cam1.flv", true);
  f.Run([&]() -> asio::awaitable<void> {
    co_await f.s->WriteHttpResponseHeader(connection::Block::Copy("HTTP/1.1 200 OK\r\n\r\n"));
    co_await f.s->Write(Bytes(3, 'a'));
    co_await f.s->Write(Bytes(70000, 'b'));
  }());
  asio::streambuf sb;
  size_t n = asio::read_until(f.peer, sb, "\r\n\r\n");
  std::string head(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + static_cast<long>(n));
  sb.consume(n);
  EXPECT_EQ(head, base::UpdateWebSocketHeader("dGhlIHNhbXBsZSBub25jZQ==", ""));
  std::vector<uint8_t> rest(2 + 3 + 10 + 70000);
  size_t have = sb.size();
  asio::buffer_copy(asio::buffer(rest), sb.data());
  asio::read(f.peer, asio::buffer(rest.data() + have, rest.size() - have));
  EXPECT_EQ(rest[0], 0x82);
  EXPECT_EQ(rest[1], 3);
  EXPECT_EQ(rest[2], 'a');
  EXPECT_EQ(rest[5], 0x82);
  EXPECT_EQ(rest[6], 127);
  EXPECT_EQ(rest[15], 'b');
  EXPECT_EQ(rest.back(), 'b');
  f.s->Dispose();
}

TEST(BasicHttpSubSession, PlainPlayerAndStatistics) {
  Fixture f(base::SessionTypeFlvSub, "/live/cam1.flv", false);
  f.Run([&]() -> asio::awaitable<void> {
    co_await f.s->WriteHttpResponseHeader(connection::Block::Copy(std::string(100, 'h')));
    co_await f.s->Write(Bytes(4900, 'x'));
  }());
  std::vector<uint8_t> got(5000);
  asio::read(f.peer, asio::buffer(got));
  EXPECT_EQ(got[100], 'x');  // no framing
  EXPECT_EQ(f.s->GetStat().WroteBytesSum, 5000u);
  // A player that goes away ends RunLoop with the read error.
  f.peer.close();
  auto err = f.Run(f.s->RunLoop());
  EXPECT_TRUE(err);
}

// What a WebSocket player's client sends while it watches, frame by frame (client frames
// masked, as clients send them). A read loop goes on past pings, pongs and data frames and
// ends at a close frame with no error, or at a control frame it cannot take with an error.
// Nothing the session writes after its close frame reaches the player.
TEST(BasicHttpSubSession, WebSocketPlayerReadsPingsDataAndClose) {
  auto masked = [](uint8_t b0, std::vector<uint8_t> payload) {
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    auto h = base::MakeWsFrameHeader(false, false, false, false, 0, payload.size(), true, 0x3d21fa37);
    h[0] = b0;
    base::cipher(payload, key, 0);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
  };
  std::vector<uint8_t> ping = masked(0x89, {'h', 'i'});         // FIN, ping "hi"
  std::vector<uint8_t> pong = masked(0x8A, {});                 // an unasked pong
  std::vector<uint8_t> text = masked(0x81, {'x', 'y', 'z'});    // a text frame
  std::vector<uint8_t> big = masked(0x82, std::vector<uint8_t>(100000, 7));  // read past in pieces
  std::vector<uint8_t> close = masked(0x88, {0x03, 0xE8, 'b', 'y', 'e'});   // 1000, "bye"
  std::vector<uint8_t> longPing = masked(0x89, std::vector<uint8_t>(126, 1));  // over 125 bytes
  std::vector<uint8_t> split = masked(0x09, {'a'});                            // ping without FIN
  std::vector<uint8_t> reserved = masked(0x8B, {});                            // opcode 0xB
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    bool endsWithError;
    std::vector<uint8_t> reply;  // what the session wrote back
  } cases[] = {
      {"ping pong data close", {ping, pong, text, big, close}, false,
       {0x8A, 0x02, 'h', 'i', 0x88, 0x02, 0x03, 0xE8}},
      {"control frame too long", {longPing}, true, {}},
      {"fragmented control frame", {split}, true, {}},
      {"reserved control opcode", {reserved}, true, {}},
  };
  for (auto& c : cases) {
    Fixture f(base::SessionTypeFlvSub, "/live/cam1.flv", true);
    for (const auto& fr : c.frames) asio::write(f.peer, asio::buffer(fr));
    auto err = f.Run(f.s->RunLoop());
    EXPECT_EQ(static_cast<bool>(err), c.endsWithError) << c.name << ": " << (err ? err.Text() : "");
    // A media frame written while the session ends never follows the close frame.
    f.Run(f.s->Write(Bytes(3, 'a')));
    f.s->Dispose();
    f.io.restart();
    f.io.poll();  // the close runs on the loop
    std::vector<uint8_t> got;
    uint8_t buf[256];
    boost::system::error_code ec;
    while (size_t n = f.peer.read_some(asio::buffer(buf), ec)) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(got, c.reply) << c.name;
  }
}
