#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/connection/lean_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <optional>
#include <thread>

#include "vidadedav/utils/vornikerrors/io.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using connection::Block;

namespace {

// A connected loopback pair: `ours` is wrapped by the test, `peer` is the far side.
struct Pair {
  asio::io_context io;
  tcp::socket ours{io}, peer{io};
  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acc.local_endpoint());
    peer = acc.accept();
  }
};

// Runs one coroutine to completion on the pair's context.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

asio::awaitable<void> Tick(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

Block Bytes(size_t n, uint8_t v = 'x') { return Block(std::make_shared<const std::vector<uint8_t>>(n, v)); }

}  // namespace

TEST(Connection, QueueFullWithStalledPeer) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) {
                             o.WriteChanSize = 2;
                             o.SocketWriteBufSize = 4096;
                           }});
  // The peer never reads: the first big block stalls the write task, two more fill the queue.
  auto big = Bytes(32 << 20);
  int full_at = RunCo(p.io, [&]() -> asio::awaitable<int> {
    for (int k = 1; k <= 6; ++k) {
      Block b = Bytes(10);
      if (k == 1) b = big;
      auto r = co_await c->Write(b);
      if (r.err) {
        EXPECT_TRUE(r.err == connection::ErrWriteChanFull);
        EXPECT_EQ(r.n, 0u);
        co_return k;
      }
      EXPECT_EQ(r.n, k == 1 ? big.size() : 10u);
      if (k == 1) co_await Tick(1);  // let the write task take the first block
    }
    co_return 0;
  }());
  EXPECT_EQ(full_at, 4);
  c->Close();
}

TEST(Connection, WriteAfterCloseAndDoneWithoutCause) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  c->Close();
  c->Close();  // second close changes nothing
  auto r = RunCo(p.io, c->Write(Block::Copy("abc")));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err == connection::ErrClosedAlready);
  EXPECT_TRUE(RunCo(p.io, c->Flush()) == connection::ErrClosedAlready);
  auto cause = RunCo(p.io, c->Done());
  EXPECT_FALSE(cause);
  EXPECT_EQ(connection::ErrClosedAlready.Text(), "vornik.connection: connection closed already");
}

TEST(Connection, ReadTimeoutClosesWithThatError) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.ReadTimeoutMs = 20; }});
  uint8_t buf[16];
  auto r = RunCo(p.io, c->Read(buf));
  EXPECT_TRUE(r.err == vornikerrors::ErrTimeout);
  EXPECT_TRUE(c->IsClosed());
  auto cause = c->TryDone();
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(*cause == r.err);
}

TEST(Connection, ReadsCountAndEndOfStream) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.ReadBufSize = 16; }});
  asio::write(p.peer, asio::buffer(std::string_view("GET / RTSP/1.0\r\nHost: a\nabcdefghijklmnopqrstuvwxyz\r\n12")));
  p.peer.shutdown(tcp::socket::shutdown_send);
  auto lines = RunCo(p.io, [&]() -> asio::awaitable<std::vector<std::pair<std::string, bool>>> {
    std::vector<std::pair<std::string, bool>> out;
    for (int k = 0; k < 5; ++k) {
      auto l = co_await c->ReadLine();
      if (l.err) break;
      out.emplace_back(std::string(l.line.begin(), l.line.end()), l.is_prefix);
    }
    co_return out;
  }());
  std::vector<std::pair<std::string, bool>> want = {
      {"GET / RTSP/1.0", false}, {"Host: a", false}, {"abcdefghijklmnop", true}, {"qrstuvwxyz", false}, {"12", false}};
  EXPECT_EQ(lines, want);
  uint8_t b[4];
  auto r = RunCo(p.io, c->ReadAtLeast(b, 2));
  EXPECT_TRUE(r.err == vornikerrors::ErrEOF);
  EXPECT_TRUE(c->IsClosed());
}

TEST(Connection, ReadAtLeastShortStream) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  asio::write(p.peer, asio::buffer(std::string_view("ab")));
  p.peer.shutdown(tcp::socket::shutdown_send);
  uint8_t b[8];
  auto r = RunCo(p.io, c->ReadAtLeast(b, 3));
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.err == vornikerrors::ErrUnexpectedEOF);
  EXPECT_EQ(c->GetStat().ReadBytesSum, 2u);
}

