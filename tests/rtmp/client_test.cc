// RTMP pull and push sessions against real peers: ffmpeg listeners, our own RTMPS server
// with a self-signed certificate, and a small server that demands adobe authentication.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "tests/rtmp/test_relay.h"
#include "tests/rtmp/test_util.h"
#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/pull_session.h"
#include "vidadedav/pkg/rtmp/push_session.h"
#include "vidadedav/pkg/rtmp/server.h"

namespace rtmptest {
namespace {

using rtmp::Error;
using tcp = asio::ip::tcp;

template <class F>
auto RunIo(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

asio::awaitable<void> Sleep(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Pushes the messages, then closes; retries the start while the peer starts listening.
asio::awaitable<Error> PushAll(std::string url, std::vector<base::RtmpMsg> msgs, rtmp::TlsClientConfig tls = nullptr) {
  std::shared_ptr<rtmp::PushSession> s;
  Error err;
  for (int i = 0; i < 100; ++i) {
    s = std::make_shared<rtmp::PushSession>([tls](rtmp::PushSessionOption& o) { o.TlsConfig = tls; });
    if (!(err = co_await s->Push(url))) break;
    co_await Sleep(50);
  }
  if (err) co_return err;
  for (auto& m : msgs)
    if ((err = co_await s->WriteMsg(m))) co_return err;
  err = co_await s->Flush();
  s->Dispose();
  co_return err;
}

struct PullCounts {
  int video = 0, audio = 0, meta = 0;
  bool firstVideoIsSeq = false;
};

asio::awaitable<Error> PullAll(std::string url, PullCounts* c, rtmp::TlsClientConfig tls = nullptr) {
  std::shared_ptr<rtmp::PullSession> s;
  Error err;
  for (int i = 0; i < 100; ++i) {
    s = std::make_shared<rtmp::PullSession>([tls](rtmp::PullSessionOption& o) { o.TlsConfig = tls; });
    s->WithOnReadRtmpAvMsg([c](const base::RtmpMsg& m) {
      if (m.IsVideo()) {
        if (c->video == 0 && !c->firstVideoIsSeq) c->firstVideoIsSeq = m.IsAvcKeySeqHeader();
        c->video += m.Payload.size() > 1 && m.Payload[1] == 1;
      }
      c->audio += m.IsAudio();
      c->meta += m.Header.MsgTypeId == 18;
    });
    if (!(err = co_await s->Pull(url))) break;
    co_await Sleep(50);
  }
  if (err) co_return err;
  co_await s->WaitChan();
  co_return Error{};
}

TEST(RtmpClient, PushAndPullWithFfmpegListeners) {
  TempDir dir("rtmp_cli");
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} -f flv '{}'", TestSrc(2), dir / "src.flv").c_str()), 0);
  int port = FreePort();
  std::thread listener([&] {
    std::system(fmt::format("timeout 60 ffmpeg -nostdin -loglevel error -y -listen 1 -i rtmp://127.0.0.1:{}/live/in -c copy '{}'",
                            port, dir / "out.flv").c_str());
  });
  Error err = RunIo([&] { return PushAll(fmt::format("rtmp://127.0.0.1:{}/live/in", port), FlvToMsgs(dir / "src.flv")); });
  listener.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(CountVideoFrames(dir / "out.flv"), 50);

  port = FreePort();
  std::thread server([&] {
    std::system(fmt::format("timeout 60 ffmpeg -nostdin -loglevel error -re {} -f flv -listen 1 rtmp://127.0.0.1:{}/live/t",
                            TestSrc(2), port).c_str());
  });
  PullCounts c;
  err = RunIo([&] { return PullAll(fmt::format("rtmp://127.0.0.1:{}/live/t", port), &c); });
  server.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(c.firstVideoIsSeq);
  EXPECT_EQ(c.video, 50);
  EXPECT_GT(c.audio, 50);
  EXPECT_GE(c.meta, 1);
}

// Relays everything published to it; its players are our pull sessions.
struct OwnServer : rtmp::IServerObserver {
  asio::io_context io;
  TestRelay relay{io};
  rtmp::Server srv{io.get_executor(), "127.0.0.1:0", this};
  std::thread th;
  void OnDelRtmpPubSession(rtmp::ServerSession*) override {}
  void OnDelRtmpSubSession(rtmp::ServerSession*) override {}
  Error OnNewRtmpPubSession(rtmp::ServerSession* s) override { return relay.OnNewRtmpPubSession(s); }
  Error OnNewRtmpSubSession(rtmp::ServerSession* s) override { return relay.OnNewRtmpSubSession(s); }
  void OnRtmpConnect(rtmp::ServerSession* s, const rtmp::ObjectPairArray& o) override { relay.OnRtmpConnect(s, o); }
  void Start() {
    asio::co_spawn(io, srv.RunLoop(), asio::detached);
    th = std::thread([this] { io.run(); });
  }
  ~OwnServer() {
    srv.Dispose();
    io.stop();
    if (th.joinable()) th.join();
  }
};

TEST(RtmpClient, RtmpsVerifiesTheServer) {
  TempDir dir("rtmps_cli");
  ASSERT_TRUE(MakeCert(dir / "cert.pem", dir / "key.pem"));
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} -f flv '{}'", TestSrc(2, 25), dir / "src.flv").c_str()), 0);
  OwnServer own;
  ASSERT_FALSE(own.srv.ListenWithTLS(dir / "cert.pem", dir / "key.pem"));
  own.Start();
  auto port = own.srv.ListenAddr().substr(own.srv.ListenAddr().rfind(':') + 1);
  auto trusted = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  trusted->load_verify_file(dir / "cert.pem");
  trusted->set_verify_mode(asio::ssl::verify_peer);

  // Refused: a self-signed certificate under the system roots, and a name the certificate does not carry.
  struct Case {
    const char* name;
    std::string url;
    rtmp::TlsClientConfig tls;
  };
  for (auto& c : std::vector<Case>{{"system roots", fmt::format("rtmps://127.0.0.1:{}/live/x", port), nullptr},
                                   {"wrong name", fmt::format("rtmps://localhost:{}/live/x", port), trusted}}) {
    Error err = RunIo([&]() -> asio::awaitable<Error> {
      auto s = std::make_shared<rtmp::PushSession>([&](rtmp::PushSessionOption& o) { o.TlsConfig = c.tls; });
      co_return co_await s->Push(c.url);
    });
    EXPECT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find("tls handshake failed"), std::string::npos) << c.name << ": " << err.Text();
  }
  EXPECT_FALSE(own.relay.publishing);

