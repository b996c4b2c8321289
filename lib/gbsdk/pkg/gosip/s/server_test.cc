// Two endpoints on loopback (port 0) exchange requests over UDP and TCP; raw sockets play
// peers that retransmit, send garbage, stay idle or open too many connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/gbsdk/pkg/gosip/s/test_loop.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/pkg/logger/capture.h"

namespace sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::Loop;
using test::WaitFor;

struct Endpoint {
  std::shared_ptr<Server> srv;
  uint16_t port = 0;
  std::atomic<int> handled{0};
  Endpoint(asio::any_io_executor ex, ServerOptions o = {}) {
    if (std::getenv("SIP_TRACE")) o.trace = [](const std::string& t) { std::fprintf(stderr, "--\n%s", t.c_str()); };
    // UDP picks a free port; TCP on the same number may be taken by someone else: try again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      srv = Server::NewServer(ex, "127.0.0.1", o);
      auto u = srv->ListenUDPServer("127.0.0.1:0");
      if (!u) ADD_FAILURE() << u.error();
      if (!u) break;
      port = *u;
      if (srv->ListenTCPServer("127.0.0.1:" + std::to_string(port))) break;
      srv->Shutdown();
      srv.reset();
    }
    EXPECT_TRUE(srv);
    srv->RegistHandler("MESSAGE", [this](RequestPtr req, TransactionPtr tx) {
      ++handled;
      (void)tx->Respond(NewResponseFromRequest("", *req, 200, "OK", ""));
    });
  }
  ~Endpoint() {
    srv->Shutdown();
    WaitFor([&] { return srv->TCPConnections() == 0 && srv->LiveTransactions() == 0; });
  }
};

RequestPtr Keepalive(const std::string& transport, uint16_t port, const std::string& method = "MESSAGE") {
  auto b = NewHeaderBuilder();
  auto to = *ParseURI("sip:34020000002000000001@127.0.0.1:" + std::to_string(port));
  b.SetTo({std::nullopt, to, {}}).SetFrom({std::nullopt, *ParseURI("sip:34020000001320000001@3402000000"), {}});
  b.SetTransport(transport).AddVia2({}).SetContentType(std::string(ContentTypeMANSCDP)).SetMethod(method);
  auto req = Request::New("", method, to, "SIP/2.0", b.Build(),
                          "<?xml version=\"1.0\"?>\n<Notify><CmdType>Keepalive</CmdType></Notify>\n");
  req->SetDestination({"127.0.0.1", port});
  return req;
}

ResponsePtr Exchange(Server& from, RequestPtr req) {
  auto tx = from.Request(req);
  EXPECT_TRUE(tx) << tx.error();
  if (!tx) return nullptr;
  auto fut = asio::co_spawn(from.Executor(), (*tx)->GetResponse(), asio::use_future);
  return fut.get();
}

