/*
 * Exercises the UDP port pool, the UDP connection wrapper and the deadline helper against real
 * sockets on the local machine. The pool tests first find a free run of ports, then build a pool
 * over exactly that run, so the outcome depends on which sockets are still held. Ports count as
 * taken while their socket object lives, whether it sits in a result, a vector or a helper
 * process. The coroutine tests run on a single thread that drives the io_context itself, so a
 * handler runs only when the test turns the loop.
 */
#include "vidadedav/utils/vorniknet/udp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <random>
#include <thread>

#include "vidadedav/utils/vorniknet/op_deadline.h"

namespace asio = boost::asio;
using vorniknet::AvailUdpConnPool;
using vorniknet::ErrVorniknet;

namespace {

// A run of n consecutive ports that are free right now.
uint16_t FreeRun(asio::io_context& io, int n) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The base lies between 20000 and 59999, so adding a small n cannot overflow 16 bits.
    uint16_t base = static_cast<uint16_t>(20000 + rng() % 40000);
    // Holds every socket of the run until all n are bound. They close on return, so the ports are
    // free for the caller but not reserved.
    std::vector<asio::ip::udp::socket> held;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      auto [s, err] = vorniknet::ListenUdpPort(io.get_executor(), static_cast<uint16_t>(base + i));
      ok = !err;
      if (ok) held.push_back(std::move(s));
    }
    if (ok) return base;
  }
  // Zero means that no run was found in 200 attempts; callers assert against it before using the
  // port.
  return 0;
}

