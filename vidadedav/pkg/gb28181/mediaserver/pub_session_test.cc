// PubSession through its public interface: the mode errors, the port choice, the loss figure,
// the read hook and disposal.
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace mediaserver {
namespace {

namespace asio = boost::asio;

// Runs one awaitable to its end on a fresh loop.
template <class A>
Error runOne(asio::io_context& ioc, A a) {
  Error out = Error::New("not run");
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, Error err) { out = e ? Error::New("exception") : err; });
  ioc.restart();
  ioc.run();
  return out;
}

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts = 90000) {
  rtprtcp::RtpHeader h;
  h.Version = 2;
  h.PacketType = 96;
  h.Seq = seq;
  h.Timestamp = ts;
  h.Ssrc = 1;
  const uint8_t body[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0x03, 0xFF, 0xF8};
  return rtprtcp::MakeRtpPacket(body, h).Raw.ToVector();
}

// A port on which nothing listens (bound and released).
int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(PubSession, ModeErrorsCarryTheirTexts) {
  asio::io_context ioc;
  {
    auto s = NewPubSession("a", ioc.get_executor());
    auto [port, err] = s->Listen(0, "SCTP");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(err, ErrUnknownNetwork);
    EXPECT_EQ(err.Text(), "未知的连接协议");
  }
  {
    auto s = NewPubSession("b", ioc.get_executor());
    ASSERT_FALSE(s->Listen(0, "UDP").second);
    auto err = runOne(ioc, s->RunLoopTcpActive("127.0.0.1:1"));
    EXPECT_EQ(err.Text(), "UDP 并非 TCP 主动模式");
    EXPECT_TRUE(err.Is(ErrNotTcpActive));
    EXPECT_EQ(runOne(ioc, s->RunLoopTCP()), ErrConnectFailed);
    EXPECT_EQ(ErrConnectFailed.Text(), "连接失败");
    s->Dispose();
  }
  {
    // A port out of range leaves the mode set but nothing to dial from.
    auto s = NewPubSession("c", ioc.get_executor());
    EXPECT_TRUE(s->Listen(70000, "tcpa").second);
    EXPECT_EQ(runOne(ioc, s->RunLoopTcpActive("127.0.0.1:1")), ErrLocalPortNotListen);
    EXPECT_EQ(ErrLocalPortNotListen.Text(), "本地端口未监听");
  }
}

TEST(PubSession, TcpActiveBindsNothingAndRunLoopReturnsAtOnce) {
  asio::io_context ioc;
  auto s = NewPubSession("a", ioc.get_executor());
  auto [port, err] = s->Listen(0, "TCPA");
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(err);
  EXPECT_TRUE(s->IsTCPAvtive());
  EXPECT_FALSE(runOne(ioc, s->RunLoop()));
  // Nothing listens there: both tries fail and the dial error is returned.
  auto derr = runOne(ioc, s->RunLoopTcpActive("127.0.0.1:" + std::to_string(freeTcpPort())));
  ASSERT_TRUE(derr);
  EXPECT_NE(derr.Text().find("dial tcp"), std::string::npos) << derr.Text();
  EXPECT_EQ(runOne(ioc, s->RunLoopTCP()), ErrConnectFailed);
}

TEST(PubSession, PortsComeFromTheRangeOneEach) {
  asio::io_context ioc;
  for (const char* net : {"udp", "TCP"}) {
    auto a = NewPubSession("a", ioc.get_executor());
    auto b = NewPubSession("b", ioc.get_executor());
    auto [pa, ea] = a->Listen(0, net);
    auto [pb, eb] = b->Listen(0, net);
    ASSERT_FALSE(ea) << ea.Text();
    ASSERT_FALSE(eb) << eb.Text();
    EXPECT_GE(pa, kPortMin);
    EXPECT_LT(pa, kPortMax);
    EXPECT_NE(pa, pb) << net;
    EXPECT_EQ(a->GetPort(), 0);
    // An explicit port that is taken gives that port and the bind error.
    auto c = NewPubSession("c", ioc.get_executor());
    auto [pc, ec] = c->Listen(pa, net);
    EXPECT_EQ(pc, pa);
    EXPECT_TRUE(ec) << net;
    a->Dispose();
    b->Dispose();
    c->Dispose();
  }
}

