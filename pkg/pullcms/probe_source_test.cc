// The probe of each pull protocol against local stand-ins that answer like the real servers
// (an RTMP handshake, an HTTP status line, an SRT induction answer) or like something else.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <array>

#include "pkg/pullcms/test_peers.h"

namespace pullcms {
namespace {

using namespace pullcms::testing;
using udp = asio::ip::udp;

// Reads C0+C1 and answers S0+S1+S2 with the given version byte.
class RtmpPeer {
 public:
  RtmpPeer(asio::any_io_executor ex, char version)
      : a_(std::make_shared<tcp::acceptor>(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(a_->get_executor(), serve(a_, version), asio::detached);
  }
  ~RtmpPeer() {
    asio::post(a_->get_executor(), [a = a_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  unsigned short port() const { return a_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> a, char version) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(kTuple);
      if (ec) co_return;
      std::string c0c1(1537, '\0');
      auto [rec, n] = co_await asio::async_read(sock, asio::buffer(c0c1), kTuple);
      if (rec) continue;
      std::string s(1 + 2 * 1536, '\0');
      s[0] = version;
      co_await asio::async_write(sock, asio::buffer(s), kTuple);
    }
  }
  std::shared_ptr<tcp::acceptor> a_;
};

// Answers every datagram with a 64-byte packet that starts as `first` says.
class UdpPeer {
 public:
  UdpPeer(asio::any_io_executor ex, std::uint8_t first)
      : s_(std::make_shared<udp::socket>(asio::make_strand(ex), udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(s_->get_executor(), serve(s_, first), asio::detached);
  }
  ~UdpPeer() {
    asio::post(s_->get_executor(), [s = s_] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
  unsigned short port() const { return s_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> s, std::uint8_t first) {
    std::array<unsigned char, 1500> in{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(in), from, kTuple);
      if (ec) co_return;
      // An induction answer of a listener: version 5 with the SRT magic in the extension field.
      std::array<unsigned char, 64> out{};
      out[0] = first;
      out[19] = 5;
      out[22] = 0x4a;
      out[23] = 0x17;
      out[39] = 1;
      co_await s->async_send_to(asio::buffer(out), from, kTuple);
    }
  }
  std::shared_ptr<udp::socket> s_;
};

std::string Http(int status) { return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n"; }

TEST(SourceProbe, EachSchemeIsAskedWhatItAnswers) {
  Loop loop;
  RtmpPeer rtmp(loop.ex(), 3), notRtmp(loop.ex(), 'H');
  Scripted flv(loop.ex(), [](const std::string& req, int) {
    // The request names the path and query and carries no user information.
    if (req.rfind("GET /live/a.flv?token=t HTTP/1.1\r\n", 0) != 0 || req.find("secret") != std::string::npos) return Http(400);
    return Http(200);
  });
  Scripted moved(loop.ex(), [](const std::string&, int) { return Http(302); });
  Scripted missing(loop.ex(), [](const std::string&, int) { return Http(404); });
  Scripted rtsp(loop.ex(), AlwaysOK);
  UdpPeer srt(loop.ex(), 0x80), notSrt(loop.ex(), 0x00);
  const std::string closed = std::to_string(ClosedPort());
  auto at = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p); };
  struct Case {
    std::string url;
    bool online, failed;  // failed: an error, not an answer of another kind
  } cases[] = {
      {"rtmp://" + at(rtmp.port()) + "/live/a", true, false},
      {"RTMP://" + at(rtmp.port()) + "/live/a", true, false},
      {"rtmp://" + at(notRtmp.port()) + "/live/a", false, false},
      {"rtmp://127.0.0.1:" + closed + "/live/a", false, true},
      {"http://u:secret@" + at(flv.port()) + "/live/a.flv?token=t", true, false},
      {"http://" + at(moved.port()) + "/hls/a.m3u8", true, false},
      {"http://" + at(missing.port()) + "/hls/a.m3u8", false, false},
      {"http://" + at(rtsp.port()) + "/live/a.flv", false, false},
      {"srt://" + at(srt.port()) + "?streamid=a", true, false},
      {"srt://" + at(notSrt.port()), false, false},
      {"srt://127.0.0.1:" + closed, false, true},
      {"srt://127.0.0.1", false, true},  // no port
      {"rtsp://" + at(rtsp.port()) + "/live", true, false},
  };
  for (const auto& c : cases) {
    auto r = loop.Run(GetSourceStatus(c.url));
    EXPECT_EQ(r.has_value() && *r, c.online) << c.url << " " << (r ? "" : r.error());
    EXPECT_EQ(!r.has_value(), c.failed) << c.url;
  }
}

TEST(SourceProbe, OnlyRtspAddressesSpeakRtsp) {
  for (std::string url : {"rtsp://h/a", "RTSP://h/a"}) EXPECT_TRUE(SpeaksRTSP(url)) << url;
  for (std::string url : {"rtsps://h/a", "rtmp://h/a", "http://h/a.flv", "srt://h:1", "", "rtsp"})
    EXPECT_FALSE(SpeaksRTSP(url)) << url;
}

TEST(SourceProbe, ASourceThatNeverAnswersEndsAtTheLineLimit) {
  Loop loop;
  SetProbeLimitsForTest({std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  BlackHole hole;
  udp::socket quiet(loop.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));  // reads nothing
  for (std::string url : {"rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/a",
                          "http://127.0.0.1:" + std::to_string(hole.port()) + "/a.flv",
                          "srt://127.0.0.1:" + std::to_string(quiet.local_endpoint().port())}) {
    auto r = loop.Run(GetSourceStatus(url));
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().find("i/o timeout"), std::string::npos) << url << " " << r.error();
  }
  SetProbeLimitsForTest({});
}

}  // namespace
}  // namespace pullcms
