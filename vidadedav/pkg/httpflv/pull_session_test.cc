// HTTP-FLV pull against ffmpeg serving FLV over HTTP, and against scripted bad servers.
#include "vidadedav/pkg/httpflv/pull_session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace httpflv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(PullSession, PullsFromFfmpeg) {
  int port = FreePort();
  std::thread server([&] {
    std::system(fmt::format("timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                            "-i sine=sample_rate=44100 -t 2 -c:v libx264 -g 50 -c:a aac -f flv -listen 1 "
                            "http://127.0.0.1:{}/a.flv", port).c_str());
  });
  int frames = 0, audio = 0, meta = 0;
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<Error> {
    std::shared_ptr<PullSession> s;
    Error err;
    for (int i = 0; i < 100; ++i) {
      s = std::make_shared<PullSession>();
      err = co_await s->Pull(fmt::format("http://127.0.0.1:{}/live/a.flv", port), [&](Tag& t) {
        frames += t.Header.Type == TagTypeVideo && t.Payload().size() > 1 && t.Payload()[1] == 1;
        audio += t.Header.Type == TagTypeAudio;
        meta += t.IsMetadata();
      });
      if (!err) break;
      asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await tm.async_wait(asio::use_awaitable);
    }
    if (err) co_return err;
    EXPECT_EQ(s->StreamName(), "a.flv");
    co_await s->Wait();
    co_return Error{};
  }, asio::use_future);
  io.run();
  server.join();
  Error err = fut.get();
  ASSERT_FALSE(err) << err.Text();
  // ffmpeg's listener ends its chunked body with the last chunk; a reader that lags gets the
  // final frames in the same read as that chunk, and they must not be lost.
  EXPECT_EQ(frames, 50);
  EXPECT_GT(audio, 50);
  EXPECT_EQ(meta, 1);
}

// Answers every connection with the same bytes.
asio::awaitable<void> Answer(tcp::acceptor& acc, std::string reply) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::streambuf req;
    co_await asio::async_read_until(sock, req, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
}

// A reader that lags gets the last data chunks and the terminating chunk in one read; the
// tags in those chunks are part of the stream.
TEST(PullSession, ChunkedBodyEndingWithinOneRead) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string body(reinterpret_cast<const char*>(FlvHeader), sizeof FlvHeader);
  const int kTags = 20;
  for (int i = 0; i < kTags; ++i) {
    std::vector<uint8_t> payload(300 + i, static_cast<uint8_t>(i));
    payload[0] = 0x27;  // inter frame, AVC
    payload[1] = 1;
    auto t = PackHttpflvTag(TagTypeVideo, static_cast<uint32_t>(i * 40), payload);
    body.append(reinterpret_cast<const char*>(t.data()), t.size());
  }
  // Chunks of 1000 bytes (the last one shorter), then the last chunk, all in one write.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < body.size(); off += 1000) {
    size_t n = std::min<size_t>(1000, body.size() - off);
    reply += fmt::format("{:x};ext=1\r\n", n) + body.substr(off, n) + "\r\n";
  }
  reply += "0\r\n\r\n";
  asio::co_spawn(io, Answer(acc, reply), asio::detached);
  int tags = 0;
  uint32_t lastTs = 0;
  auto s = std::make_shared<PullSession>();
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<Error> {
    Error err = co_await s->Pull(fmt::format("http://127.0.0.1:{}/live/a.flv", acc.local_endpoint().port()), [&](Tag& t) {
      ++tags;
      lastTs = t.Header.Timestamp;
    });
    if (err) co_return err;
    co_return co_await s->Wait();
  }, asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  Error err = fut.get();
  // The end of the body is an ordinary end of the stream, not a bad response.
  EXPECT_FALSE(err.Is(ErrBadResponse)) << err.Text();
  EXPECT_EQ(tags, kTags);
  EXPECT_EQ(lastTs, static_cast<uint32_t>((kTags - 1) * 40));
  acc.cancel();
  io.restart();
  io.poll();
}

TEST(PullSession, BadServersAndUrls) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int port = acc.local_endpoint().port();
  struct Case {
    const char* name;
    std::string reply;
    std::string url;
    Error want;
  };
  std::string good = fmt::format("http://127.0.0.1:{}/live/a.flv", port);
  std::vector<Case> cases = {
      {"404", "HTTP/1.0 404 Not Found\r\n\r\nnothing", good, ErrHttpStatus},
      {"redirect loop", fmt::format("HTTP/1.0 302 Found\r\nLocation: {}\r\n\r\n", good), good, ErrTooManyRedirects},
      {"redirect to non-flv", fmt::format("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{}/x.ts\r\n\r\n", port), good,
       base::ErrInvalidUrl},
      {"not http", "garbage\r\n\r\n", good, ErrBadResponse},
      {"CR LF in url", "", good + "\r\nX-Injected: 1", ErrUnsafeUrl},
      {"not flv", "", fmt::format("http://127.0.0.1:{}/live/a.ts", port), base::ErrInvalidUrl},
  };
  for (auto& c : cases) {
    asio::co_spawn(io, Answer(acc, c.reply), asio::detached);
    auto s = std::make_shared<PullSession>();
    auto fut = asio::co_spawn(io, s->Pull(c.url, [](Tag&) {}), asio::use_future);
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    Error err = fut.get();
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    acc.cancel();
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace httpflv