TEST(Server, RequestAndAnswerOverUdpAndTcp) {
  Loop loop;
  Endpoint a(loop.io.get_executor()), b(loop.io.get_executor());
  auto res = Exchange(*a.srv, Keepalive("UDP", b.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode(), 200);

  auto conn = a.srv->DialTCP({"127.0.0.1", b.port});
  ASSERT_TRUE(conn) << conn.error();
  auto req = Keepalive("TCP", b.port);
  req->SetConnection(*conn);
  res = Exchange(*a.srv, req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode(), 200);
  EXPECT_EQ(res->GetViaHop()->Transport, "TCP");
  EXPECT_EQ(b.handled.load(), 2);

  // A method without a handler is answered 405 with the request's headers.
  res = Exchange(*a.srv, Keepalive("UDP", b.port, "OPTIONS"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode(), 405);
  EXPECT_EQ(res->GetCSeq()->MethodName, "OPTIONS");
  (*conn)->Close();
}

TEST(Server, NoAnswerEndsInNullAfterIdle) {
  Loop loop;
  ServerOptions o;
  o.txIdle = 300ms;
  Endpoint a(loop.io.get_executor(), o);
  asio::ip::udp::socket silent(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto req = Keepalive("UDP", silent.local_endpoint().port());
  auto res = Exchange(*a.srv, req);
  EXPECT_EQ(res, nullptr);
  // The request was retransmitted while no answer came.
  WaitFor([&] { return silent.available() > 0; });
  std::array<char, 4096> buf;
  asio::ip::udp::endpoint from;
  size_t n = silent.receive_from(asio::buffer(buf), from);
  EXPECT_TRUE(std::string_view(buf.data(), n).starts_with("MESSAGE "));
  EXPECT_TRUE(WaitFor([&] { return a.srv->LiveTransactions() == 0; }));
}

std::string Recv(asio::ip::udp::socket& s) {
  std::array<char, 65536> buf;
  asio::ip::udp::endpoint from;
  WaitFor([&] { return s.available() > 0; });
  if (!s.available()) return {};
  size_t n = s.receive_from(asio::buffer(buf), from);
  return std::string(buf.data(), n);
}

TEST(Server, RetransmittedRequestIsAnsweredAgainNotHandledAgain) {
  Loop loop;
  Endpoint b(loop.io.get_executor());
  asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto text = Keepalive("UDP", b.port)->String();
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  peer.send_to(asio::buffer(text), to);
  auto first = Recv(peer);
  ASSERT_TRUE(first.starts_with("SIP/2.0 200 OK")) << first;
  peer.send_to(asio::buffer(text), to);
  auto second = Recv(peer);
  EXPECT_EQ(second, first);
  EXPECT_EQ(b.handled.load(), 1);
}

// Every message of a transaction moves its idle end on: it lives as long as the peer keeps it
// busy, and closes one idle time after the last message.
TEST(Server, ActivityKeepsATransactionUntilItIdles) {
  Loop loop;
  ServerOptions o;
  o.txIdle = 1s;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto text = Keepalive("UDP", b.port)->String();
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  for (auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
    peer.send_to(asio::buffer(text), to);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(b.handled.load(), 1);  // two and a half idle times: still the first transaction
  EXPECT_TRUE(WaitFor([&] { return b.srv->LiveTransactions() == 0; }));
  peer.send_to(asio::buffer(text), to);  // after it closed, the same request is a new one
  EXPECT_TRUE(WaitFor([&] { return b.handled.load() == 2; }));
}

TEST(Server, InvalidRequestsAreRefusedNotHandled) {
  Loop loop;
  Endpoint b(loop.io.get_executor());
  asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  auto good = Keepalive("UDP", b.port)->String();
  struct {
    std::string text;
    std::string answer;
  } cases[] = {
      {[&] {
         auto s = good;
         s.replace(s.find("Content-Length: "), 18, "Content-Length: 99");
         return s;
       }(),
       "SIP/2.0 400 "},
      {[&] {
         auto s = good;
         s.replace(s.find(" SIP/2.0\r\n"), 10, " SIP/3.0\r\n");
         return s;
       }(),
       "SIP/2.0 505 "},
  };
  for (auto& c : cases) {
    peer.send_to(asio::buffer(c.text), to);
    auto got = Recv(peer);
    EXPECT_TRUE(got.find(c.answer) != std::string::npos) << got;
  }
  // garbage is dropped silently, and the endpoint keeps serving
  peer.send_to(asio::buffer(std::string("\x01\x02garbage\r\n\r\n")), to);
  peer.send_to(asio::buffer(good), to);
  EXPECT_TRUE(Recv(peer).starts_with("SIP/2.0 200 OK"));
  EXPECT_EQ(b.handled.load(), 1);
}

// The request text again with another CSeq number (and branch): the next request of its call.
std::string NextInCall(std::string text, int n) {
  auto at = text.find("CSeq: ");
  text.replace(at, text.find(' ', at + 6) - at, "CSeq: " + std::to_string(100000 + n));
  at = text.find("branch=");
  text.insert(at + 7, "n" + std::to_string(n) + "-");
  return text;
}

// Peers' calls open transactions up to a bound per address and one in all; past them a new
// call is dropped, while a call that has its transaction goes on.
TEST(Server, TransactionsPerPeerAndInAll) {
  Loop loop;
  ServerOptions o;
  o.maxTransactionsPerPeer = 5;
  o.maxTransactions = 7;
  o.txIdle = 60s;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  asio::ip::udp::socket pa(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket pb(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const auto first = Keepalive("UDP", b.port)->String();
  pa.send_to(asio::buffer(first), to);
  for (int i = 0; i < 9; ++i) pa.send_to(asio::buffer(Keepalive("UDP", b.port)->String()), to);
  for (int i = 0; i < 10; ++i) pb.send_to(asio::buffer(Keepalive("UDP", b.port)->String()), to);
  // read in order after all of the above
  pa.send_to(asio::buffer(NextInCall(first, 1)), to);
  EXPECT_TRUE(WaitFor([&] { return b.handled.load() == 8; }));
  EXPECT_EQ(b.srv->LiveTransactions(), 7u);
  EXPECT_EQ(b.handled.load(), 8);
}

// Ever new CSeqs in one call neither grow its transaction nor keep it for ever: once it has
// lived its time the next request opens a new one, and a request seen before is handled anew.
TEST(Server, OneCallCannotGrowOrOutliveItsTransaction) {
  Loop loop;
  ServerOptions o;
  o.txIdle = 60s;
  o.txMaxLife = 500ms;
  // Shared with the handler: the loop's threads may still run one after the test's end.
  struct Seen {
    std::mutex mu;
    std::map<std::string, int> times;  // CSeq line -> times handled
    TransactionPtr firstTx;
  };
  auto st = std::make_shared<Seen>();
  Endpoint b(loop.io.get_executor(), o);
  b.srv->RegistHandler("MESSAGE", [st](RequestPtr req, TransactionPtr tx) {
    {
      std::lock_guard l(st->mu);
      if (!st->firstTx) st->firstTx = tx;
      ++st->times[std::to_string(req->GetCSeq()->SeqNo)];
    }
    (void)tx->Respond(NewResponseFromRequest("", *req, 200, "OK", ""));
  });
  auto times = [st](const std::string& cseq) {
    std::lock_guard l(st->mu);
    return st->times[cseq];
  };
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto first = Keepalive("UDP", b.port)->String();
  peer.send_to(asio::buffer(first), to);
  for (int i = 1; i <= 100; ++i) peer.send_to(asio::buffer(NextInCall(first, i)), to);
  ASSERT_TRUE(WaitFor([&] { return times("100100") == 1; }));
  {
    std::lock_guard l(st->mu);
    EXPECT_LE(st->firstTx->Remembered(), 3 * RecentMap<bool>::kMax);
  }
  // another call kept busy by a retransmission: in time its first request is handled anew
  const auto other = Keepalive("UDP", b.port)->String();
  const auto again = NextInCall(other, 1);
  const std::string otherSeq = std::to_string(ParseMessage(other).msg->GetCSeq()->SeqNo);
  peer.send_to(asio::buffer(other), to);
  EXPECT_TRUE(WaitFor([&] {
    peer.send_to(asio::buffer(again), to);
    peer.send_to(asio::buffer(other), to);
    return times(otherSeq) == 2;
  }));
  while (peer.available()) {
    std::array<char, 4096> buf;
    asio::ip::udp::endpoint from;
    peer.receive_from(asio::buffer(buf), from);
  }
}

bool Holds(slog::CaptureHandler& h, const std::string& text) {
  std::lock_guard l(h.mu);
  for (const auto& line : h.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

size_t LineCount(slog::CaptureHandler& h) {
  std::lock_guard l(h.mu);
  return h.lines.size();
}

// A server logs to the logger of its options, else to the process-wide one; never to both.
TEST(Server, EntriesGoToTheServersOwnLoggerOrTheDefault) {
  auto global = std::make_shared<slog::CaptureHandler>();
  struct Restore {
    slog::Logger saved = slog::Default();
    ~Restore() { slog::SetDefault(saved); }
  } restore;
  slog::SetDefault(slog::Logger(global));
  struct Case {
    const char* name;
    std::string method;
    bool shortBody;
    std::string answer, line;
  };
  const Case exchanges[] = {
      {"method without a handler", "OPTIONS", false, "SIP/2.0 405 ", "not found handler func,requestMethod method=OPTIONS"},
      {"body shorter than its length", "MESSAGE", true, "SIP/2.0 400 ", "sip message refused err="},
  };
  for (bool own : {true, false}) {
    for (const auto& c : exchanges) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", own logger" : ", default logger"));
      {
        std::lock_guard l(global->mu);
        global->lines.clear();
      }
      auto mine = std::make_shared<slog::CaptureHandler>();
      {
        ServerOptions o;
        if (own) o.logger = slog::Logger(mine);
        Loop loop;
        Endpoint b(loop.io.get_executor(), o);
        asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto text = Keepalive("UDP", b.port, c.method)->String();
        if (c.shortBody) text.replace(text.find("Content-Length: "), 18, "Content-Length: 99");
        peer.send_to(asio::buffer(text), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b.port));
        auto got = Recv(peer);
        EXPECT_TRUE(got.starts_with(c.answer)) << got;
        auto& want = own ? *mine : *global;
        EXPECT_TRUE(WaitFor([&] { return Holds(want, c.line); }));
      }
      // the server is gone: nothing of it reached the other logger, teardown included
      EXPECT_EQ(LineCount(own ? *global : *mine), 0u);
    }
  }
}

// The line about a request that nothing handles carries no credentials: the values of
// Authorization and Proxy-Authorization (any letter case) are left out, the rest is kept.
TEST(Server, UnhandledRequestIsLoggedWithoutCredentials) {
  auto mine = std::make_shared<slog::CaptureHandler>();
  ServerOptions o;
  o.logger = slog::Logger(mine);
  Loop loop;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::udp::socket peer(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto text = Keepalive("UDP", b.port, "OPTIONS")->String();
  text.insert(text.find("\r\n") + 2,
              "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", nonce=\"9f2b7c0d\", "
              "uri=\"sip:34020000002000000001@3402000000\", response=\"5ec7e75ea9c1d1e5a0b1\", algorithm=MD5\r\n"
              "proxy-authorization: Digest username=\"gw\", response=\"deadbeefcafe0042\"\r\n");
  peer.send_to(asio::buffer(text), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b.port));
  EXPECT_TRUE(Recv(peer).starts_with("SIP/2.0 405 "));
  ASSERT_TRUE(WaitFor([&] { return Holds(*mine, "not found handler func"); }));
  for (const char* kept : {"Authorization: <redacted>", "proxy-authorization: <redacted>", "CSeq: ", "<CmdType>Keepalive"})
    EXPECT_TRUE(Holds(*mine, kept)) << kept;
  for (const char* secret : {"5ec7e75ea9c1d1e5a0b1", "9f2b7c0d", "deadbeefcafe0042", "username="})
    EXPECT_FALSE(Holds(*mine, secret)) << secret;
}

TEST(Server, TcpLimitsAndFraming) {
  Loop loop;
  ServerOptions o;
  o.maxConnectionsPerPeer = 2;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  asio::ip::tcp::socket c1(loop.io), c2(loop.io), c3(loop.io);
  c1.connect(to);
  c2.connect(to);
  ASSERT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == 2; }));
  c3.connect(to);
  // the third one from the same peer is closed at once
  std::array<char, 16> buf;
  boost::system::error_code ec;
  c3.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  c1.close();
  c2.close();
  ASSERT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == 0; }));

  // Two messages in one segment, then one split across writes, with CR LF keep-alives.
  asio::ip::tcp::socket c4(loop.io);
  c4.connect(to);
  auto m = Keepalive("TCP", b.port)->String();
  auto m2 = Keepalive("TCP", b.port)->String();
  std::string both = "\r\n\r\n" + m + m2;
  asio::write(c4, asio::buffer(both));
  auto half = Keepalive("TCP", b.port)->String();
  asio::write(c4, asio::buffer(half.substr(0, 40)));
  asio::write(c4, asio::buffer(half.substr(40)));
  EXPECT_TRUE(WaitFor([&] { return b.handled.load() == 3; }));
  // a message over the size bound ends the connection instead of being buffered
  asio::write(c4, asio::buffer("MESSAGE sip:a@b SIP/2.0\r\n" + std::string(70000, 'x')), ec);
  ASSERT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == 0; }));
}

