// ICE over TCP through the gateway's shared listener, with a peer made of our own STUN, DTLS
// and SRTP pieces on a plain blocking socket: what passes a check plays, nothing else does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vidadedav/pkg/rtc/peer_connection.h"
#include "vidadedav/pkg/rtc/rtcp_fb.h"
#include "vidadedav/pkg/rtc/server.h"
#include "vidadedav/pkg/rtc/stun.h"

namespace rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounded polls: the machine may be loaded and sanitized.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Event loops as the server runs them: one thread each, so a connection's handlers never
// run at the same time.
class Loops {
 public:
  explicit Loops(size_t n) : io_(n) {
    for (auto& io : io_) {
      guards_.emplace_back(asio::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~Loops() {
    guards_.clear();
    for (auto& io : io_) io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor Ex() { return io_[next_++ % io_.size()].get_executor(); }

 private:
  std::vector<asio::io_context> io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

std::shared_ptr<const DtlsCertificate> ClientCert() {
  static auto c = DtlsCertificate::Generate();
  return c;
}

// Time limits that a loaded machine cannot reach: the tests end connections themselves.
PcTimeouts Generous() {
  PcTimeouts t;
  t.ice = t.dtls = t.consent = std::chrono::minutes(5);
  return t;
}

// One peer connection of the gateway and what it saw.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<const DtlsCertificate> cert = ClientCert();
  std::string remoteUfrag;
  std::atomic<int> state{static_cast<int>(PcState::kNew)};
  std::atomic<int> rtp{0};
  std::atomic<int> pli{0};

  Peer(std::shared_ptr<Server> server, asio::any_io_executor ex, std::string ufrag) : remoteUfrag(std::move(ufrag)) {
    SdpOffer offer;
    offer.iceUfrag = remoteUfrag;
    offer.icePwd = "peerpasswordpeerpassword";
    offer.fingerprintAlgo = "sha-256";
    offer.fingerprint = cert->Fingerprint();
    offer.setup = "actpass";
    pc = std::make_shared<PeerConnection>(std::move(server), ex, std::move(offer), Generous());
    pc->OnState([this](PcState s) { state = static_cast<int>(s); });
    pc->OnRtp([this](std::span<const uint8_t>) { rtp++; });
    pc->OnKeyFrameRequest([this] { pli++; });
    pc->Start();
  }
  bool Ended() const { return state >= static_cast<int>(PcState::kDisconnected); }
};

// The browser's side of one ICE-TCP connection (an active candidate).
class TcpPeer {
 public:
  explicit TcpPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpPeer() { Close(); }
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void SendRaw(std::span<const uint8_t> b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(std::span<const uint8_t> d) { SendRaw(TcpFramer::Frame(d)); }
  void Send(const Datagrams& ds) {
    for (const auto& d : ds) Send(d);
  }
  // The next frame; none when the server closed the connection (or after 30 s).
  std::optional<std::vector<uint8_t>> Read() {
    for (;;) {
      if (auto f = framer_.Next()) return std::vector<uint8_t>(f->begin(), f->end());
      auto room = framer_.Space();
      ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;  // timed out
      if (n <= 0 || !framer_.Commit(static_cast<size_t>(n))) {
        ended_ = true;
        return std::nullopt;
      }
    }
  }
  // The server ended the connection (seen within 30 s).
  bool ClosedByServer() {
    while (Read()) {
    }
    return ended_;
  }
  // Our binding request for pc, under pwd.
  std::optional<StunMessage> Check(const Peer& p, std::string_view pwd, std::vector<uint8_t>& reply) {
    StunTransactionId tid{};
    tid[0] = static_cast<uint8_t>(++tid_);
    StunWriter w(kStunBindingRequest, tid);
    w.AddString(kStunAttrUsername, p.pc->LocalIce().ufrag + ":" + p.remoteUfrag);
    w.AddU32(kStunAttrPriority, 1845501695);
    w.AddU64(kStunAttrIceControlling, 42);
    w.AddAttr(kStunAttrUseCandidate, {});
    Send(w.Finish(pwd));
    auto r = Read();
    if (!r) return std::nullopt;
    reply = std::move(*r);
    auto m = ParseStun(reply);
    if (!m) return std::nullopt;
    return *m;
  }
  // The DTLS handshake as the client, over this connection; the SRTP keys on success.
  bool Handshake(Peer& p, SrtpSession& srtp) {
    DtlsSession dtls(p.cert, DtlsCertificate::Shared()->Fingerprint(), false);
    Datagrams out;
    if (dtls.Start(out)) return false;
    Send(out);
    while (!dtls.Connected()) {
      auto f = Read();
      if (!f) return false;
      out.clear();
      if (dtls.Feed(*f, out)) return false;
      Send(out);
    }
    return !srtp.Init(dtls.Keys());
  }
  // A player's key-frame request, as SRTCP (RTP would need libsrtp's receive side, whose
  // cloned streams outlive srtp_dealloc in this libsrtp and trip the leak checker).
  void SendPli(SrtpSession& srtp) {
    auto pkt = BuildPli(7, 9);
    if (!srtp.ProtectRtcp(pkt)) Send(pkt);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  TcpFramer framer_;
  int tid_ = 0;
};

constexpr std::string_view kWrongPwd = "not the password of ours";

class IceTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::NewServer({"127.0.0.1"}, 0, 0, loops_.Ex(), std::chrono::minutes(5));
    ASSERT_TRUE(server_);
    ASSERT_NE(server_->TcpPort(), 0);
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  std::unique_ptr<Peer> NewPeer(std::string ufrag) {
    size_t before = server_->PeerCount();
    auto p = std::make_unique<Peer>(server_, loops_.Ex(), std::move(ufrag));
    // Start registers the ufrag on the connection's loop.
    EXPECT_TRUE(WaitFor([&] { return server_->PeerCount() > before; }));
    return p;
  }
  bool Passes(TcpPeer& c, const Peer& p) {
    std::vector<uint8_t> raw;
    auto r = c.Check(p, p.pc->LocalIce().pwd, raw);
    return r && r->type == kStunBindingSuccess && !r->CheckIntegrity(p.pc->LocalIce().pwd);
  }

  Loops loops_{3};
  std::shared_ptr<Server> server_;
};

TEST_F(IceTcp, AnswersOfferOnlyPassiveTcpCandidates) {
  auto c = server_->Candidates();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].tcp);
  EXPECT_EQ(c[0].ip, "127.0.0.1");
  EXPECT_EQ(c[0].port, server_->TcpPort());
  AnswerParams ap;
  ap.candidates = c;
  OfferMedia m;
  m.kind = "application";
  m.proto = "UDP/DTLS/SCTP";
  m.mid = "0";
  ap.media.push_back({&m});
  std::string sdp = WriteSdpAnswer(ap);
  EXPECT_NE(sdp.find(fmt::format("a=candidate:1 1 tcp 2130706431 127.0.0.1 {} typ host tcptype passive\r\n",
                                 server_->TcpPort())),
            std::string::npos)
      << sdp;
  EXPECT_EQ(sdp.find(" udp "), std::string::npos) << sdp;
  // A port that is taken: no gateway.
  EXPECT_FALSE(Server::NewServer({}, 0, server_->TcpPort(), loops_.Ex()));
}

TEST_F(IceTcp, PeerThatPassedItsCheckSpeaksDtlsAndMediaAndEndsWithItsConnection) {
  auto p = NewPeer("peerA");
  TcpPeer c(server_->TcpPort());
  ASSERT_TRUE(c.Connected());
  std::vector<uint8_t> raw;
  auto r = c.Check(*p, p->pc->LocalIce().pwd, raw);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->type, kStunBindingSuccess);
  EXPECT_FALSE(r->CheckIntegrity(p->pc->LocalIce().pwd));
  ASSERT_TRUE(WaitFor([&] { return p->state == static_cast<int>(PcState::kConnecting); }));
  SrtpSession srtp;
  ASSERT_TRUE(c.Handshake(*p, srtp));
  ASSERT_TRUE(WaitFor([&] { return p->state == static_cast<int>(PcState::kConnected); }));
  for (int i = 0; i < 5; i++) c.SendPli(srtp);
  ASSERT_TRUE(WaitFor([&] { return p->pli == 5; }));
  // The peer's TCP connection is its path: when it ends, so does the session.
  c.Close();
  ASSERT_TRUE(WaitFor([&] { return p->state == static_cast<int>(PcState::kDisconnected); }));
  ASSERT_TRUE(WaitFor([&] { return server_->TcpConnCount() == 0; }));
  // Nothing keeps an ended connection alive.
  std::weak_ptr<PeerConnection> w = p->pc;
  p.reset();
  EXPECT_TRUE(WaitFor([&] { return w.expired(); }));
}

// Streams of a peer that never passed a check on its connection: the server closes the
// connection and the peer connection sees none of it.
TEST_F(IceTcp, RefusesWhatDidNotPassACheckOnItsConnection) {
  const std::vector<uint8_t> rtp = [] {
    std::vector<uint8_t> b = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
    b.resize(100);
    return b;
  }();
  const std::vector<uint8_t> clientHello = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  struct Case {
    const char* name;
    bool wrongPwdFirst;        // a check under a wrong password (answered 401) comes first
    bool passOnOther;          // the peer passed its check on another connection
    std::vector<uint8_t> raw;  // then these bytes
    bool quick = false;        // to a listener that closes unchecked connections at once
  };
  const Case cases[] = {
      {"RTP before any check", false, false, TcpFramer::Frame(rtp)},
      {"DTLS before any check", false, false, TcpFramer::Frame(clientHello)},
      {"RTP after a check under a wrong password", true, false, TcpFramer::Frame(rtp)},
      {"RTP on a second connection of a peer that passed on the first", false, true, TcpFramer::Frame(rtp)},
      {"a length beyond the bound", false, false, {0x08, 0x01, 0x00, 0x00}},
      {"a 0xffff length after a check under a wrong password", true, false, {0xff, 0xff, 0x00}},
      {"nothing at all (the check time limit)", false, false, {}, true},
  };
  auto quick = Server::NewServer({"127.0.0.1"}, 0, 0, loops_.Ex(), 1ms);
  ASSERT_TRUE(quick);
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto p = NewPeer("peer" + std::to_string(n++));
    std::optional<TcpPeer> first;
    if (cs.passOnOther) {
      first.emplace(server_->TcpPort());
      ASSERT_TRUE(Passes(*first, *p));
    }
    TcpPeer c(cs.quick ? quick->TcpPort() : server_->TcpPort());
    ASSERT_TRUE(c.Connected());
    if (cs.wrongPwdFirst) {
      std::vector<uint8_t> reply;
      auto r = c.Check(*p, kWrongPwd, reply);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->type, kStunBindingError);
    }
    c.SendRaw(cs.raw);
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_EQ(p->rtp, 0);
    EXPECT_EQ(p->pli, 0);
    EXPECT_LT(p->state, static_cast<int>(PcState::kConnected));
    if (first) {
      // The connection that passed still carries checks.
      EXPECT_TRUE(Passes(*first, *p));
    }
    p->pc->Close();
    ASSERT_TRUE(WaitFor([&] { return p->Ended(); }));
  }
  ASSERT_TRUE(WaitFor([&] { return server_->TcpConnCount() == 0 && server_->PeerCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return quick->TcpConnCount() == 0; }));
  quick->Close();
}