TEST(PubSession, IdentityAndDisposeOnce) {
  asio::io_context ioc;
  auto s = NewPubSession("x", ioc.get_executor());
  EXPECT_EQ(s->StreamName().rfind("PSPUB", 0), 0u);
  EXPECT_EQ(s->StreamName(), s->UniqueKey());
  s->WithStreamName("cam1");
  EXPECT_EQ(s->StreamName(), "cam1");
  EXPECT_EQ(s->Url(), "invalid");
  EXPECT_EQ(s->GetStat().Protocol, "PS");
  EXPECT_FALSE(s->Dispose());
  EXPECT_FALSE(s->Dispose());
}

// Many TCP-passive receivers closed at once while their cameras still send: a closed connection
// still hands out what its read buffer holds, and none of it may reach the sinks once Dispose
// has returned (their owner, the group, may be gone). One packet already inside the feed may
// end after Dispose returns.
TEST(PubSession, TcpPassiveChurnFeedsNothingAfterDispose) {
  constexpr int kSessions = 24, kPackets = 6000;
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) loops.emplace_back([&] { ioc.run(); });
  struct Rx {
    std::shared_ptr<PubSession> s;
    std::atomic<int> fed{0}, late{0};
    std::atomic<bool> disposed{false};
    int fd = -1;
  };
  std::vector<std::unique_ptr<Rx>> rx;
  std::vector<uint8_t> burst;
  for (int k = 0; k < kPackets; ++k) {
    auto p = rtp(static_cast<uint16_t>(k), 90000 + k * 3600);
    burst.push_back(static_cast<uint8_t>(p.size() >> 8));
    burst.push_back(static_cast<uint8_t>(p.size()));
    burst.insert(burst.end(), p.begin(), p.end());
  }
  for (int i = 0; i < kSessions; ++i) {
    auto r = std::make_unique<Rx>();
    r->s = NewPubSession("churn", ioc.get_executor());
    r->s->WithHookReadPacket([p = r.get()](std::span<const uint8_t>) {
      (p->disposed.load() ? p->late : p->fed).fetch_add(1);
    });
    auto [port, err] = r->s->Listen(0, "TCP");
    ASSERT_FALSE(err) << err.Text();
    asio::co_spawn(ioc, r->s->RunLoop(), [](std::exception_ptr, Error) {});
    r->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(r->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    rx.push_back(std::move(r));
  }
  // The whole burst goes out before anything is closed, so the readers' buffers hold data.
  std::vector<std::thread> cams;
  for (auto& r : rx) {
    cams.emplace_back([&burst, fd = r->fd] {
      size_t off = 0;
      while (off < burst.size()) {
        ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto allFed = [&] {
    for (auto& r : rx)
      if (r->fed.load() == 0) return false;
    return true;
  };
  while (!allFed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(allFed());
  for (auto& r : rx) {
    EXPECT_FALSE(r->s->Dispose());
    r->disposed.store(true);
  }
  for (auto& r : rx) shutdown(r->fd, SHUT_RDWR);
  for (auto& t : cams) t.join();
  for (auto& r : rx) close(r->fd);
  guard.reset();
  for (auto& t : loops) t.join();  // every reader and run loop has ended
  for (auto& r : rx) EXPECT_LE(r->late.load(), 1) << "fed " << r->fed.load();
}

TEST(PubSession, FeedCountsHooksAndMeasuresLoss) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int want;
    const char* network = "UDP";
  };
  auto run = [](uint16_t from, int n, std::vector<uint16_t> skip = {}) {
    std::vector<uint16_t> v;
    for (int i = 0; i < n; ++i) {
      uint16_t q = static_cast<uint16_t>(from + i);
      if (std::find(skip.begin(), skip.end(), q) == skip.end()) v.push_back(q);
    }
    return v;
  };
  auto swapped = run(0, 120);
  std::swap(swapped[30], swapped[31]);
  swapped.insert(swapped.begin() + 60, 59);  // a duplicate
  // A gap over UDP is only given up once the reorder list is full, after which far more than
  // 100 packets are passed on at once: the window then shows no break.
  auto gap = run(0, 1200, {50});
  const Case cases[] = {
      {"fewer than 100", run(0, 99), 0},
      {"100 in a row", run(0, 100), 0},
      {"wrap counts once", run(65500, 100), 1},
      {"reordered and duplicated", swapped, 0},
      {"gap given up", gap, 0},
      // TCP passes every packet on as it comes: a gap (lost before the camera sent) counts at once.
      {"tcp: 100 in a row", run(0, 100), 0, "TCP"},
      {"tcp: wrap counts once", run(65500, 100), 1, "TCP"},
      {"tcp: a gap counts", run(0, 120, {80}), 1, "TCP"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto s = NewPubSession("loss", ioc.get_executor());
    size_t hooked = 0;
    s->WithHookReadPacket([&](std::span<const uint8_t> b) { hooked += b.size(); });
    s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
    ASSERT_FALSE(s->Listen(0, c.network).second);
    s->Dispose();  // the loop only sets the path and ends
    runOne(ioc, s->RunLoop());
    size_t bytes = 0;
    for (auto q : c.seqs) {
      auto p = rtp(q);
      bytes += p.size();
      s->FeedPacket(p);
    }
    EXPECT_EQ(s->GetPacketLossRate(), c.want) << c.name;
    EXPECT_EQ(hooked, bytes) << c.name;
    EXPECT_EQ(s->GetStat().ReadBytesSum, bytes) << c.name;
    EXPECT_EQ(s->GetStat().WroteBytesSum, 0u);
  }
}

// A camera writes its framed packets in whatever pieces its socket takes: a length prefix cut in
// two, many packets in one write, one byte at a time. Every packet arrives whole and in order.
TEST(PubSession, TcpFramingSurvivesAnyCutOfTheStream) {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> stream;
  for (int k = 0; k < 40; ++k) {
    auto p = rtp(static_cast<uint16_t>(k), 90000 + k * 3600);
    // Sizes up to the largest a two-byte length can frame.
    p.resize(k == 7 ? 65535 : p.size() + static_cast<size_t>(k) * 97, static_cast<uint8_t>(k));
    stream.push_back(static_cast<uint8_t>(p.size() >> 8));
    stream.push_back(static_cast<uint8_t>(p.size()));
    stream.insert(stream.end(), p.begin(), p.end());
    sent.push_back(std::move(p));
  }
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // write sizes, repeated to the end
  };
  for (const Case& c : std::vector<Case>{{"one byte at a time", {1}},
                                         {"length prefixes cut in two", {1, 2, 3, 1500, 5}},
                                         {"many packets per write", {100000}}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto s = NewPubSession("framing", ioc.get_executor());
    std::vector<std::vector<uint8_t>> got;
    s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
    s->WithHookReadPacket([&](std::span<const uint8_t> b) { got.emplace_back(b.begin(), b.end()); });
    auto [port, err] = s->Listen(0, "TCP");
    ASSERT_FALSE(err) << err.Text();
    asio::co_spawn(ioc, s->RunLoop(), [](std::exception_ptr, Error) {});
    std::thread loop([&] { ioc.run(); });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t off = 0, i = 0; off < stream.size(); ++i) {
      const size_t n = std::min(c.pieces[i % c.pieces.size()], stream.size() - off);
      ASSERT_EQ(send(fd, stream.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      off += n;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s->FedPackets() < sent.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->Dispose();
    close(fd);
    loop.join();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(got[k], sent[k]) << k;
  }
}

// The statistics are read by the API and the group's tick while each accepted connection sets
// the peer's address on the receive strand.
TEST(PubSession, StatisticsReadWhileConnectionsComeAndGo) {
  asio::io_context ioc;
  auto s = NewPubSession("stat", ioc.get_executor());
  s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
  auto [port, err] = s->Listen(0, "TCP");
  ASSERT_FALSE(err) << err.Text();
  asio::co_spawn(ioc, s->RunLoop(), [](std::exception_ptr, Error) {});
  std::thread loop([&] { ioc.run(); });
  std::atomic<bool> stop{false};
  std::atomic<size_t> seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto st = s->GetStat();
      seen.fetch_add(st.RemoteAddr.size());
      s->UpdateStat(1);
      (void)s->IsAlive();
    }
  });
  const auto p = rtp(1);
  std::vector<uint8_t> framed = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  framed.insert(framed.end(), p.begin(), p.end());
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
    // The reader sees the close before the next connection comes, so that one is taken too.
    const auto fed = s->FedPackets();
    close(fd);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->FedPackets() == fed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  reader.join();
  s->Dispose();
  loop.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_FALSE(s->GetStat().RemoteAddr.empty());
}

// Sends one datagram from the given loopback address to the port.
void sendFrom(const char* ip, int port, const std::vector<uint8_t>& b) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

TEST(PubSession, UdpTakesOnlyTheExpectedPeer) {
  struct Case {
    const char* name;
    const char* expected;  // none: the first RTP sender is locked in
    std::vector<const char*> senders;
    uint64_t fed, foreign;
  };
  const Case cases[] = {
      // The non-RTP datagram from 127.0.0.1 is foreign too.
      {"configured peer", "127.0.0.2", {"127.0.0.1", "127.0.0.2", "127.0.0.1"}, 1, 3},
      // Each datagram leaves from a new port: the first sender's address and port are locked in.
      {"first sender wins", nullptr, {"127.0.0.3", "127.0.0.1", "127.0.0.3"}, 1, 2},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto s = NewPubSession("peer", ioc.get_executor());
    s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
    if (c.expected) s->WithExpectedPeer(c.expected);
    auto [port, err] = s->Listen(0, "udp");
    ASSERT_FALSE(err) << err.Text();
    Error loopErr = Error::New("running");
    asio::co_spawn(ioc, s->RunLoop(), [&](std::exception_ptr, Error e) { loopErr = e; });
    sendFrom("127.0.0.1", port, {1, 2, 3});  // not RTP: never chooses the peer
    uint16_t seq = 0;
    for (const char* ip : c.senders) sendFrom(ip, port, rtp(seq++));
    for (int i = 0; i < 200 && s->FedPackets() + s->ForeignPackets() < c.fed + c.foreign; ++i) ioc.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->FedPackets(), c.fed) << c.name;
    EXPECT_EQ(s->ForeignPackets(), c.foreign) << c.name;
    s->Dispose();
    ioc.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(loopErr) << c.name;  // the closed socket ends the loop
  }
}

// A camera that stops right after a lost packet: the packets behind the gap are still passed
// on, by the session's timer, with no further packet to trigger it.
TEST(PubSession, UdpGapIsGivenUpWithoutFurtherPackets) {
  asio::io_context ioc;
  auto s = NewPubSession("gap", ioc.get_executor());
  s->WithSnapshotSink([](const std::string&, base::SharedBytes) {}).WithExpectedPeer("127.0.0.1");  // any port
  auto [port, err] = s->Listen(0, "udp");
  ASSERT_FALSE(err) << err.Text();
  asio::co_spawn(ioc, s->RunLoop(), [](std::exception_ptr, Error) {});
  for (uint16_t seq : {1, 2, 4, 5}) sendFrom("127.0.0.1", port, rtp(seq));
  for (int i = 0; i < 1000 && s->Unpacker().Count() < 4; ++i) ioc.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s->FedPackets(), 4u);
  EXPECT_EQ(s->Unpacker().Count(), 4u);
  EXPECT_EQ(s->Unpacker().GapsSkipped(), 1);
  s->Dispose();
  ioc.run_for(std::chrono::milliseconds(100));
}

TEST(PubSession, AliveFollowsTheReadCounter) {
  asio::io_context ioc;
  auto s = NewPubSession("alive", ioc.get_executor());
  s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
  EXPECT_EQ(s->IsAlive(), std::make_pair(true, true));
  EXPECT_FALSE(s->IsAlive().first);
  s->FeedPacket(rtp(1));
  EXPECT_TRUE(s->IsAlive().first);
  EXPECT_FALSE(s->IsAlive().first);
  s->SetTest();
  EXPECT_EQ(s->IsAlive(), std::make_pair(true, true));
}

}  // namespace
}  // namespace mediaserver