// A device that reconnects over TCP goes on with the same Call-ID on the new connection while
// the call's transaction is still live: its answers come on the new connection, both for a
// request sent again and for the next one of the call.
std::string ReadAnswer(asio::ip::tcp::socket& c) {
  timeval limit{5, 0};  // an answer sent elsewhere is a failure, not a hang
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  std::array<char, 2048> buf;
  boost::system::error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos && !ec) got.append(buf.data(), c.read_some(asio::buffer(buf), ec));
  return got;
}

TEST(Server, TcpReconnectInOneCallIsAnsweredOnTheNewConnection) {
  Loop loop;
  Endpoint b(loop.io.get_executor());
  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  const auto first = Keepalive("TCP", b.port)->String();
  auto next = first;
  const auto cseq = next.find("CSeq: ");
  ASSERT_NE(cseq, std::string::npos);
  next.replace(cseq, next.find(' ', cseq + 6) - cseq, "CSeq: 7");
  {
    asio::ip::tcp::socket old(loop.io);
    old.connect(to);
    asio::write(old, asio::buffer(first));
    ASSERT_TRUE(ReadAnswer(old).starts_with("SIP/2.0 200 OK"));
  }  // closed: the device reconnects
  for (const auto& [what, text] : {std::pair{"sent again", first}, std::pair{"next of the call", next}}) {
    asio::ip::tcp::socket c(loop.io);
    c.connect(to);
    asio::write(c, asio::buffer(text));
    EXPECT_TRUE(ReadAnswer(c).starts_with("SIP/2.0 200 OK")) << what;
  }
  EXPECT_EQ(b.handled.load(), 2);
}