// Another program (python) that holds UDP ports until the test ends.
class PortHolder {
 public:
  // Returns only after the helper has reported that all ports are bound, so a test may rely on
  // them being taken from the next line on.
  explicit PortHolder(const std::vector<uint16_t>& ports) {
    std::string list;
    // Ports 20001 and 20003 become "20001,20003", which the script splits at the commas.
    for (auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    std::string code =
        "import socket,sys\n"
        "ss=[]\n"
        "for p in sys.argv[1].split(','):\n"
        "    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('0.0.0.0',int(p))); ss.append(s)\n"
        "print('ready',flush=True)\n"
        "sys.stdin.read()\n";
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the write end, or its own read of standard input would
      // never see the end when the parent closes the pipe.
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", "-c", code.c_str(), list.c_str(), nullptr);
      // Reached only if the exec fails. The pipe then closes without a "ready" line and the
      // expectations in the parent fail.
      _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, fgets returns null if the child dies early instead of
    // blocking forever.
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    EXPECT_TRUE(fgets(line, sizeof line, f) != nullptr);
    EXPECT_STREQ(line, "ready\n");
    fclose(f);
  }
  ~PortHolder() {
    close(stdin_);  // the helper ends when its input closes
    int st;
    // Waits until the helper is gone, which also means that its ports are released and no zombie
    // is left.
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace

TEST(AvailUdpConnPool, SinglePortRange) {
  asio::io_context io;
  uint16_t p = FreeRun(io, 1);
  ASSERT_NE(p, 0);
  AvailUdpConnPool pool(p, p);
  auto a = pool.Acquire(io.get_executor());
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.port, p);
  // The first result still owns the socket on p, the only port in the range.
  auto b = pool.Acquire(io.get_executor());
  EXPECT_TRUE(b.err == ErrVorniknet);
  EXPECT_TRUE(pool.Acquire2(io.get_executor()).err == ErrVorniknet);
  a.conn->close();
  // The result is a temporary, so its socket closes at the end of this statement and p is free
  // again for the next check.
  EXPECT_FALSE(pool.Acquire(io.get_executor()).err);
  // Fails even with p free, since a pair needs two ports and the range has one.
  EXPECT_TRUE(pool.Acquire2(io.get_executor()).err == ErrVorniknet);
}

TEST(AvailUdpConnPool, PairFromATwoPortRange) {
  asio::io_context io;
  uint16_t p = FreeRun(io, 2);
  ASSERT_NE(p, 0);
  AvailUdpConnPool pool(p, static_cast<uint16_t>(p + 1));
  auto two = pool.Acquire2(io.get_executor());
  ASSERT_FALSE(two.err);
  EXPECT_EQ(two.port, p);
  EXPECT_EQ(two.port2, p + 1);
  EXPECT_EQ(pool.LastPort(), p);
  EXPECT_TRUE(pool.Acquire2(io.get_executor()).err == ErrVorniknet);
  asio::socket_base::receive_buffer_size rb;
  two.conn->get_option(rb);
  EXPECT_GE(rb.value(), vorniknet::kUdpRecvBufSize);  // the kernel doubles what it was asked
}

TEST(AvailUdpConnPool, SkipsPortsAnotherProcessHolds) {
  asio::io_context io;
  uint16_t base = FreeRun(io, 10);
  ASSERT_NE(base, 0);
  std::vector<uint16_t> odd;
  // Ten consecutive ports hold five odd and five even ones, whatever the parity of base.
  for (uint16_t i = 0; i < 10; ++i)
    if ((base + i) % 2 == 1) odd.push_back(static_cast<uint16_t>(base + i));
  PortHolder holder(odd);
  AvailUdpConnPool pool(base, static_cast<uint16_t>(base + 9));
  // Singles skip the held ports and spread over the range.
  std::vector<uint16_t> got;
  std::vector<asio::ip::udp::socket> keep;
  for (int i = 0; i < 5; ++i) {
    auto a = pool.Acquire(io.get_executor());
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.port % 2, 0) << a.port;
    got.push_back(a.port);
    // Keeping the socket open stops the pool from handing out the same port again.
    keep.push_back(std::move(*a.conn));
  }
  // unique only finds neighbouring duplicates, so the ports are sorted first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_TRUE(pool.Acquire(io.get_executor()).err == ErrVorniknet);
  // Frees the even ports, so the pair search can fail only because of the odd ones held by the
  // helper.
  keep.clear();
  // No two consecutive free ports exist: the pair search visits each candidate once and fails.
  EXPECT_TRUE(pool.Acquire2(io.get_executor()).err == ErrVorniknet);
}

TEST(AvailUdpConnPool, CursorWrapsAfterMaxPort) {
  asio::io_context io;
  uint16_t p = FreeRun(io, 3);
  ASSERT_NE(p, 0);
  AvailUdpConnPool pool(p, static_cast<uint16_t>(p + 2));
  std::vector<asio::ip::udp::socket> keep;
  for (int i = 0; i < 3; ++i) keep.push_back(std::move(*pool.Acquire(io.get_executor()).conn));
  EXPECT_EQ(pool.LastPort(), p);  // after handing out maxPort the next search starts at minPort
  keep.clear();
  auto pair = pool.Acquire2(io.get_executor());
  ASSERT_FALSE(pair.err);
  EXPECT_EQ(pair.port, p);
}

namespace {
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // A context that ran out of work stays stopped, and run_one would then return at once without
  // running anything; restart clears that state for repeated calls.
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}
}  // namespace

TEST(UdpConnection, AnswersTheLearntPeer) {
  asio::io_context io;
  auto [srv, err] = vorniknet::UdpConnection::New(io.get_executor(), {[](vorniknet::UdpConnectionOption& o) {
                                                    o.LAddr = "127.0.0.1:0";
                                                  }});
  ASSERT_FALSE(err);
  const uint8_t ping[] = {'p'};
  // No RAddr is set and no datagram has arrived yet, so there is no peer to send to.
  EXPECT_TRUE(srv->Write(ping) == ErrVorniknet);
  auto port = srv->LocalAddr().port();
  auto [cli, err2] = vorniknet::UdpConnection::New(io.get_executor(), {[&](vorniknet::UdpConnectionOption& o) {
                                                     o.LAddr = "127.0.0.1:0";
                                                     o.RAddr = "127.0.0.1:" + std::to_string(port);
                                                   }});
  ASSERT_FALSE(err2);
  // The server's socket is already bound, so the datagram waits in its receive buffer until the
  // loop starts.
  ASSERT_FALSE(cli->Write(ping));
  std::vector<std::pair<std::string, const uint8_t*>> seen;
  auto loop_err = RunCo(io, srv->RunLoop([&](std::span<const uint8_t> d, const asio::ip::udp::endpoint&,
                                           const vornikerrors::Error& e) {
    seen.emplace_back(std::string(d.begin(), d.end()), d.data());
    return false;
  }));
  EXPECT_FALSE(loop_err);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "p");
  // The server never replied, so the read ends with an error once the 20 ms are over.
  auto none = RunCo(io, cli->ReadWithTimeout(20));
  EXPECT_TRUE(none.err);
}