TEST(Connection, Misuse) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  EXPECT_THROW(RunCo(p.io, c->ReadLine()), connection::MisuseError);
  c->ModWriteChanSize(0);  // nothing
  c->ModWriteChanSize(4);
  EXPECT_THROW(c->ModWriteChanSize(4), connection::MisuseError);
  c->ModReadTimeoutMs(5);
  EXPECT_THROW(c->ModReadTimeoutMs(5), connection::MisuseError);
  c->Close();
}

TEST(Connection, QueuedWritevCountsWhenWritten) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.WriteChanSize = 8; }});
  auto r = RunCo(p.io, c->Writev({Bytes(3, 'a'), Bytes(4, 'b'), Bytes(5, 'c')}));
  EXPECT_EQ(r.n, 12u);
  EXPECT_FALSE(r.err);
  std::string got(12, 0);
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read(p.peer, asio::buffer(got), asio::use_awaitable);
  }());
  EXPECT_EQ(got, "aaabbbbccccc");
  EXPECT_EQ(c->GetStat().WroteBytesSum, 12u);
  EXPECT_FALSE(RunCo(p.io, c->Flush()));
  c->Close();
}

TEST(Connection, BufferedWritesGoOutInOneSystemWrite) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.WriteBufSize = 4096; }});
  uint64_t before = connection::WriteSyscallCount();
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    for (int k = 0; k < 10; ++k) co_await c->Write(Block::Copy("0123456789"));
    EXPECT_EQ(connection::WriteSyscallCount(), before);
    EXPECT_EQ(c->GetStat().WroteBytesSum, 100u);  // counted when taken into the buffer
    EXPECT_FALSE(co_await c->Flush());
  }());
  EXPECT_EQ(connection::WriteSyscallCount(), before + 1);
  std::string got(100, 0);
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got.substr(90), "0123456789");
}

TEST(Connection, PeerGoneIsReportedThroughDone) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  p.peer.close();
  uint8_t b[4];
  auto r = RunCo(p.io, c->Read(b));
  EXPECT_TRUE(r.err == vornikerrors::ErrEOF);
  auto cause = RunCo(p.io, c->Done());
  EXPECT_TRUE(cause == vornikerrors::ErrEOF);
}

TEST(Connection, NotTcp) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto c = connection::New(std::move(a));
  EXPECT_TRUE(c->SetReadBuffer(4096) == connection::ErrNotTcp);
  EXPECT_TRUE(c->SetWriteBuffer(4096) == connection::ErrNotTcp);
  c->Close();
}

// A writer waiting for room in a full queue is released by the close, not left waiting.
TEST(Connection, WaitingWriterReturnsClosedAlready) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) {
                             o.WriteChanSize = 1;
                             o.WriteChanFullBehavior = connection::WriteChanFullBehaviorBlock;
                             o.SocketWriteBufSize = 4096;
                           }});
  auto big = Bytes(32 << 20);
  auto result = RunCo(p.io, [&]() -> asio::awaitable<connection::ReadResult> {
    co_await c->Write(big);  // the write task stalls on this one
    co_await Tick(1);
    co_await c->Write(Bytes(10));  // fills the one slot
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    t.async_wait([&](auto) { c->Close(); });
    co_return co_await c->Write(Bytes(10));  // waits for room until the close
  }());
  EXPECT_TRUE(result.err == connection::ErrClosedAlready);
  EXPECT_EQ(result.n, 0u);
}

TEST(Connection, ModWriteBufSizeBuffersUntilFlush) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  c->ModWriteBufSize(4096);
  EXPECT_THROW(c->ModWriteBufSize(10), connection::MisuseError);
  EXPECT_FALSE(c->SetReadBuffer(65536));
  RunCo(p.io, [&]() -> asio::awaitable<void> {
    co_await c->Write(Block::Copy("abc"));
    EXPECT_FALSE(co_await c->Flush());
  }());
  std::string got(3, 0);
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, "abc");
}

