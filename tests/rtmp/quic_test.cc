// RTMP over QUIC: our own QUIC client (the same library) carries ffmpeg's RTMP connections,
// each TCP connection of a local bridge on a stream of its own, into the QUIC listener.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "tests/rtmp/test_relay.h"
#include "tests/rtmp/test_util.h"
#include "vidadedav/pkg/rtmp/handshake.h"
#include "vidadedav/pkg/rtmp/quic_conn.h"
#include "vidadedav/pkg/rtmp/server.h"

namespace rtmptest {
namespace {

using rtmp::Error;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct Observer : rtmp::IServerObserver {
  explicit Observer(asio::io_context& io) : relay(io) {}
  void OnDelRtmpPubSession(rtmp::ServerSession*) override { ++delPub; }
  void OnDelRtmpSubSession(rtmp::ServerSession*) override { ++delSub; }
  Error OnNewRtmpPubSession(rtmp::ServerSession* s) override {
    remote = s->GetStat().RemoteAddr;
    return relay.OnNewRtmpPubSession(s);
  }
  Error OnNewRtmpSubSession(rtmp::ServerSession* s) override { return relay.OnNewRtmpSubSession(s); }
  void OnRtmpConnect(rtmp::ServerSession* s, const rtmp::ObjectPairArray& o) override { relay.OnRtmpConnect(s, o); }
  TestRelay relay;
  std::atomic<int> delPub{0}, delSub{0};
  std::string remote;
};

struct QuicServer {
  TempDir dir{"rtmp_quic"};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Observer obs{io};
  rtmp::Server srv{io.get_executor(), "127.0.0.1:0", &obs};
  std::thread th;
  QuicServer() {
    EXPECT_TRUE(MakeCert(dir / "cert.pem", dir / "key.pem"));
    Error err = srv.ListenWithQuic(dir / "cert.pem", dir / "key.pem");
    EXPECT_FALSE(err) << err.Text();
    asio::co_spawn(io, srv.RunLoop(), asio::detached);
    th = std::thread([this] { io.run(); });
  }
  ~QuicServer() {
    srv.Dispose();
    work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io.stop();
    th.join();
  }
  udp::endpoint Endpoint() const {
    auto a = srv.ListenAddr();
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  }
};

// Runs coroutines on a loop thread of its own.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  ~Loop() {
    work.reset();
    io.stop();
    th.join();
  }
};

using DialResult = std::pair<std::shared_ptr<rtmp::QuicClient>, Error>;

asio::awaitable<DialResult> Dial(udp::endpoint ep, std::vector<std::string> alpn, std::string ca) {
  co_return co_await rtmp::QuicClient::Dial(ep, std::move(alpn), std::move(ca), 5000);
}

// Copies one direction until either side ends, then closes both.
asio::awaitable<void> TcpToQuic(std::shared_ptr<tcp::socket> s, std::shared_ptr<connection::Connection> c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || (co_await c->Write(std::span<const uint8_t>(buf.data(), n))).err) break;
  }
  c->Close();
  boost::system::error_code ignore;
  s->close(ignore);
}
asio::awaitable<void> QuicToTcp(std::shared_ptr<tcp::socket> s, std::shared_ptr<connection::Connection> c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.n > 0) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(buf.data(), r.n), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (r.err) break;
  }
  c->Close();
  boost::system::error_code ignore;
  s->close(ignore);
}

// Every TCP connection to the bridge becomes one new stream of the QUIC connection.
asio::awaitable<void> Bridge(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<rtmp::QuicClient> q, std::atomic<int>* streams) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [c, err] = q->OpenStream();
    if (err) co_return;
    ++*streams;
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(acc->get_executor(), TcpToQuic(s, c), asio::detached);
    asio::co_spawn(acc->get_executor(), QuicToTcp(s, c), asio::detached);
  }
}

TEST(RtmpOverQuic, PublishAndPlayOnStreamsOfOneConnection) {
  QuicServer qs;
  Loop loop;
  auto [q, err] = loop.Run(Dial(qs.Endpoint(), {"rtmp"}, qs.dir / "cert.pem"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(q->NegotiatedAlpn(), "rtmp");
  auto acc = std::make_shared<tcp::acceptor>(loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<int> streams{0};
  asio::co_spawn(loop.io, Bridge(acc, q, &streams), asio::detached);
  std::string url = fmt::format("rtmp://127.0.0.1:{}/live/t", acc->local_endpoint().port());
  std::thread pub([&] {
    std::system(fmt::format("ffmpeg -nostdin -loglevel error -re {} -f flv {}", TestSrc(5, 25), url).c_str());
  });
  for (int i = 0; i < 300 && qs.obs.relay.keyFrames < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out1 = qs.dir / "p1.flv", out2 = qs.dir / "p2.flv";
  std::thread p1([&] {
    std::system(fmt::format("ffmpeg -nostdin -loglevel error -y -i {} -t 1.5 -c copy -f flv '{}'", url, out1).c_str());
  });
  std::thread p2([&] { std::system(fmt::format("timeout 3 rtmpdump -q --live -r {} -o '{}' --stop 2", url, out2).c_str()); });
  p1.join();
  p2.join();
  pub.join();
  for (int i = 0; i < 200 && qs.obs.delPub + qs.obs.delSub < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(streams, 3);
  EXPECT_EQ(qs.obs.delPub, 1);
  EXPECT_EQ(qs.obs.delSub, 2);
  EXPECT_EQ(qs.obs.remote.rfind("127.0.0.1:", 0), 0u) << qs.obs.remote;
  for (auto& f : {out1, out2}) {
    auto s = InspectFlvStart(f);
    EXPECT_TRUE(s.meta && s.vseq && s.aseq && s.firstVideoKey) << f;
    EXPECT_GT(s.videoFrames, 5) << f;
  }
  loop.Run([](std::shared_ptr<rtmp::QuicClient> c) -> asio::awaitable<int> {
    c->Close();
    co_return 0;
  }(q));
}

TEST(RtmpOverQuic, ClosingOneStreamLeavesTheOthers) {
  QuicServer qs;
  Loop loop;
  auto [q, err] = loop.Run(Dial(qs.Endpoint(), {"quic"}, qs.dir / "cert.pem"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(q->NegotiatedAlpn(), "quic");
  // Each stream is its own session: closing the first, the second still completes an RTMP handshake.
  bool ok = loop.Run([](std::shared_ptr<rtmp::QuicClient> q) -> asio::awaitable<bool> {
    auto [a, e1] = q->OpenStream();
    auto [b, e2] = q->OpenStream();
    if (e1 || e2) co_return false;
    rtmp::HandshakeClientSimple hs;
    co_await a->Write(hs.WriteC0C1());
    a->Close();
    co_await b->Write(hs.WriteC0C1());
    std::vector<uint8_t> s0s1s2(rtmp::kHandshakeS0S1S2Len);
    auto r = co_await b->ReadAtLeast(s0s1s2, s0s1s2.size());
    b->Close();
    q->Close();
    co_return !r.err && s0s1s2[0] == 3;
  }(q));
  EXPECT_TRUE(ok);
}

TEST(RtmpOverQuic, ClientsWithoutTheProtocolsAreRefused) {
  QuicServer qs;
  Loop loop;
  auto [q, err] = loop.Run(Dial(qs.Endpoint(), {"h3"}, qs.dir / "cert.pem"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(q);
}

}  // namespace
}  // namespace rtmptest