TEST(UdpConnection, ReusedBufferAndReplies) {
  asio::io_context io;
  auto [srv, err] = vorniknet::UdpConnection::New(io.get_executor(), {[](vorniknet::UdpConnectionOption& o) {
                                                    o.LAddr = "127.0.0.1:0";
                                                    o.AllocEachRead = false;
                                                  }});
  ASSERT_FALSE(err);
  auto [cli, err2] = vorniknet::UdpConnection::New(
      io.get_executor(), {[&, port = srv->LocalAddr().port()](vorniknet::UdpConnectionOption& o) {
        o.LAddr = "127.0.0.1:0";
        o.RAddr = "127.0.0.1:" + std::to_string(port);
      }});
  const uint8_t a[] = {'a'}, b[] = {'b'};
  cli->Write(a);
  cli->Write(b);
  std::vector<const uint8_t*> ptrs;
  RunCo(io, srv->RunLoop([&](std::span<const uint8_t> d, const asio::ip::udp::endpoint&, const vornikerrors::Error&) {
    ptrs.push_back(d.data());
    if (ptrs.size() == 1) {
      const uint8_t r[] = {'r'};
      EXPECT_FALSE(srv->Write(r));  // to the sender of the last datagram
    }
    // True after the first datagram, false after the second, which ends the loop.
    return ptrs.size() < 2;
  }));
  ASSERT_EQ(ptrs.size(), 2u);
  // Equal addresses show that both reads used one buffer; a callback that keeps data beyond its
  // call must copy it.
  EXPECT_EQ(ptrs[0], ptrs[1]);
  auto reply = RunCo(io, cli->ReadWithTimeout(5000));
  ASSERT_FALSE(reply.err);
  EXPECT_EQ(reply.data, std::vector<uint8_t>{'r'});
}

// The data and the time limit can come due in one turn of the loop: the timer's handler then
// runs after the read has returned and its socket is gone, and must not touch the socket.
TEST(OpDeadline, LimitDueWithTheDataLeavesTheGoneSocketAlone) {
  using asio::ip::tcp;
  for (int i = 0; i < 20; ++i) {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Held by pointer so that the coroutine can destroy the socket while the loop is still
    // running.
    auto ours = std::make_unique<tcp::socket>(io);
    ours->connect(acc.local_endpoint());
    tcp::socket peer = acc.accept();
    bool timedOut = false;
    size_t got = 0;
    auto body = [&]() -> asio::awaitable<void> {
      vorniknet::OpDeadline limit(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      // Runs once the read waits: the byte arrives and the limit passes before the loop looks again.
      asio::post(io, [&] {
        asio::write(peer, asio::buffer("x", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
      char b[4];
      auto [ec, n] = co_await ours->async_read_some(
          asio::buffer(b), asio::bind_cancellation_slot(limit.Slot(), asio::as_tuple(asio::use_awaitable)));
      // A late limit alone is not a timeout: if the byte was read, ec is clear and the result
      // stays false.
      timedOut = limit.Finish() && ec;
      got = n;
      ours.reset();
    };
    auto f = asio::co_spawn(io, body(), asio::use_future);
    // Returns only when no work is left, so a pending timer handler runs here, after the socket
    // has been destroyed.
    io.run();
    f.get();
    // Mostly the byte; on a loaded machine the loop may see the limit first.
    EXPECT_TRUE(got == 1 || timedOut);
  }
}

TEST(OpDeadline, LimitCancelsAWaitingRead) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io);
  ours.connect(acc.local_endpoint());
  // The peer stays open and silent; closing it would end the read with end of file instead of a
  // cancellation.
  tcp::socket peer = acc.accept();
  auto body = [&]() -> asio::awaitable<bool> {
    vorniknet::OpDeadline limit(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    char b[4];
    auto [ec, n] = co_await ours.async_read_some(
        asio::buffer(b), asio::bind_cancellation_slot(limit.Slot(), asio::as_tuple(asio::use_awaitable)));
    co_return limit.Finish() && ec == asio::error::operation_aborted;
  };
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  EXPECT_TRUE(f.get());
}