// Cameras behind one NAT share its address: far more than a handful of connections from one
// address are served by default; the limit stays within the limit in all.
TEST(Server, ConnectionsPerPeerForCamerasBehindOneNat) {
  Loop loop;
  {
    Endpoint b(loop.io.get_executor());
    asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
    std::vector<asio::ip::tcp::socket> conns;
    for (int i = 0; i < 40; ++i) conns.emplace_back(loop.io).connect(to);
    EXPECT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == conns.size(); }));
    for (auto& c : conns) c.close();
  }
  const struct {
    size_t perPeer, all, want;
  } cases[] = {{0, 10000, kDefaultConnectionsPerPeer}, {3, 10000, 3}, {20000, 10000, 10000}, {512, 100, 100}};
  for (const auto& c : cases) {
    ServerOptions o;
    o.maxConnectionsPerPeer = c.perPeer;
    o.maxConnections = c.all;
    EXPECT_EQ(Server::NewServer(loop.io.get_executor(), "127.0.0.1", o)->Options().maxConnectionsPerPeer, c.want)
        << c.perPeer << " of " << c.all;
  }
}

TEST(Server, IdleTcpConnectionIsClosed) {
  Loop loop;
  ServerOptions o;
  o.tcpIdle = 200ms;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::tcp::socket c(loop.io);
  c.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port));
  std::array<char, 16> buf;
  boost::system::error_code ec;
  c.read_some(asio::buffer(buf), ec);  // returns when the server closes it
  EXPECT_TRUE(ec);
  EXPECT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == 0; }));
}

