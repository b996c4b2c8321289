// A small stand-in for the stream group in RTMP tests: one publisher's messages go through a
// GOP cache to every player, each message chunked once for all of them. A late player gets
// the metadata, the sequence headers and the cached GOPs first; a player waits for a key frame.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vidadedav/pkg/remux/gop_cache.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"
#include "vidadedav/pkg/rtmp/server_session.h"
#include "vidadedav/pkg/rtmp/server_tls.h"

namespace rtmptest {

namespace asio = boost::asio;

// Chunks each message a publisher's session reads and starts one write coroutine per player ready
// for it. Admitting the publisher hooks this object in as its message observer, and admitting a
// player first replays the cache to it, then adds it to the live list. The cache and that list
// have no lock, so the callbacks need a context run by one thread; the public atomics are for test
// threads looking in from outside. TestServer supplies such a thread and makes a session for each
// accepted socket.
class TestRelay : public rtmp::IServerSessionObserver, public rtmp::IPubSessionObserver {
 public:
  explicit TestRelay(asio::io_context& io) : io_(io), gop_("gop", "TESTRELAY", 1, 0) {}

  rtmp::Error OnNewRtmpPubSession(rtmp::ServerSession* s) override {
    // Nothing in this class clears the flag, so a second publisher is refused even after the first
    // has left.
    if (publishing) return rtmp::Error::New("already publishing");
    publishing = true;
    s->SetPubSessionObserver(this);
    return {};
  }
  rtmp::Error OnNewRtmpSubSession(rtmp::ServerSession* s) override {
    // The player joins the list after the replay, with no suspension in between, so on the one
    // thread no live message is lost or sent twice.
    Player p{s->shared_from_this(), true};
    if (gop_.MetaDataMsg) Send(p, *gop_.MetaDataMsg);
    if (gop_.VideoSeqHeaderMsg) Send(p, *gop_.VideoSeqHeaderMsg);
    if (gop_.AacSeqHeaderMsg) Send(p, *gop_.AacSeqHeaderMsg);
    for (int i = 0; i < gop_.GetGopCount(); ++i) {
      for (const auto& m : gop_.GetGopDataAt(i)) {
        if (p.waitKey && m.IsVideoKeyNalu()) p.waitKey = false;
        if (!p.waitKey) Send(p, m);
      }
    }
    players_.push_back(std::move(p));
    ++players;
    return {};
  }
  void OnRtmpConnect(rtmp::ServerSession*, const rtmp::ObjectPairArray&) override {}

  void OnReadRtmpAvMsg(const base::RtmpMsg& m) override {
    gop_.Feed(m);
    if (m.IsVideoKeyNalu()) ++keyFrames;
    remux::LazyRtmpChunkDivider d(m);
    // Type 18 is RTMP's AMF0 data message, which carries the metadata. Such messages and the
    // sequence headers pass even to a waiting player, since its decoder needs them before the key
    // frame.
    bool header = m.Header.MsgTypeId == 18 || m.IsVideoKeySeqHeader() || m.IsAacSeqHeader();
    for (auto& p : players_) {
      if (p.waitKey && m.IsVideoKeyNalu()) p.waitKey = false;
      if (p.waitKey && !header) continue;
      Write(p, d.GetEnsureWithoutSdf());
    }
  }

  std::atomic<bool> publishing{false};
  std::atomic<int> players{0};
  std::atomic<int> keyFrames{0};

 private:
  struct Player {
    std::shared_ptr<rtmp::ServerSession> s;
    bool waitKey;
  };
  void Send(Player& p, const base::RtmpMsg& m) {
    remux::LazyRtmpChunkDivider d(m);
    Write(p, d.GetEnsureWithoutSdf());
  }
  void Write(Player& p, const base::SharedBytes& b) {
    asio::co_spawn(io_, WriteTask(p.s, connection::Block::Of(b)), asio::detached);
  }
  // The parameters are taken by value: the coroutine frame then keeps the session and the bytes
  // alive until the write ends, even if the relay has moved on.
  static asio::awaitable<void> WriteTask(std::shared_ptr<rtmp::ServerSession> s, connection::Block b) {
    co_await s->Write(std::move(b));
  }

  asio::io_context& io_;
  remux::GopCacheMsg gop_;
  std::vector<Player> players_;
};

// Accepts RTMP connections on 127.0.0.1 and runs one server session per connection.
class TestServer {
 public:
  // With a TLS context the listener speaks RTMPS.
  TestServer(asio::io_context& ctx, rtmp::IServerSessionObserver* obs,
             std::shared_ptr<asio::ssl::context> tls = nullptr)
      : io(ctx), obs_(obs), tls_(std::move(tls)) {
    // The acceptor is already listening when the constructor body runs, so Port() is valid as soon
    // as the object exists.
    asio::co_spawn(io, Accept(this), asio::detached);
    th_ = std::thread([this] { io.run(); });
  }
  ~TestServer() {
    // The thread must be joined before the members go, because the accept coroutine uses them
    // through a bare pointer.
    io.stop();
    th_.join();
  }
  int Port() const { return acc_.local_endpoint().port(); }
  asio::io_context& io;

 private:
  static asio::awaitable<void> Run(std::shared_ptr<rtmp::ServerSession> s) { co_await s->RunLoop(); }
  static asio::awaitable<void> Accept(TestServer* self) {
    for (;;) {
      auto sock = co_await self->acc_.async_accept(asio::use_awaitable);
      std::shared_ptr<connection::Connection> conn;
      if (self->tls_) {
        auto [c, err] = co_await rtmp::AcceptTls(self->tls_, std::move(sock));
        // A failed handshake drops that peer alone. The handshake is awaited in this loop, so the
        // next peer waits for its end.
        if (err) continue;
        conn = c;
      } else {
        conn = connection::New(std::move(sock), {[](connection::Option& o) { o.ReadBufSize = 4096; }});
      }
      asio::co_spawn(self->io, Run(std::make_shared<rtmp::ServerSession>(self->obs_, conn)), asio::detached);
    }
  }
  rtmp::IServerSessionObserver* obs_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acc_{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread th_;
};

}  // namespace rtmptest
