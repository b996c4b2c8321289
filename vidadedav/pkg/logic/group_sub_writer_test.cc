// The players' writers over real loopback sockets on four loops, while one feeder queues
// shared blocks as the group does: players join and leave, are kicked (their connection
// closed from another thread) and removed (the writer closed) at once; readers that keep up
// get every block in order, in plain bytes and in WebSocket frames, also through a tiny
// socket buffer (the writes come back short), also while their session writes its own small
// units through the connection's queue (as WebSocket pongs and RTMP replies go), which must
// arrive whole between blocks; readers that stop are dropped. The same on loops that are run
// by one thread each (the stream server's) and by two (the writers then write through the
// connection's queue). Under the sanitizers a player touched after it went shows as a report.
#include "vidadedav/pkg/logic/group_sub_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "vidadedav/pkg/base/httpsub/websocket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr uint32_t kMessages = 1500;
const std::string kHeader = "HDR!";

// An unmarked number, for the units the session writes itself.
constexpr uint32_t kControl = 0xFFFFFFFFu;

struct Loops {
  std::vector<std::unique_ptr<asio::io_context>> ctx;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  // One thread a loop runs it as the server's loops do; more run it plainly.
  explicit Loops(int n, int threadsEach = 1) {
    for (int k = 0; k < n; ++k) {
      ctx.push_back(std::make_unique<asio::io_context>(threadsEach));
      guards.emplace_back(ctx.back()->get_executor());
    }
    for (auto& c : ctx)
      for (int t = 0; t < threadsEach; ++t)
        threads.emplace_back([c = c.get(), threadsEach] {
          if (threadsEach == 1)
            connection::RunOwnLoop(*c);
          else
            c->run();
        });
  }
  ~Loops() { Stop(); }
  void Stop() {
    guards.clear();
    for (auto& c : ctx) c->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// One message: its number, its length, then bytes that follow from the number.
connection::Block Message(uint32_t seq, size_t len = 0) {
  if (len == 0) len = 8 + (seq * 7919u) % 1500;
  if (seq % 97 == 0 && seq != kControl) len = 70000;  // now and then a key frame's size (a long WebSocket header)
  auto v = std::make_shared<std::vector<uint8_t>>(len);
  std::memcpy(v->data(), &seq, 4);
  uint32_t l = static_cast<uint32_t>(len);
  std::memcpy(v->data() + 4, &l, 4);
  for (size_t k = 8; k < len; ++k) (*v)[k] = static_cast<uint8_t>(seq + k);
  return connection::Block(std::shared_ptr<const std::vector<uint8_t>>(std::move(v)));
}

enum Role { kReader, kTinyBuffer, kChatty, kStalled, kLeaver, kKicked, kRemoved, kJoiner };

// Readers that must get every block.
bool KeepsUp(Role r) { return r == kReader || r == kTinyBuffer || r == kChatty; }

struct Player {
  Role role = kReader;
  bool ws = false;
  std::shared_ptr<logic::SubWriter> w;
  std::shared_ptr<connection::Connection> conn;
  std::atomic<int> fails{0};
  // Read side, on the client loop.
  std::atomic<bool> done{false};
  std::atomic<bool> gotEnd{false};
  std::string error;
  std::atomic<uint32_t> received{0};
  std::atomic<uint32_t> controls{0};
};

// Reads exactly n bytes, or false at the end of the stream.
asio::awaitable<bool> ReadN(tcp::socket& s, std::vector<uint8_t>& buf, size_t n) {
  buf.resize(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_return !ec && got == n;
}

// Checks one message's bytes; answers its number or an error text.
std::string CheckMessage(const std::vector<uint8_t>& m, uint32_t& seq) {
  if (m.size() < 8) return "short message";
  uint32_t len;
  std::memcpy(&seq, m.data(), 4);
  std::memcpy(&len, m.data() + 4, 4);
  if (len != m.size()) return "length " + std::to_string(len) + " in a message of " + std::to_string(m.size());
  for (size_t k = 8; k < m.size(); ++k)
    if (m[k] != static_cast<uint8_t>(seq + k)) return "corrupt byte in message " + std::to_string(seq);
  return {};
}

asio::awaitable<void> Read(std::shared_ptr<Player> p, tcp::socket s) {
  std::vector<uint8_t> buf;
  auto fail = [&](std::string e) { p->error = std::move(e); };
  if (p->role == kStalled) {
    // Reads nothing until its writer has given up on it.
    asio::steady_timer t(s.get_executor());
    while (p->fails.load() == 0 && !p->conn->IsClosed() && !p->done.load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    p->done = true;
    co_return;
  }
  bool got = co_await ReadN(s, buf, kHeader.size());
  if (!got || std::string(buf.begin(), buf.end()) != kHeader) {
    if (KeepsUp(p->role)) fail("no header first");
    p->done = true;
    co_return;
  }
  std::optional<uint32_t> last;
  uint32_t leaveAfter = p->role == kLeaver ? 50 : UINT32_MAX;
  for (;;) {
    std::vector<uint8_t> m;
    if (p->ws) {
      if (bool ok = co_await ReadN(s, buf, 2); !ok) break;
      size_t hl = base::WsHeaderLen(buf[1]);
      std::vector<uint8_t> h = buf;
      if (hl > 2) {
        if (bool ok = co_await ReadN(s, buf, hl - 2); !ok) break;
        h.insert(h.end(), buf.begin(), buf.end());
      }
      auto head = base::ParseWsFrameHead(h);
      if ((head.b0 != 0x82 && head.b0 != 0x8A) || head.masked) {
        fail("not an unmasked binary frame or pong");
        break;
      }
      if (bool ok = co_await ReadN(s, m, head.payloadLen); !ok) break;
    } else {
      if (bool ok = co_await ReadN(s, buf, 8); !ok) break;
      uint32_t len;
      std::memcpy(&len, buf.data() + 4, 4);
      if (len < 8 || len > 100000) {
        fail("bad length");
        break;
      }
      m = buf;
      m.resize(len);
      if (len > 8) {
        std::vector<uint8_t> rest;
        if (bool ok = co_await ReadN(s, rest, len - 8); !ok) break;
        std::memcpy(m.data() + 8, rest.data(), rest.size());
      }
    }
    uint32_t seq;
    if (auto e = CheckMessage(m, seq); !e.empty()) {
      fail(e);
      break;
    }
    if (seq == kControl) {
      ++p->controls;
      continue;
    }
    if (last && seq != *last + 1) {
      fail("message " + std::to_string(seq) + " after " + std::to_string(*last));
      break;
    }
    if (!last && KeepsUp(p->role) && seq != 0) {
      fail("first message " + std::to_string(seq));
      break;
    }
    last = seq;
    ++p->received;
    if (seq + 1 == kMessages) {
      p->gotEnd = true;
      break;
    }
    if (p->received.load() >= leaveAfter) break;
  }
  p->done = true;
}

template <class F>
bool WaitUntil(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The session's own small units, through the connection's queue now and then while it plays.
asio::awaitable<void> Chat(std::shared_ptr<connection::Connection> conn, bool ws, std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop->load() && !conn->IsClosed()) {
    std::vector<connection::Block> unit;
    auto m = Message(kControl, 20);
    if (ws)
      unit.emplace_back(std::make_shared<const std::vector<uint8_t>>(
          base::MakeWsFrameHeader(true, false, false, false, 0xA, m.size(), false, 0)));
    unit.push_back(m);
    co_await conn->Writev(std::move(unit));
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

class SubWriterChurn : public ::testing::TestWithParam<int> {};

TEST_P(SubWriterChurn, PlayerChurnOverLoopsWithSlowReaders) {
  Loops server(4, GetParam()), client(2);
  auto stopChat = std::make_shared<std::atomic<bool>>(false);
  tcp::acceptor acc(*server.ctx[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::mutex mu;
  std::vector<std::shared_ptr<Player>> players;
  std::atomic<uint64_t> made{0};

  // One player: its client socket on a client loop, its accepted side wrapped on a server loop
  // the way player connections are (a bounded write queue and a write deadline).
  auto add = [&](Role role, bool ws) {
    auto p = std::make_shared<Player>();
    p->role = role;
    p->ws = ws;
    uint64_t n = made++;
    auto& cctx = *client.ctx[n % client.ctx.size()];
    auto& sctx = *server.ctx[n % server.ctx.size()];
    tcp::socket cs(cctx);
    cs.open(tcp::v4());
    const bool tiny = role == kTinyBuffer || role == kChatty || role == kStalled;
    if (tiny) cs.set_option(asio::socket_base::receive_buffer_size(4096));
    cs.connect(acc.local_endpoint());
    tcp::socket ss(sctx);
    acc.accept(ss);
    p->conn = connection::New(std::move(ss), {[&](connection::Option& o) {
                                o.WriteChanSize = 8192;
                                // Readers on a loaded machine may pause for long: only the one that
                                // never reads has a deadline (it goes by that or by the bound).
                                if (role == kStalled) o.WriteTimeoutMs = 2000;
                                if (tiny) o.SocketWriteBufSize = 4096;
                              }});
    auto conn = p->conn;
    logic::SubWriterLimits limits;
    if (role == kStalled) limits.MaxBytes = 256 << 10;
    // The header goes through the connection's queue, ahead of the bytes written directly.
    // A chatty session starts its own units once it has answered.
    const bool chatty = role == kChatty;
    auto drain = [conn, chatty, ws, stopChat](std::vector<logic::SubItem> items) -> asio::awaitable<bool> {
      for (auto& it : items) {
        if (it.kind != logic::SubItem::kHttpHeader) co_return false;
        connection::Block h = connection::Block::Copy(kHeader);  // named: g++ 12 and temporaries across co_await
        auto r = co_await conn->Write(std::move(h));
        if (r.err) co_return false;
        if (chatty) asio::co_spawn(conn->GetExecutor(), Chat(conn, ws, stopChat), asio::detached);
      }
      co_return true;
    };
    std::weak_ptr<Player> wp = p;
    p->w = logic::SubWriter::Start(
        conn->GetExecutor(), drain,
        [wp] {
          if (auto q = wp.lock()) {
            ++q->fails;
            q->conn->Close();
          }
        },
        limits, logic::SubWriterDirect{conn, ws});
    p->w->Push(logic::SubItem{logic::SubItem::kHttpHeader, {}, {}});
    asio::co_spawn(cctx, Read(p, std::move(cs)), asio::detached);
    std::lock_guard lk(mu);
    players.push_back(p);
    return p;
  };

  const Role fixed[] = {kReader, kReader, kReader, kReader, kTinyBuffer, kChatty, kStalled, kLeaver, kKicked, kRemoved};
  for (int k = 0; k < 4; ++k)
    for (Role r : fixed) add(r, k % 2 == 1);

  std::atomic<bool> feeding{true};
  // Joiners arrive and go while the stream runs; the kicker and the remover end players.
  std::thread joiner([&] {
    for (int k = 0; feeding.load() && k < 60; ++k) {
      add(k % 3 == 0 ? kLeaver : kJoiner, k % 2 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread ender([&] {
    std::mt19937 rng(7);
    while (feeding.load()) {
      std::vector<std::shared_ptr<Player>> snap;
      {
        std::lock_guard lk(mu);
        snap = players;
      }
      for (auto& p : snap) {
        if (p->role == kKicked && rng() % 4 == 0) p->conn->Close();
        if (p->role == kRemoved && rng() % 4 == 0) p->w->Close();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  // The feeder: every block once for all players, now and then a gathered list (the merged
  // writes of RTMP players).
  for (uint32_t seq = 0; seq < kMessages;) {
    std::vector<connection::Block> list;
    size_t n = seq % 10 == 0 ? 3 : 1;
    for (size_t k = 0; k < n && seq < kMessages; ++k) list.push_back(Message(seq++));
    std::vector<std::shared_ptr<Player>> snap;
    {
      std::lock_guard lk(mu);
      snap = players;
    }
    for (auto& p : snap) {
      if (list.size() == 1)
        p->w->PushBytes(list[0]);
      else
        p->w->PushList(list);
    }
    if (seq % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  feeding = false;
  joiner.join();
  ender.join();

  std::vector<std::shared_ptr<Player>> all;
  {
    std::lock_guard lk(mu);
    all = players;
  }
  for (auto& p : all) {
    if (KeepsUp(p->role) || p->role == kStalled) {
      EXPECT_TRUE(WaitUntil([&] { return p->done.load(); })) << "role " << p->role;
    }
  }
  stopChat->store(true);
  // Every player goes; then the loops stop, and what the readers saw is read.
  for (auto& p : all) {
    p->w->Close();
    p->conn->Close();
  }
  server.Stop();
  client.Stop();
  for (auto& p : all) {
    EXPECT_EQ(p->error, "") << "role " << p->role << " ws " << p->ws;
    EXPECT_LE(p->fails.load(), 1) << "a writer fails once";
    if (KeepsUp(p->role)) {
      EXPECT_TRUE(p->gotEnd.load()) << "role " << p->role << " ws " << p->ws << " got " << p->received.load();
      EXPECT_EQ(p->received.load(), kMessages);
      EXPECT_EQ(p->fails.load(), 0);
    }
    // Dropped by the bound (the writer fails) or by the write deadline (the connection's queue
    // had its bytes: the writer learns it at its next write, which may never come).
    if (p->role == kStalled) EXPECT_TRUE(p->fails.load() == 1 || p->conn->IsClosed()) << "a reader that stopped is dropped";
  }
  for (auto& p : all)
    if (p->role == kChatty) EXPECT_GT(p->controls.load(), 0u) << "the session's own units came through";
}

// Threads per server loop.
INSTANTIATE_TEST_SUITE_P(SubWriter, SubWriterChurn, ::testing::Values(1, 2), [](const auto& info) {
  return info.param == 1 ? std::string("OwnLoops") : std::string("LoopsOfTwoThreads");
});