// A player's writer on the loop writes at once, without the queue's hop; a write queued from
// another thread while that one waits for a full socket goes out after it, never inside it.
TEST(Connection, QueuedWriteWaitsForTheLoopsOwnWrite) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) {
                             o.WriteChanSize = 16;
                             o.SocketWriteBufSize = 4096;
                             o.WriteTimeoutMs = 30000;
                           }});
  auto loopGuard = asio::make_work_guard(p.io);
  std::thread loop([&] { connection::RunOwnLoop(p.io); });
  const size_t kBig = 4 << 20;
  // The peer does not read yet: the big write fills the socket and waits on the loop.
  auto big = asio::co_spawn(p.io, c->WritevNow({Bytes(kBig, 'A')}), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::io_context other;
  auto small = asio::co_spawn(other, c->Writev({Bytes(10, 'B')}), asio::use_future);
  other.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<uint8_t> got(kBig + 10);
  boost::system::error_code ec;
  asio::read(p.peer, asio::buffer(got), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(big.get().err);
  EXPECT_FALSE(small.get().err);
  // Whole blocks in some order: the one switch from one letter to the other.
  size_t switches = 0;
  for (size_t k = 1; k < got.size(); ++k) switches += got[k] != got[k - 1];
  EXPECT_EQ(switches, 1u);
  c->Close();
  loopGuard.reset();
  loop.join();
}

// Writing at once from the loop is only for a loop that one thread runs as its own: on a loop
// run by two threads (or run plainly) the write queue's task stays the one writer.
TEST(Connection, TryWriteOnlyOnALoopRunByOneThread) {
  struct Case {
    const char* name;
    int threads;
    bool own;
    bool writesAtOnce;
  } cases[] = {
      {"own loop", 1, true, true},
      {"plain run", 1, false, false},
      {"two threads, both as own", 2, true, false},
      {"two threads", 2, false, false},
  };
  for (const auto& tc : cases) {
    Pair p;
    auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.WriteChanSize = 16; }});
    auto guard = asio::make_work_guard(p.io);
    std::atomic<int> running{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < tc.threads; ++k)
      ts.emplace_back([&] {
        ++running;
        if (tc.own)
          connection::RunOwnLoop(p.io);
        else
          p.io.run();
      });
    while (running.load() < tc.threads) std::this_thread::yield();
    // Both runners are inside run() once each has taken a handler of its own.
    std::atomic<int> inside{0};
    std::promise<std::optional<connection::ReadResult>> tried;
    for (int k = 0; k < tc.threads; ++k)
      asio::post(p.io, [&] {
        ++inside;
        while (inside.load() < tc.threads) std::this_thread::yield();
      });
    while (inside.load() < tc.threads) std::this_thread::yield();
    asio::post(p.io, [&] {
      static const char kAbc[] = "abc";
      asio::const_buffer b(kAbc, 3);
      tried.set_value(c->TryWritevNow(std::span<const asio::const_buffer>(&b, 1)));
    });
    auto r = tried.get_future().get();
    EXPECT_EQ(r.has_value(), tc.writesAtOnce) << tc.name;
    if (r) EXPECT_EQ(r->n, 3u) << tc.name;
    c->Close();
    guard.reset();
    for (auto& t : ts) t.join();
  }
}

// A write on the loop that the socket took only part of holds the queue: a unit queued from
// the session meanwhile goes out after the rest, never inside the cut one.
TEST(Connection, QueuedWriteWaitsForAHeldRest) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) {
                             o.WriteChanSize = 16;
                             o.SocketWriteBufSize = 4096;
                           }});
  auto guard = asio::make_work_guard(p.io);
  std::thread loop([&] { connection::RunOwnLoop(p.io); });
  const size_t kBig = 4 << 20;
  auto big = Bytes(kBig, 'A');
  // On the loop: what the socket takes now, the rest held.
  std::promise<size_t> wrote;
  asio::post(p.io, [&] {
    asio::const_buffer b(big.data(), big.size());
    auto r = c->TryWritevNow(std::span<const asio::const_buffer>(&b, 1));
    size_t n = r && !r->err ? r->n : 0;
    if (n > 0 && n < kBig) c->HoldForRest();
    wrote.set_value(n);
  });
  const size_t n = wrote.get_future().get();
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, kBig);
  // The session's unit, queued from elsewhere; then the peer makes room for it.
  asio::io_context other;
  auto small = asio::co_spawn(other, c->Writev({Bytes(10, 'B')}), asio::use_future);
  other.run();
  EXPECT_FALSE(small.get().err);
  std::vector<uint8_t> got(n);
  asio::read(p.peer, asio::buffer(got));
  // Two turns of the loop: a queue task that was free to write would have written by now.
  for (int k = 0; k < 2; ++k) {
    std::promise<void> turned;
    asio::post(p.io, [&] { turned.set_value(); });
    turned.get_future().get();
  }
  auto rest = asio::co_spawn(p.io, c->WriteHeldRest({big.Tail(n)}), asio::use_future);
  std::vector<uint8_t> tail(kBig - n + 10);
  boost::system::error_code ec;
  asio::read(p.peer, asio::buffer(tail), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(rest.get().err);
  got.insert(got.end(), tail.begin(), tail.end());
  size_t switches = 0;
  for (size_t k = 1; k < got.size(); ++k) switches += got[k] != got[k - 1];
  EXPECT_EQ(switches, 1u);
  EXPECT_EQ(got.back(), 'B');
  c->Close();
  guard.reset();
  loop.join();
}