// Many TCP peers at once, each leaving its own way; the gateway ends every session and
// keeps no connection or registration behind.
TEST_F(IceTcp, ChurnOfPeersThatConnectAndLeaveAtOnce) {
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; i++) peers.push_back(NewPeer("churn" + std::to_string(i)));
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](int i, const char* what) {
    std::lock_guard lk(mu);
    failures.push_back(fmt::format("peer {}: {}", i, what));
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kPeers; i++) {
    clients.emplace_back([&, i] {
      Peer& p = *peers[static_cast<size_t>(i)];
      TcpPeer c(server_->TcpPort());
      switch (i % 5) {
        case 0:  // passes its check, then leaves
          if (!Passes(c, p)) fail(i, "check");
          break;
        case 1: {  // plays, then leaves
          SrtpSession srtp;
          if (!Passes(c, p)) fail(i, "check");
          if (!c.Handshake(p, srtp)) fail(i, "handshake");
          c.SendPli(srtp);
          break;
        }
        case 2: {  // plays until the server ends the session
          SrtpSession srtp;
          if (!Passes(c, p)) fail(i, "check");
          if (!c.Handshake(p, srtp)) fail(i, "handshake");
          if (!WaitFor([&] { return p.state == static_cast<int>(PcState::kConnected); })) fail(i, "connected");
          p.pc->Close();
          c.ClosedByServer();
          break;
        }
        case 3:  // sends media unasked
          c.Send(std::vector<uint8_t>(64, 0x80));
          c.ClosedByServer();
          break;
        case 4: {  // a half frame, then gone
          const uint8_t half[] = {0x00, 0x40, 0x00, 0x01};
          c.SendRaw(half);
          break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "; "));
  // Those that passed and left, or were ended, end by themselves.
  for (int i = 0; i < kPeers; i++)
    if (i % 5 <= 2) EXPECT_TRUE(WaitFor([&] { return peers[static_cast<size_t>(i)]->Ended(); })) << i;
  for (auto& p : peers) p->pc->Close();
  for (auto& p : peers) EXPECT_TRUE(WaitFor([&] { return p->Ended(); }));
  EXPECT_TRUE(WaitFor([&] { return server_->TcpConnCount() == 0 && server_->PeerCount() == 0; }));
}

}  // namespace
}  // namespace rtc