  // Trusted: a push at real-time pace and a pull that joins while it runs.
  auto msgs = FlvToMsgs(dir / "src.flv");
  std::thread pusher([&] {
    Error err = RunIo([&]() -> asio::awaitable<Error> {
      auto s = std::make_shared<rtmp::PushSession>([&](rtmp::PushSessionOption& o) { o.TlsConfig = trusted; });
      if (auto err = co_await s->Push(fmt::format("rtmps://127.0.0.1:{}/live/t", port))) co_return err;
      for (auto& m : msgs) {
        if (auto err = co_await s->WriteMsg(m)) co_return err;
        if (auto err = co_await s->Flush()) co_return err;
        if (m.IsVideo()) co_await Sleep(40);
      }
      co_await Sleep(300);
      s->Dispose();
      co_return Error{};
    });
    EXPECT_FALSE(err) << err.Text();
  });
  for (int i = 0; i < 200 && own.relay.keyFrames < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PullCounts c;
  std::thread puller([&] {
    Error err = RunIo([&]() -> asio::awaitable<Error> {
      auto s = std::make_shared<rtmp::PullSession>([&](rtmp::PullSessionOption& o) {
        o.TlsConfig = trusted;
        o.ReadAvTimeoutMs = 1000;  // ends the pull once the push is gone
      });
      s->WithOnReadRtmpAvMsg([&c](const base::RtmpMsg& m) {
        if (m.IsVideo() && m.Payload.size() > 1 && m.Payload[1] == 1) ++c.video;
        if (m.IsVideo() && c.video == 0) c.firstVideoIsSeq = m.IsAvcKeySeqHeader();
      });
      if (auto err = co_await s->Pull(fmt::format("rtmps://127.0.0.1:{}/live/t", port))) co_return err;
      EXPECT_EQ(s->Url(), fmt::format("rtmps://127.0.0.1:{}/live/t", port));
      co_await s->WaitChan();
      co_return Error{};
    });
    EXPECT_FALSE(err) << err.Text();
  });
  pusher.join();
  puller.join();
  EXPECT_TRUE(own.relay.publishing);
  EXPECT_TRUE(c.firstVideoIsSeq);
  EXPECT_GT(c.video, 10);
}

TEST(RtmpClient, EveryStartHasATimeLimit) {
  // Accepts TCP and never answers: neither the RTMP handshake nor the TLS one completes.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> held;
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  int port = acc.local_endpoint().port();
  // Runs one operation on io while the acceptor keeps io busy.
  auto await = [&io](asio::awaitable<Error> op) {
    auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
    return fut.get();
  };
  for (const char* scheme : {"rtmp", "rtmps"}) {
    auto s = std::make_shared<rtmp::PushSession>([](rtmp::PushSessionOption& o) { o.PushTimeoutMs = 300; });
    Error err = await(s->Push(fmt::format("{}://127.0.0.1:{}/live/t", scheme, port)));
    EXPECT_TRUE(err.Is(rtmp::ErrDoDeadlineExceeded)) << scheme << ": " << err.Text();
    // Disposed by the failed start: writes are refused.
    EXPECT_TRUE(await(s->Write(connection::Block::Copy(std::string_view("x"))))) << scheme;
  }
  auto never = std::make_shared<rtmp::PushSession>();
  EXPECT_TRUE(await(never->Write(connection::Block::Copy(std::string_view("x")))).Is(base::ErrSessionNotStarted));
}

TEST(RtmpClient, AdobeAuthPieces) {
  rtmp::AuthInfo info{"old", "old", "old"};
  rtmp::parseAuthorityInfo("salt=S1&challenge=C1&=x&opaque=O1&other=1&challenge", info);
  EXPECT_EQ(info.salt, "S1");
  EXPECT_EQ(info.challenge, "C1");
  EXPECT_EQ(info.opaque, "O1");
  rtmp::AuthInfo keep{"c", "s", "o"};
  rtmp::parseAuthorityInfo("salt=S2", keep);
  EXPECT_EQ(keep.challenge, "c");
  EXPECT_EQ(keep.salt, "S2");
  // The response computed by an independent tool.
  std::string want = Sh("h=$(printf '%s' 'userS1secret' | openssl md5 -binary | base64); "
                        "printf '%s' \"${h}O1C1\" | openssl md5 -binary | base64 | tr -d '\\n'");
  EXPECT_EQ(rtmp::AdobeAuthResponse("user", "secret", info), want);
  EXPECT_EQ(rtmp::RedactAuthApp("live/t?authmod=adobe&user=u&challenge=C&response=R&opaque=O"),
            "live/t?authmod=adobe&user=***&challenge=***&response=***&opaque=***");
  EXPECT_EQ(rtmp::RedactAuthApp("live"), "live");
}

// Demands adobe authentication: the first connect gets "need auth", the second the
// challenge, the third must carry the right response before publish is accepted.
struct AuthServer {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::string> apps;
  std::string wantResponse;
  bool published = false;
  std::thread th;