TEST(Server, BindFailureIsAnError) {
  Loop loop;
  Endpoint a(loop.io.get_executor());
  auto other = Server::NewServer(loop.io.get_executor(), "127.0.0.1");
  auto u = other->ListenUDPServer("127.0.0.1:" + std::to_string(a.port));
  EXPECT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("net.ListenUDP err[")) << u.error();
  auto t = other->ListenTCPServer("127.0.0.1:" + std::to_string(a.port));
  EXPECT_FALSE(t);
  EXPECT_FALSE(other->ListenUDPServer("nonsense"));
  // after ServerClose the port can be taken again
  a.srv->ServerClose();
  EXPECT_TRUE(WaitFor([&] { return other->ListenUDPServer("127.0.0.1:" + std::to_string(a.port)).has_value(); }));
  other->Shutdown();
}

TEST(Server, ManyPeersAtOnce) {
  Loop loop;
  Endpoint b(loop.io.get_executor());
  std::vector<std::unique_ptr<Endpoint>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Endpoint>(loop.io.get_executor()));
  std::vector<std::thread> ths;
  std::atomic<int> ok{0};
  for (auto& p : peers)
    ths.emplace_back([&, srv = p->srv] {
      for (int i = 0; i < 25; ++i) {
        auto res = Exchange(*srv, Keepalive("UDP", b.port));
        if (res && res->StatusCode() == 200) ++ok;
      }
    });
  for (auto& t : ths) t.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(b.handled.load(), 200);
}

// Many TCP peers at once: each connects, sends a keep-alive, reads its 200 and leaves, some
// leave without reading; the endpoint ends with no connection and every message handled.
TEST(Server, TcpChurn) {
  Loop loop;
  ServerOptions o;
  o.maxConnectionsPerPeer = 64;
  Endpoint b(loop.io.get_executor(), o);
  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), b.port);
  std::atomic<int> answered{0};
  std::vector<std::thread> ths;
  for (int t = 0; t < 8; ++t)
    ths.emplace_back([&, t] {
      asio::io_context cio;
      for (int i = 0; i < 20; ++i) {
        asio::ip::tcp::socket c(cio);
        boost::system::error_code ec;
        c.connect(to, ec);
        if (ec) continue;
        auto m = Keepalive("TCP", b.port)->String();
        asio::write(c, asio::buffer(m), ec);
        if ((i + t) % 4 == 0) continue;  // gone before the answer
        std::string got;
        std::array<char, 2048> buf;
        while (got.find("\r\n\r\n") == std::string::npos && !ec) got.append(buf.data(), c.read_some(asio::buffer(buf), ec));
        if (got.starts_with("SIP/2.0 200 OK")) ++answered;
      }
    });
  for (auto& t : ths) t.join();
  EXPECT_EQ(answered.load(), 120);
  EXPECT_TRUE(WaitFor([&] { return b.srv->TCPConnections() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return b.handled.load() >= 120; }));
}

}  // namespace
}  // namespace sip
