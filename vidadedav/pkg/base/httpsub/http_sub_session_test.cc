#include "vidadedav/pkg/base/httpsub/http_sub_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>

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