  static std::vector<uint8_t> ErrorBody(const std::string& desc) {
    std::vector<uint8_t> b;
    rtmp::amf0::WriteString(b, "_error");
    rtmp::amf0::WriteNumber(b, 1);
    rtmp::amf0::WriteNull(b);
    rtmp::ObjectPairArray o;
    o.push_back({"level", std::string("error")});
    o.push_back({"code", std::string("NetConnection.Connect.Rejected")});
    o.push_back({"description", desc});
    rtmp::amf0::WriteObject(b, o);
    return b;
  }

  // One connection; returns when the peer or the server closes it.
  void Serve(tcp::socket& s) {
    rtmp::HandshakeServer hs;
    std::vector<uint8_t> c0c1(rtmp::kHandshakeC0C1Len), c2(rtmp::kHandshakeC2Len);
    boost::system::error_code ec;
    asio::read(s, asio::buffer(c0c1), ec);
    if (ec) return;
    hs.ReadC0C1(c0c1);
    asio::write(s, asio::buffer(hs.S0S1S2().data(), hs.S0S1S2().size()), ec);
    asio::read(s, asio::buffer(c2), ec);
    rtmp::ChunkComposer cc;
    rtmp::MessagePacker pk;
    // Replies are chunked at 4096 bytes, as announced.
    auto setChunkSize = pk.writeProtocolControlMessage(1, rtmp::LocalChunkSize);
    asio::write(s, asio::buffer(setChunkSize.data(), setChunkSize.size()), ec);
    bool close = false;
    std::vector<uint8_t> buf(4096);
    while (!ec && !close) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      std::vector<std::vector<uint8_t>> out;
      auto send = [&](std::span<const uint8_t> b) { out.emplace_back(b.begin(), b.end()); };
      cc.Feed(std::span<const uint8_t>(buf).first(n), [&](rtmp::Stream& st) -> Error {
        if (st.header.MsgTypeId != 20) return {};
        auto name = rtmp::amf0::ReadString(st.msg.Bytes());
        st.msg.Skip(name.n);
        auto tid = rtmp::amf0::ReadNumber(st.msg.Bytes());
        st.msg.Skip(tid.n);
        if (name.value == "connect") {
          auto obj = rtmp::amf0::ReadObject(st.msg.Bytes());
          std::string app = obj.value.FindString("app").first;
          apps.push_back(app);
          if (app.find("authmod=adobe") == std::string::npos) {
            send(pk.writeRaw(3, 20, 0, ErrorBody("[ AccessManager.Reject ] : [ code=403 need auth; authmod=adobe ] : ")));
            close = true;
          } else if (app.find("response=") == std::string::npos) {
            send(pk.writeRaw(3, 20, 0, ErrorBody("[ AccessManager.Reject ] : [ authmod=adobe ] : "
                                                 "?reason=needauth&user=user&salt=S1&challenge=C1&opaque=O1")));
            close = true;
          } else if (app.find("&response=" + wantResponse + "&") == std::string::npos) {
            send(pk.writeRaw(3, 20, 0, ErrorBody("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed")));
            close = true;
          } else {
            send(pk.writeConnectResult(tid.value, 0));
          }
        } else if (name.value == "createStream") {
          send(pk.writeCreateStreamResult(tid.value));
        } else if (name.value == "publish") {
          published = true;
          send(pk.writeOnStatusPublish(1));
        }
        return {};
      });
      for (auto& b : out) asio::write(s, asio::buffer(b), ec);
    }
  }
  void Start(int conns) {
    th = std::thread([this, conns] {
      for (int i = 0; i < conns; ++i) {
        tcp::socket s(io);
        acc.accept(s);
        Serve(s);
      }
    });
  }
};

TEST(RtmpClient, PushAnswersAdobeAuthentication) {
  AuthServer srv;
  srv.wantResponse = Sh("h=$(printf '%s' 'userS1secret' | openssl md5 -binary | base64); "
                        "printf '%s' \"${h}O1C1\" | openssl md5 -binary | base64 | tr -d '\\n'");
  srv.Start(3);
  int port = srv.acc.local_endpoint().port();
  std::string app, url;
  Error err = RunIo([&]() -> asio::awaitable<Error> {
    auto s = std::make_shared<rtmp::PushSession>([](rtmp::PushSessionOption& o) { o.PushTimeoutMs = 5000; });
    Error e = co_await s->Push(fmt::format("rtmp://user:secret@127.0.0.1:{}/live/t", port));
    app = s->AppName();
    url = s->Url();
    s->Dispose();
    co_return e;
  });
  srv.th.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(srv.published);
  ASSERT_EQ(srv.apps.size(), 3u);
  EXPECT_EQ(srv.apps[0], "live");
  EXPECT_EQ(srv.apps[1], "live/t?authmod=adobe&user=user");
  EXPECT_EQ(srv.apps[2], "live/t?authmod=adobe&user=user&challenge=C1&response=" + srv.wantResponse + "&opaque=O1");
  EXPECT_EQ(app, srv.apps[2]);
  EXPECT_EQ(url.find("secret"), std::string::npos) << url;
}

TEST(RtmpClient, WrongPasswordFailsTheStart) {
  AuthServer srv;
  srv.wantResponse = "never";
  // First stage, then a challenge and a refusal that is neither stage: the start fails.
  srv.Start(3);
  int port = srv.acc.local_endpoint().port();
  Error err = RunIo([&]() -> asio::awaitable<Error> {
    auto s = std::make_shared<rtmp::PushSession>([](rtmp::PushSessionOption& o) { o.PushTimeoutMs = 0; });
    co_return co_await s->Push(fmt::format("rtmp://user:bad@127.0.0.1:{}/live/t", port));
  });
  srv.th.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid errmessage"), std::string::npos) << err.Text();
  EXPECT_FALSE(srv.published);
}

}  // namespace
}  // namespace rtmptest