// After the last write (a WebSocket close frame) every writer's bytes are dropped as written,
// in each way a player's writer writes, queued or direct: the peer reads the last write and
// then the end of the stream, never a frame after it.
TEST(Connection, NothingFollowsTheLastWrite) {
  for (int64_t chan : {int64_t{0}, int64_t{16}}) {
    Pair p;
    auto c = connection::New(std::move(p.ours), {[chan](connection::Option& o) { o.WriteChanSize = chan; }});
    auto guard = asio::make_work_guard(p.io);
    std::thread loop([&] { connection::RunOwnLoop(p.io); });
    auto run = [&](asio::awaitable<connection::ReadResult> a) {
      return asio::co_spawn(p.io, std::move(a), asio::use_future).get();
    };
    EXPECT_FALSE(run(c->Writev({Bytes(2, 'a')})).err);
    EXPECT_FALSE(run(c->WritevLast({Bytes(2, 'z')})).err);
    auto w = run(c->Writev({Bytes(3, 'b')}));
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 3u);
    EXPECT_EQ(run(c->Write(Bytes(4, 'c'))).n, 4u);
    EXPECT_EQ(run(c->WritevNow({Bytes(5, 'd')})).n, 5u);
    std::promise<std::optional<connection::ReadResult>> tried;
    asio::post(p.io, [&] {
      static const char kE[] = "eeeeee";
      asio::const_buffer b(kE, 6);
      tried.set_value(c->TryWritevNow(std::span<const asio::const_buffer>(&b, 1)));
    });
    auto t = tried.get_future().get();
    if (t) EXPECT_EQ(t->n, 6u);
    asio::co_spawn(p.io, c->Flush(), asio::use_future).get();
    c->Close();
    std::string got;
    char buf[64];
    boost::system::error_code ec;
    while (size_t n = p.peer.read_some(asio::buffer(buf), ec)) got.append(buf, n);
    EXPECT_EQ(got, "aazz") << "queue " << chan;
    guard.reset();
    loop.join();
  }
}

// The lean channels keep Asio's channel semantics: bounded buffering in order, distinct error
// codes kept apart, a refused send when full, and buffering again after being drained.
TEST(LeanChannel, BuffersInOrderAndAgainAfterDraining) {
  asio::io_context ctx;
  using boost::system::error_code;
  connection::LeanChannel<void(error_code, int)> values(ctx.get_executor(), 2);
  connection::LeanChannel<void(error_code)> codes(ctx.get_executor(), 3);
  const error_code eof = asio::error::eof, aborted = asio::error::operation_aborted;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(values.try_send(error_code(), 1));
    EXPECT_TRUE(values.try_send(error_code(), 2));
    EXPECT_FALSE(values.try_send(error_code(), 3));
    EXPECT_TRUE(codes.try_send(eof));
    EXPECT_TRUE(codes.try_send(aborted));
    EXPECT_TRUE(codes.try_send(eof));
    EXPECT_FALSE(codes.try_send(error_code()));
    std::vector<int> got;
    std::vector<error_code> gotCodes;
    for (int i = 0; i < 2; ++i) values.try_receive([&](error_code, int v) { got.push_back(v); });
    for (int i = 0; i < 3; ++i) codes.try_receive([&](error_code e) { gotCodes.push_back(e); });
    EXPECT_FALSE(values.try_receive([](error_code, int) {}));
    EXPECT_EQ(got, (std::vector<int>{1, 2})) << round;
    EXPECT_EQ(gotCodes, (std::vector<error_code>{eof, aborted, eof})) << round;
  }
}

