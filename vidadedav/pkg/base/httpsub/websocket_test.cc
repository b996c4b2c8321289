/*
 * Checks WebSocket framing in two ways: byte for byte on the header builder, the handshake reply
 * and the masking, and end to end by reading frames back from a loopback TCP pair. Pair owns the
 * io_context and both sockets; a test moves ours into a connection and keeps peer as the raw
 * client side. Frames are written first, while nothing is reading, so they have to fit in the
 * socket buffers. Pair::Read then runs the coroutine on the test's own thread until its result is
 * ready.
 */
#include "vidadedav/pkg/base/httpsub/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "vidadedav/pkg/base/httpsub/websocket_read.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/utils/vornikerrors/io.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// The lengths sit on both sides of each change of form: 125 is the largest that fits in the second
// byte itself, 65535 the largest that two extra bytes hold.
TEST(WsFrameHeader, LengthForms) {
  struct Case {
    uint64_t len;
    std::vector<uint8_t> want;
  } cases[] = {
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},  // 16-bit length follows
      {65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},  // 64-bit length
  };
  for (auto& c : cases) EXPECT_EQ(base::MakeWsBinaryHeader(c.len), c.want) << c.len;
  // Masked: mask bit, then the key least significant byte first, after the length.
  auto m = base::MakeWsFrameHeader(true, false, true, false, 1, 5, true, 0x11223344);
  // 0xA1 is the final-frame bit 0x80, the second reserved bit 0x20 and opcode 1; 0x85 is the mask
  // bit 0x80 plus length 5.
  EXPECT_EQ(m, (std::vector<uint8_t>{0xA1, 0x85, 0x44, 0x33, 0x22, 0x11}));
}

TEST(WsHandshake, AcceptValueAndReply) {
  EXPECT_EQ(base::WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455 example
  std::string r = base::UpdateWebSocketHeader("dGhlIHNhbXBsZSBub25jZQ==", "");
  std::string want = "HTTP/1.1 101 Switching Protocol\r\nServer: " + base::ServerName +
                     "\r\nSec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                     "Keep-Alive: timeout=15, max=100\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Origin: *\r\n"
                     "Access-Control-Allow-Headers: Content-Type\r\n\r\n";
  EXPECT_EQ(r, want);
  std::string rtsp = base::UpdateWebSocketHeader("x", "rtsp");
  // The blank line is part of the search, so the protocol header has to be the last one.
  EXPECT_NE(rtsp.find("\r\nSec-WebSocket-Protocol:rtsp\r\n\r\n"), std::string::npos);
}

TEST(WsCipher, EqualsByteRuleAtEveryPosition) {
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t len : {0, 1, 7, 8, 13, 64, 99})
    for (int64_t pos = 0; pos < 6; ++pos) {
      std::vector<uint8_t> d(len), want(len);
      for (size_t i = 0; i < len; ++i) d[i] = want[i] = static_cast<uint8_t>(i * 7 + 1);
      // The reference takes one byte at a time: at pos 5, byte 0 uses key[1]. Positions 4 and 5
      // show that the key index wraps.
      for (size_t i = 0; i < len; ++i) want[i] ^= key[(pos + static_cast<int64_t>(i)) % 4];
      base::cipher(d, key, pos);
      EXPECT_EQ(d, want) << len << " " << pos;
    }
}

namespace {
struct Pair {
  asio::io_context io;
  tcp::socket ours{io}, peer{io};
  Pair() {
    // Port 0 lets the system pick a free port. The blocking connect returns before accept runs
    // because the listening socket's backlog completes it, so one thread is enough.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acc.local_endpoint());
    peer = acc.accept();
  }
  base::WsPayload Read(std::shared_ptr<connection::Connection> c, uint64_t max = base::kMaxWsPayload) {
    auto f = asio::co_spawn(io, base::ReadWsPayload(c, max), asio::use_future);
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running the new coroutine.
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return f.get();
  }
};
std::vector<uint8_t> Masked(std::string_view text, const uint8_t key[4]) {
  // The key is packed with key[0] lowest because the header writes the lowest byte first; {1, 2,
  // 3, 4} becomes 0x04030201 and goes out as 1, 2, 3, 4.
  auto h = base::MakeWsFrameHeader(true, false, false, false, 2, text.size(), true,
                                   uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24);
  std::vector<uint8_t> body(text.begin(), text.end());
  base::cipher(body, key, 0);
  h.insert(h.end(), body.begin(), body.end());
  return h;
}
}  // namespace

TEST(ReadWsPayload, MaskedUnmaskedShortAndTooLarge) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  const uint8_t key[4] = {1, 2, 3, 4};
  std::string big(300, 'z');
  auto f1 = Masked("OPTIONS rtsp://h/a RTSP/1.0\r\n\r\n", key);
  auto f2 = Masked(big, key);
  auto f3 = base::MakeWsBinaryHeader(3);
  f3.insert(f3.end(), {'a', 'b', 'c'});
  // All three frames are queued before the first read, so each read must give exactly one frame
  // and leave the next intact. The 300-byte text needs the 16-bit length form.
  asio::write(p.peer, asio::buffer(f1));
  asio::write(p.peer, asio::buffer(f2));
  asio::write(p.peer, asio::buffer(f3));
  auto r1 = p.Read(c);
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(std::string(r1.payload.begin(), r1.payload.end()), "OPTIONS rtsp://h/a RTSP/1.0\r\n\r\n");
  auto r2 = p.Read(c);
  EXPECT_EQ(std::string(r2.payload.begin(), r2.payload.end()), big);
  auto r3 = p.Read(c);
  EXPECT_EQ(std::string(r3.payload.begin(), r3.payload.end()), "abc");
  // A frame that announces 2^40 bytes closes this connection without allocating.
  auto huge = base::MakeWsBinaryHeader(uint64_t(1) << 40);
  asio::write(p.peer, asio::buffer(huge));
  auto r4 = p.Read(c);
  EXPECT_TRUE(r4.err == base::ErrWsFrameTooLarge);
  EXPECT_TRUE(c->IsClosed());
}

TEST(ReadWsPayload, StreamEndsInsideTheHeader) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  uint8_t one = 0x82;
  asio::write(p.peer, asio::buffer(&one, 1));
  // Closing the sending side after one byte ends the stream inside the header, which is at least
  // two bytes long.
  p.peer.shutdown(tcp::socket::shutdown_send);
  auto r = p.Read(c);
  EXPECT_TRUE(r.err == vornikerrors::ErrUnexpectedEOF);
  EXPECT_TRUE(r.payload.empty());
}
