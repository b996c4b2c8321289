#include "vidadedav/pkg/rtsp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The RTP packet (H.264, marker set, SSRC 0x11223344) and the sender report of that source,
// each as one interleaved frame.
std::vector<uint8_t> Frame(uint8_t channel, std::vector<uint8_t> p) {
  std::vector<uint8_t> f = {'$', channel, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  f.insert(f.end(), p.begin(), p.end());
  return f;
}
const std::vector<uint8_t> kRtp = {0x80, 0xE0, 0x00, 0x01,  // V=2, M, PT 96, seq 1
                                   0x00, 0x00, 0x00, 0x00,  // timestamp
                                   0x11, 0x22, 0x33, 0x44,  // SSRC
                                   0x65, 0x88, 0x80, 0x00};  // an IDR slice's first bytes
const std::vector<uint8_t> kSr = {0x80, 0xC8, 0x00, 0x06,  // V=2, PT 200 (SR), 7 words
                                  0x11, 0x22, 0x33, 0x44,  // sender SSRC
                                  0xE0, 0x00, 0x00, 0x01,  // NTP seconds
                                  0x80, 0x00, 0x00, 0x00,  // NTP fraction
                                  0x00, 0x00, 0x00, 0x00,  // RTP timestamp
                                  0x00, 0x00, 0x00, 0x01,  // packets
                                  0x00, 0x00, 0x00, 0x04};  // octets

// A camera that sets its one track up over interleaved TCP only and, once playing, sends an
// RTP packet and a sender report, then counts the receiver reports that come back on the
// track's RTCP channel; it stops at the first one or when the connection ends.
asio::awaitable<void> TcpCamera(tcp::acceptor& acc, int& receiverReports) {
  auto [aec, sock] = co_await acc.async_accept(kTuple);
  if (aec) co_return;
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=control:trackID=0\r\n";
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    std::string method = head.substr(0, head.find(' '));
    auto c = head.find("CSeq: ");
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + head.substr(c + 6, head.find("\r\n", c) - c - 6) + "\r\n";
    if (method == "OPTIONS") answer += "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
    else if (method == "DESCRIBE")
      answer += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    else if (method == "SETUP" && head.find("interleaved=0-1") == std::string::npos)
      answer = answer.replace(9, 6, "461 Unsupported Transport") + "\r\n";
    else if (method == "SETUP") answer += "Session: 42\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    else answer += "Session: 42\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), kTuple);
    if (wec) co_return;
    if (method == "PLAY") break;
  }
  std::vector<uint8_t> media = Frame(0, kRtp), sr = Frame(1, kSr);
  media.insert(media.end(), sr.begin(), sr.end());
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(media), kTuple);
  if (wec) co_return;
  // What the puller sends now: its keep-alives and its interleaved frames.
  for (;;) {
    while (buf.size() < 4) {
      char tmp[512];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) co_return;
      buf.append(tmp, n);
    }
    if (buf[0] != '$') {
      auto e = buf.find("\r\n\r\n");
      if (e == std::string::npos) {
        buf.clear();  // a partial keep-alive: its bytes are not looked at
        continue;
      }
      buf.erase(0, e + 4);
      continue;
    }
    const size_t len = (uint8_t(buf[2]) << 8) | uint8_t(buf[3]);
    while (buf.size() < 4 + len) {
      char tmp[512];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) co_return;
      buf.append(tmp, n);
    }
    if (buf[1] == 1 && len >= 2 && uint8_t(buf[5]) == 201) {
      ++receiverReports;
      co_return;
    }
    buf.erase(0, 4 + len);
  }
}

template <class T>
T RunUntil(asio::io_context& io, std::future<T>& f) {
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

}  // namespace

// A camera that needs receiver reports gets them over the interleaved channel too.
TEST(PullSession, TcpPullAnswersSenderReportsOnTheRtcpChannel) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int receiverReports = 0;
  bool cameraDone = false;
  asio::co_spawn(io, TcpCamera(acc, receiverReports), [&](std::exception_ptr) { cameraDone = true; });
  NoObserver obs;
  auto s = std::make_shared<rtsp::PullSession>(io.get_executor(), &obs, rtsp::PullSessionOption{.OverTcp = true});
  auto f = asio::co_spawn(io, s->Pull("rtsp://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/cam"),
                          asio::use_future);
  ASSERT_FALSE(RunUntil(io, f));
  asio::co_spawn(io, s->Wait(), [](std::exception_ptr, rtsp::Error) {});
  while (!cameraDone) io.run_one();
  EXPECT_EQ(receiverReports, 1);
  (void)s->Dispose();
  io.poll();
}

// Whether a local socket is still trying to connect to 127.0.0.1:port (SYN sent, no answer).
bool ConnectingTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st;
    f >> sl >> local >> rem >> st;
    if (rem == remote && st == "02") return true;
  }
  return false;
}

// A camera that drops connection attempts (a listener whose backlog is full and that never
// accepts): the pull's limit ends the pull, and Dispose during the connect ends it too, with
// the connect given up rather than left to the system's retries.
TEST(PullSession, TimeLimitAndDisposeEndAConnectThatHangs) {
  for (bool byDispose : {false, true}) {
    SCOPED_TRACE(byDispose ? "Dispose" : "time limit");
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc.listen(0);
    // One connection fills the queue; later attempts are dropped unanswered.
    tcp::socket filler(io);
    filler.connect(acc.local_endpoint());
    const uint16_t port = acc.local_endpoint().port();
    NoObserver obs;
    rtsp::PullSessionOption opt{.PullTimeoutMs = byDispose ? 0 : 200};
    auto s = std::make_shared<rtsp::PullSession>(io.get_executor(), &obs, opt);
    auto f = asio::co_spawn(io, s->Pull("rtsp://127.0.0.1:" + std::to_string(port) + "/cam"), asio::use_future);
    if (byDispose) {
      while (!ConnectingTo(port)) {
        io.poll();
        std::this_thread::yield();
      }
      (void)s->Dispose();
    }
    auto err = RunUntil(io, f);
    ASSERT_TRUE(err);
    if (byDispose) {
      EXPECT_EQ(err.Text().find("dial tcp"), std::string::npos) << err.Text();
    } else {
      EXPECT_NE(err.Text().find("rtsp pull timeout"), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(ConnectingTo(port));
  }
}