// Reads through a buffered reader, then without it: bytes it still holds are read first and
// none is lost or repeated, whether the drop comes with bytes left or once it is empty; a
// read that waits for the peer's end, with nothing buffered, sees it.
TEST(Connection, DropReadBufferKeepsUnreadBytes) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) { o.ReadBufSize = 64; }});
  asio::write(p.peer, asio::buffer(std::string("abcdef")));
  std::string got = RunCo(p.io, [&]() -> asio::awaitable<std::string> {
    std::string out;
    uint8_t b[3];
    auto r = co_await c->ReadAtLeast(b, 3);  // the reader takes all six, hands out three
    EXPECT_FALSE(r.err);
    out.append(reinterpret_cast<char*>(b), r.n);
    c->DropReadBuffer();  // three still held: kept
    r = co_await c->Read(b);
    EXPECT_FALSE(r.err);
    out.append(reinterpret_cast<char*>(b), r.n);
    c->DropReadBuffer();  // empty now: reads go to the socket
    asio::write(p.peer, asio::buffer(std::string("gh")));
    r = co_await c->Read(b);
    EXPECT_FALSE(r.err);
    out.append(reinterpret_cast<char*>(b), r.n);
    p.peer.shutdown(tcp::socket::shutdown_send);
    r = co_await c->Read(b);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    r = co_await c->Read(b);  // the end is seen again
    EXPECT_TRUE(r.err);
    co_return out;
  }());
  EXPECT_EQ(got, "abcdefgh");
  c->Close();
}

// The write queue's task is made by the first queued write and ends once the queue is empty:
// writes that come in bursts, each after the task has ended, and a burst that fills the socket
// while the peer does not read, all arrive in order.
TEST(Connection, QueueTaskStartsForEachBurstAndWhenTheSocketFills) {
  Pair p;
  auto c = connection::New(std::move(p.ours), {[](connection::Option& o) {
                             o.WriteChanSize = 1024;
                             o.SocketWriteBufSize = 4096;
                           }});
  struct Case {
    const char* name;
    int writes;
    size_t size;
  } cases[] = {{"one small", 1, 5}, {"a few", 3, 100}, {"fills the socket", 200, 16384}};
  uint8_t v = 0;
  for (const auto& cs : cases) {
    std::vector<uint8_t> want;
    RunCo(p.io, [&]() -> asio::awaitable<void> {
      for (int k = 0; k < cs.writes; ++k) {
        ++v;
        want.insert(want.end(), cs.size, v);
        auto r = co_await c->Write(Bytes(cs.size, v));
        EXPECT_FALSE(r.err) << cs.name;
      }
    }());
    // The peer reads only now, on another thread, while the loop drains the queue.
    std::vector<uint8_t> got(want.size());
    auto reader = std::async(std::launch::async, [&] { asio::read(p.peer, asio::buffer(got)); });
    while (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      p.io.restart();
      p.io.run_for(std::chrono::milliseconds(5));
    }
    reader.get();
    EXPECT_EQ(got, want) << cs.name;
    // Idle again: the task has ended (the next burst starts another).
    p.io.restart();
    p.io.poll();
  }
  EXPECT_EQ(c->GetStat().WroteBytesSum, 5u + 300u + 200u * 16384u);
  c->Close();
}

// The callback read of a player's hang-up: the bytes that came (up to the asked size), then
// the end of the stream as an error that closes the connection, as Read does.
TEST(Connection, ReadSomeThenGivesBytesThenTheEnd) {
  Pair p;
  auto c = connection::New(std::move(p.ours));
  asio::write(p.peer, asio::buffer(std::string("hello world")));
  // One callback read, run until it has answered.
  auto next = [&](size_t max) {
    std::optional<std::pair<std::string, vornikerrors::Error>> got;
    c->ReadSomeThen(max, [&](std::span<const uint8_t> b, vornikerrors::Error e) {
      got.emplace(std::string(b.begin(), b.end()), e);
    });
    p.io.restart();
    while (!got) p.io.run_one();
    return *got;
  };
  auto [first, err1] = next(5);
  EXPECT_EQ(first, "hello");
  EXPECT_FALSE(err1);
  EXPECT_FALSE(c->IsClosed());
  p.peer.close();
  // The rest of what was sent comes first, then the end.
  auto [rest, err2] = next(128);
  EXPECT_EQ(rest, " world");
  EXPECT_FALSE(err2);
  auto [none, err3] = next(128);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(err3 == vornikerrors::ErrEOF);
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->GetStat().ReadBytesSum, 11u);
}
