#include "vidadedav/pkg/rtsp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct NoObserver final : logic::IRtspInObserver {
  void OnSdp(const sdp::LogicContext&) override {}
  void OnRtpPacket(const rtprtcp::RtpPacket&) override {}
  void OnAvPacket(const base::AvPacket&) override {}
};

// A camera whose DESCRIBE answers with the SDP given; notes the methods it was asked.
asio::awaitable<void> Camera(tcp::acceptor& acc, std::string sdp, std::vector<std::string>& methods) {
  auto [aec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    std::string method = head.substr(0, head.find(' '));
    methods.push_back(method);
    auto c = head.find("CSeq: ");
    std::string cseq = head.substr(c + 6, head.find("\r\n", c) - c - 6);
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
    if (method == "OPTIONS") answer += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
    else if (method == "DESCRIBE")
      answer += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    else answer = "RTSP/1.0 454 Session Not Found\r\nCSeq: " + cseq + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

}  // namespace

// A camera in trouble can describe a stream without any track: the pull ends with that reason
// instead of asking PLAY of a session it never set up.
TEST(PullSession, SdpWithoutTracksEndsThePullBeforePlay) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::string> methods;
  asio::co_spawn(io, Camera(acc, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", methods), asio::detached);
  NoObserver obs;
  auto s = std::make_shared<rtsp::PullSession>(io.get_executor(), &obs, rtsp::PullSessionOption{});
  auto f = asio::co_spawn(io, s->Pull("rtsp://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/cam"),
                          asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto err = f.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no track"), std::string::npos) << err.Text();
  EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "DESCRIBE"}));
}
