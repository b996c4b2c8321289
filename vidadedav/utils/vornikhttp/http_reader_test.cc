/*
 * Tests the message reader over a real loopback TCP connection, and the first-line and dump
 * helpers by direct calls. Feed writes the whole input first; Read then runs the coroutine on the
 * same io_context and thread until its result is there. Failures are mostly matched with Is,
 * because wrapping adds call-site text to the error.
 */
#include "vidadedav/utils/vornikhttp/http_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "vidadedav/utils/vornikerrors/io.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Feeds bytes to a connection with a small read buffer, so long lines arrive in pieces.
struct Feed {
  asio::io_context io;
  tcp::socket peer{io};
  std::shared_ptr<connection::Connection> c;
  explicit Feed(std::string_view bytes, bool close = true) {
    // Port 0 lets the system pick a free port, so test runs do not collide.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    // The listening socket queues the connection, so this blocking connect returns before accept
    // is called and one thread can play both ends.
    ours.connect(acc.local_endpoint());
    peer = acc.accept();
    c = connection::New(std::move(ours), {[](connection::Option& o) { o.ReadBufSize = 32; }});
    // Blocks while nothing reads yet, so the input has to fit into the socket buffers; a much
    // larger one would hang here.
    asio::write(peer, asio::buffer(bytes));
    // Ends only the sending direction: the reader still gets every byte and then the end of the
    // stream.
    if (close) peer.shutdown(tcp::socket::shutdown_send);
  }
  vornikhttp::MessageResult Read() {
    auto f = asio::co_spawn(io, vornikhttp::ReadHttpMessage(c), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
  }
};
}  // namespace

TEST(FirstLine, Items) {
  struct Case {
    const char* line;
    const char *a, *b, *c;
  } cases[] = {
      {"RTSP/1.0 200 OK", "RTSP/1.0", "200", "OK"},
      {"RTSP/1.0 454 Session Not Found", "RTSP/1.0", "454", "Session Not Found"},
      {"OPTIONS rtsp://host/live RTSP/1.0", "OPTIONS", "rtsp://host/live", "RTSP/1.0"},
      {"A B", "A", "B", ""},
      {"A B ", "A", "B", ""},
  };
  for (auto& c : cases) {
    auto f = vornikhttp::ParseHttpStatusLine(c.line);
    ASSERT_FALSE(f.err) << c.line;
    EXPECT_EQ(f.item1, c.a);
    EXPECT_EQ(f.item2, c.b);
    EXPECT_EQ(f.item3, c.c);
  }
  auto bad = vornikhttp::ParseHttpRequestLine("NOBLANK");
  EXPECT_TRUE(bad.err.Is(vornikhttp::ErrParseFirstLine));
  EXPECT_TRUE(bad.err.Text().starts_with("vornikhttp: parse first line failed([00000000  4e 4f 42 4c 41 4e 4b"))
      << bad.err.Text();
}

TEST(HexDump, GoLayout) {
  // Eighteen bytes give one full row and one of two bytes, which brings out the padding of the
  // short row.
  std::string s = "0123456789abcdefXY";
  auto d = vornikhttp::HexDump({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  EXPECT_EQ(d,
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  58 59                                             |XY|\n");
}

TEST(ReadHttpMessage, HeadersContinuationAndBody) {
  Feed f("ANNOUNCE rtsp://h/live/cam1 RTSP/1.0\r\n"
         "CSeq: 1\r\n"
         "cseq:  2 \r\n"
         "Session: 12\r\n"
         ";timeout=60\r\n"
         "X-Long: " + std::string(100, 'v') + "\r\n"
         "content-length: 3\r\n"
         "\r\n"
         "abcEXTRA");
  auto m = f.Read();
  ASSERT_FALSE(m.err) << m.err.Text();
  EXPECT_EQ(m.ctx.Method, "ANNOUNCE");
  EXPECT_EQ(m.ctx.Uri, "rtsp://h/live/cam1");
  EXPECT_EQ(m.ctx.Version, "RTSP/1.0");
  // "CSeq" and "cseq" meet under one key in order of arrival, and the spaces around the second
  // value are gone.
  EXPECT_EQ(m.ctx.Headers["Cseq"], (std::vector<std::string>{"1", "2"}));
  // ";timeout=60" has no colon, so it is joined to the value before it without a blank.
  EXPECT_EQ(m.ctx.Headers["Session"], std::vector<std::string>{"12;timeout=60"});
  EXPECT_EQ(m.ctx.Headers["X-Long"][0].size(), 100u);
  // Content-Length is 3, so "EXTRA" does not become part of the body.
  EXPECT_EQ(std::string(m.ctx.Body.begin(), m.ctx.Body.end()), "abc");
}

TEST(ReadHttpMessage, NoContentLengthReturnsAtTheEmptyLine) {
  Feed f("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", false);  // stream stays open
  // The peer sends nothing more and does not close, so a reader that asked for a byte past the
  // empty line would hang here.
  auto m = f.Read();
  ASSERT_FALSE(m.err);
  EXPECT_TRUE(m.ctx.Body.empty());
  EXPECT_EQ(m.ctx.Version, "OK");
}

TEST(ReadHttpMessage, Failures) {
  struct Case {
    std::string bytes;
    const vornikerrors::Error* is;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nab", &vornikerrors::ErrUnexpectedEOF},
      {"\r\n", &vornikhttp::ErrReadHttpHeader},
      {"NOBLANK\r\n\r\n", &vornikhttp::ErrParseFirstLine},
      {"A B C\r\nContent-Length: -1\r\n\r\n", &vornikhttp::ErrBadContentLength},
      {"A B C\r\nContent-Length: 99999999999\r\n\r\n", &vornikhttp::ErrBadContentLength},
      {"A B C\r\nX: " + std::string(vornikhttp::kMaxLineLen + 10, 'a') + "\r\n\r\n", &vornikhttp::ErrLineTooLong},
      {"A B C\r\nCSeq: 1", &vornikerrors::ErrEOF},
  };
  for (auto& c : cases) {
    Feed f(c.bytes);
    auto m = f.Read();
    EXPECT_TRUE(m.err.Is(*c.is)) << c.bytes.substr(0, 40) << " -> " << m.err.Text();
  }
  std::string many = "A B C\r\n";
  // The <= makes 257 lines, one more than the limit.
  for (size_t i = 0; i <= vornikhttp::kMaxHeaderLines; ++i) many += "H: v\r\n";
  Feed f(many + "\r\n");
  EXPECT_TRUE(f.Read().err.Is(vornikhttp::ErrTooManyHeaders));
  Feed g("A B C\r\nContent-Length: x\r\n\r\n");
  // This error is made on the spot with the bad value in it, so there is no shared error to match
  // and the text is compared.
  EXPECT_EQ(g.Read().err.Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
}
