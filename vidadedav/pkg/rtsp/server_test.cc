// The RTSP server against peers that never authenticate: guessers, drippers and floods of
// connections from one address, over loopback (127.0.0.1 and 127.0.0.2 are two peers).
#include "vidadedav/pkg/rtsp/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace asio = boost::asio;

namespace {

constexpr const char* kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// Every DESCRIBE finds the stream, so an accepted request gets its 200 at once; the last
// player to PLAY is kept for the test to feed.
struct Observer final : rtsp::IServerObserver {
  std::string sdp = kSdp;
  std::mutex mu;
  std::shared_ptr<rtsp::SubSession> played;
  std::vector<std::shared_ptr<rtsp::SubSession>> plays;  // every PLAY, in order
  rtsp::Error OnNewRtspPubSession(const std::shared_ptr<rtsp::PubSession>&) override { return {}; }
  void OnDelRtspPubSession(const std::shared_ptr<rtsp::PubSession>&) override {}
  std::pair<bool, std::string> OnNewRtspSubSessionDescribe(const std::shared_ptr<rtsp::SubSession>&) override {
    return {true, sdp};
  }
  rtsp::Error OnNewRtspSubSessionPlay(const std::shared_ptr<rtsp::SubSession>& s) override {
    std::lock_guard lk(mu);
    played = s;
    plays.push_back(s);
    return {};
  }
  void OnDelRtspSubSession(const std::shared_ptr<rtsp::SubSession>&) override {
    std::lock_guard lk(mu);
    played.reset();
  }
  std::shared_ptr<rtsp::SubSession> Played() {
    std::lock_guard lk(mu);
    return played;
  }
  // Waits for the n-th PLAY (no time is asserted: a fault never gets there).
  std::shared_ptr<rtsp::SubSession> Play(size_t n) {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lk(mu);
        if (plays.size() > n) return plays[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }
};

// The server on a loop of its own thread; the test's peers are blocking sockets.
struct ServerFixture {
  Observer obs;  // outlives the loop's coroutines
  asio::io_context io;
  std::optional<rtsp::Server> server;
  std::thread loop;
  uint16_t port = 0;

  explicit ServerFixture(rtsp::ServerOption opt, std::string sdp = kSdp) {
    obs.sdp = std::move(sdp);
    server.emplace(io.get_executor(), "127.0.0.1:0", &obs, std::move(opt));
    EXPECT_FALSE(server->Listen());
    auto a = server->ListenAddr();
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    asio::co_spawn(io, server->RunLoop(), [](std::exception_ptr, rtsp::Error) {});
    loop = std::thread([this] { io.run(); });
  }
  // The test's peers are gone by now: once the listener closes, the sessions' clean-up ends
  // the loop's work and the loop returns by itself.
  ~ServerFixture() {
    server->Dispose();
    loop.join();
  }
};

// A peer from the given loopback address; reads give up after 20 s so that a fault fails the
// test instead of hanging it.
struct Peer {
  int fd = -1;
  Peer(uint16_t port, const char* from) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Peer() { ::close(fd); }
  bool Send(const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // One answer head, or what came before the server closed the connection.
  std::string ReadHead() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    return got;
  }
  std::string Ask(const std::string& req) { return Send(req) ? ReadHead() : std::string(); }
};

std::string Describe(int cseq, const std::string& auth) {
  std::string r = "DESCRIBE rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

std::string Options(int cseq) {
  return "OPTIONS rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

bool Ok(const std::string& head) { return head.starts_with("RTSP/1.0 200"); }

// One DESCRIBE with credentials on a new connection from `from`: Basic at once, Digest after
// the connection's own challenge.
std::string Login(uint16_t port, const char* from, int64_t method, const std::string& pass) {
  Peer p(port, from);
  if (method == 0) return p.Ask(Describe(1, "Basic " + jsonx::Base64Encode("admin:" + pass, false, true)));
  std::string challenge = p.Ask(Describe(1, ""));
  std::smatch m;
  if (!std::regex_search(challenge, m, std::regex("nonce=\"([0-9a-f]+)\""))) return challenge;
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  std::string ha1 = vornikmd5::Md5("admin:Brisal:" + pass), ha2 = vornikmd5::Md5("DESCRIBE:" + uri);
  std::string resp = vornikmd5::Md5(ha1 + ":" + m[1].str() + ":" + ha2);
  return p.Ask(Describe(2, "Digest username=\"admin\", realm=\"Brisal\", nonce=\"" + m[1].str() + "\", uri=\"" + uri +
                               "\", response=\"" + resp + "\""));
}

}  // namespace

// Guesses from one address end with that address refused, right answer included; another
// address still gets in with the right one.
TEST(RtspServer, RepeatedAuthFailuresRefuseOnlyThatAddress) {
  for (int64_t method : {0, 1}) {
    SCOPED_TRACE(method == 0 ? "Basic" : "Digest");
    rtsp::ServerOption opt;
    opt.Auth = {true, method, "admin", "secret"};
    ServerFixture f(opt);
    EXPECT_TRUE(Ok(Login(f.port, "127.0.0.1", method, "secret")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(f.port, "127.0.0.1", method, "guess" + std::to_string(i)), "");
    EXPECT_EQ(Login(f.port, "127.0.0.1", method, "secret"), "");
    EXPECT_TRUE(Ok(Login(f.port, "127.0.0.2", method, "secret")));
  }
}

// A request dripped a byte at a time, each byte well inside the limit, is cut off before it
// is whole.
TEST(RtspServer, DrippedRequestIsCutOff) {
  rtsp::ServerOption opt;
  opt.CommandTimeoutMs = 300;
  ServerFixture f(opt);
  Peer p(f.port, "127.0.0.1");
  bool closed = false;
  for (char c : Options(1)) {
    char b;
    if (!p.Send(std::string(1, c)) || ::recv(p.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Ok(p.ReadHead()));
}

// One address gets as many connections as the setting allows; others are not held back.
TEST(RtspServer, ConnectionsPerAddressAreBounded) {
  rtsp::ServerOption opt;
  opt.MaxConnsPerAddr = 2;
  ServerFixture f(opt);
  Peer a(f.port, "127.0.0.1"), b(f.port, "127.0.0.1");
  EXPECT_TRUE(Ok(a.Ask(Options(1))));
  EXPECT_TRUE(Ok(b.Ask(Options(1))));
  Peer c(f.port, "127.0.0.1");
  EXPECT_EQ(c.Ask(Options(1)), "");
  Peer d(f.port, "127.0.0.2");
  EXPECT_TRUE(Ok(d.Ask(Options(1))));
}

namespace {

std::string Req(const std::string& method, const std::string& uri, int cseq, const std::string& headers = "") {
  return method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return {};
  return m[1].str();
}

// The answer's body (an SDP) is read past, so the next head starts clean.
std::string AskWithBody(Peer& p, const std::string& req) {
  std::string head = p.Ask(req);
  std::string len = HeaderOf(head, "Content-Length");
  for (int n = len.empty() ? 0 : std::stoi(len); n > 0; --n) {
    char c;
    if (::recv(p.fd, &c, 1, 0) != 1) break;
  }
  return head;
}

bool ClosedByServer(Peer& p) {
  char c;
  return ::recv(p.fd, &c, 1, 0) == 0;
}

}  // namespace

// Every request of a player's life gets its answer, the last one (TEARDOWN) before the
// connection closes; a request the server cannot serve is told so rather than cut off.
TEST(RtspServer, EveryRequestIsAnswered) {
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  struct Step {
    std::string req;
    std::string status;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closes;  // the server closes the connection after the last answer
  } cases[] = {
      {"pause then teardown",
       {{Req("DESCRIBE", uri, 1), "200"},
        {Req("SETUP", uri + "/trackID=0", 2, tcp), "200"},
        {Req("PLAY", uri, 3), "200"},
        {Req("PAUSE", uri, 4), "200"},
        {Req("TEARDOWN", uri, 5), "200"}},
       true},
      {"teardown right after setup", {{Req("DESCRIBE", uri, 1), "200"}, {Req("SETUP", uri + "/trackID=0", 2, tcp), "200"}, {Req("TEARDOWN", uri, 3), "200"}}, true},
      {"setup without describe", {{Req("SETUP", uri + "/trackID=0", 1, tcp), "455"}}, true},
      {"play without describe", {{Req("PLAY", uri, 1), "455"}}, true},
      {"setup of no track", {{Req("DESCRIBE", uri, 1), "200"}, {Req("SETUP", uri + "/trackID=7", 2, tcp), "404"}}, true},
      {"bad transport",
       {{Req("DESCRIBE", uri, 1), "200"}, {Req("SETUP", uri + "/trackID=0", 2, "Transport: RTP/AVP;unicast\r\n"), "461"}},
       true},
      {"unknown method", {{Req("REDIRECT", uri, 1), "501"}, {Options(2), "200"}}, false},
  };
  ServerFixture f({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(f.port, "127.0.0.1");
    for (const auto& s : c.steps) {
      std::string head = AskWithBody(p, s.req);
      EXPECT_TRUE(head.starts_with("RTSP/1.0 " + s.status)) << s.req << "\n---\n" << head;
      EXPECT_EQ(HeaderOf(head, "CSeq"), HeaderOf(s.req, "CSeq")) << head;
    }
    if (c.closes) EXPECT_TRUE(ClosedByServer(p));
  }
}

// Each connection has its own session id, carried by every answer after SETUP; DESCRIBE tells
// the base that relative controls resolve against.
TEST(RtspServer, SessionIdPerConnectionAndContentBase) {
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
  ServerFixture f({});
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Peer p(f.port, "127.0.0.1");
    std::string d = AskWithBody(p, Req("DESCRIBE", uri + "?token=x", 1));
    EXPECT_EQ(HeaderOf(d, "Content-Base"), uri + "/") << d;
    std::string setup = p.Ask(Req("SETUP", uri + "/trackID=0", 2, tcp));
    std::string id = HeaderOf(setup, "Session");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << setup;
    std::string play = p.Ask(Req("PLAY", uri, 3, "Session: " + id + "\r\n"));
    EXPECT_EQ(HeaderOf(play, "Session"), id) << play;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

namespace {

// A UDP socket of the test's player on 127.0.0.1; reads give up after 20 s.
struct UdpPeer {
  int fd = -1;
  uint16_t port = 0;
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  void SendTo(uint16_t to, const std::string& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), static_cast<ssize_t>(b.size()));
  }
  std::vector<uint8_t> Recv() {
    std::vector<uint8_t> b(2048);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

// Bytes waiting in the receive queue of the local UDP port (IPv4 or IPv6; -1: no such socket).
long UdpRxQueue(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues;
      in >> sl >> local >> remote >> st >> queues;
      if (!local.ends_with(want)) continue;
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

std::pair<uint16_t, uint16_t> ServerPorts(const std::string& setup) {
  std::smatch m;
  if (!std::regex_search(setup, m, std::regex("server_port=([0-9]+)-([0-9]+)"))) return {0, 0};
  return {static_cast<uint16_t>(std::stoi(m[1])), static_cast<uint16_t>(std::stoi(m[2]))};
}

rtprtcp::RtpPacket Packet(uint8_t pt, uint16_t seq, bool mark, uint8_t fill, size_t size = 100) {
  rtprtcp::RtpHeader h;
  h.Version = 2;
  h.PacketType = pt;
  h.Seq = seq;
  h.Mark = mark ? 1 : 0;
  h.Ssrc = 0x1234;
  std::vector<uint8_t> payload(size, fill);
  return rtprtcp::MakeRtpPacket(payload, h);
}

// The next interleaved frame of a playing connection: (channel, packet); channel -1 when the
// connection ended first.
std::pair<int, std::vector<uint8_t>> ReadFrame(Peer& p) {
  uint8_t hdr[4];
  if (::recv(p.fd, hdr, 4, MSG_WAITALL) != 4 || hdr[0] != 0x24) return {-1, {}};
  std::vector<uint8_t> body((hdr[2] << 8) | hdr[3]);
  if (!body.empty() && ::recv(p.fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return {-1, {}};
  return {hdr[1], body};
}

}  // namespace

// A player over UDP gets each track's packets on that track's RTP port, unchanged, from the
// server ports its SETUP was told; what the player sends to those ports (its receiver reports)
// is read away instead of piling up in the kernel.
TEST(RtspServer, UdpPlayerGetsEachTrackOnItsPortAndItsReportsAreReadAway) {
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
      "config=1190\r\na=control:trackID=1\r\n";
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  ServerFixture f({}, sdp);
  Peer p(f.port, "127.0.0.1");
  UdpPeer vRtp, vRtcp, aRtp, aRtcp;
  ASSERT_TRUE(Ok(AskWithBody(p, Req("DESCRIBE", uri, 1))));
  auto setup = [&](int track, int cseq, UdpPeer& rtp, UdpPeer& rtcp) {
    std::string t = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" + std::to_string(rtcp.port) + "\r\n";
    std::string head = p.Ask(Req("SETUP", uri + "/trackID=" + std::to_string(track), cseq, t));
    EXPECT_TRUE(Ok(head)) << head;
    return ServerPorts(head);
  };
  auto vPorts = setup(0, 2, vRtp, vRtcp);
  auto aPorts = setup(1, 3, aRtp, aRtcp);
  ASSERT_NE(vPorts.first, 0);
  ASSERT_NE(aPorts.first, 0);
  ASSERT_TRUE(Ok(p.Ask(Req("PLAY", uri, 4))));
  std::shared_ptr<rtsp::SubSession> sub;
  for (int i = 0; i < 2000 && !(sub = f.obs.Played()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sub);

  // The player's reports reach our ports before any media leaves.
  for (int i = 0; i < 3; ++i) vRtcp.SendTo(vPorts.second, std::string(64, 'r'));
  aRtcp.SendTo(aPorts.second, std::string(64, 'r'));
  aRtp.SendTo(aPorts.first, std::string(32, 'x'));
  EXPECT_GT(UdpRxQueue(vPorts.second), 0);

  // A publisher's packets are not checked for their version: one whose first byte is the
  // interleaved magic (version 0, padding, 4 CSRCs) still leaves as it came.
  struct Case {
    uint8_t pt;
    UdpPeer* to;
    bool magicFirst = false;
  } cases[] = {{96, &vRtp}, {97, &aRtp}, {96, &vRtp}, {97, &aRtp}, {97, &aRtp, true}, {96, &vRtp, true}};
  uint16_t seq = 1;
  for (const auto& c : cases) {
    auto pkt = Packet(c.pt, seq++, true, static_cast<uint8_t>(seq));
    if (c.magicFirst) {
      auto h = pkt.Header;
      h.Version = 0, h.Padding = 1, h.CsrcCount = 4;
      pkt = rtprtcp::MakeRtpPacket(pkt.BodySpan(), h);
      ASSERT_EQ(pkt.Raw.span()[0], 0x24);
    }
    sub->WriteRtpPacket(pkt);
    auto got = c.to->Recv();
    EXPECT_EQ(got, std::vector<uint8_t>(pkt.Raw.begin(), pkt.Raw.end())) << "pt " << int(c.pt);
  }
  // Waits for the writer's read-away (no time is asserted: a fault never gets there).
  for (int i = 0; i < 4000; ++i) {
    if (UdpRxQueue(vPorts.second) == 0 && UdpRxQueue(aPorts.second) == 0 && UdpRxQueue(aPorts.first) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(UdpRxQueue(vPorts.second), 0);
  EXPECT_EQ(UdpRxQueue(aPorts.second), 0);
  EXPECT_EQ(UdpRxQueue(aPorts.first), 0);
  EXPECT_GT(sub->GetStat().WroteBytesSum, 0u);
  sub.reset();
  EXPECT_TRUE(Ok(p.Ask(Req("TEARDOWN", uri, 5))));
}

// A playing player's connection is read only when it sends: a request that arrives in two
// pieces, and two requests in one piece, are each answered, and interleaved frames keep coming.
TEST(RtspServer, PlayingPlayerRequestsInPiecesAndTogether) {
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  ServerFixture f({});
  Peer p(f.port, "127.0.0.1");
  ASSERT_TRUE(Ok(AskWithBody(p, Req("DESCRIBE", uri, 1))));
  ASSERT_TRUE(Ok(p.Ask(Req("SETUP", uri + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))));
  ASSERT_TRUE(Ok(p.Ask(Req("PLAY", uri, 3))));
  std::shared_ptr<rtsp::SubSession> sub;
  for (int i = 0; i < 2000 && !(sub = f.obs.Played()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sub);

  const std::string split = Options(4);
  ASSERT_TRUE(p.Send(split.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(p.Send(split.substr(10)));
  std::string head = p.ReadHead();
  EXPECT_TRUE(Ok(head)) << head;
  EXPECT_EQ(HeaderOf(head, "CSeq"), "4");

  ASSERT_TRUE(p.Send(Options(5) + Req("GET_PARAMETER", uri, 6)));
  for (const char* cseq : {"5", "6"}) {
    head = p.ReadHead();
    EXPECT_TRUE(Ok(head)) << head;
    EXPECT_EQ(HeaderOf(head, "CSeq"), cseq);
  }

  // A player's RTCP on its channel is taken too, and the media after it arrives whole.
  const uint8_t rr[] = {0x24, 0x01, 0x00, 0x04, 0x81, 0xc9, 0x00, 0x00};
  ASSERT_EQ(::send(p.fd, rr, sizeof rr, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof rr));
  auto pkt = Packet(96, 1, true, 7);
  sub->WriteRtpPacket(pkt);
  uint8_t hdr[4];
  ASSERT_EQ(::recv(p.fd, hdr, 4, MSG_WAITALL), 4);
  EXPECT_EQ(hdr[0], 0x24);
  EXPECT_EQ(hdr[1], 0);
  std::vector<uint8_t> body((hdr[2] << 8) | hdr[3]);
  ASSERT_EQ(::recv(p.fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(body, std::vector<uint8_t>(pkt.Raw.begin(), pkt.Raw.end()));
  sub.reset();

  EXPECT_TRUE(Ok(p.Ask(Req("TEARDOWN", uri, 7))));
  EXPECT_TRUE(ClosedByServer(p));
}

// Players of one stream are handed the same packets in turn, as the stream's fan-out does, and
// share a picture's frames: each still gets every packet, whole and in order, on its own
// channels (interleaved) or its own ports (UDP): pictures of one packet, of several, of more
// than a player holds back at once, with audio between pictures and inside one (as an RTSP
// input interleaves them), and a player that first gets older packets (the cached GOP) and then
// the live ones in the middle of a picture the others are sharing.
TEST(RtspServer, PlayersSharingPicturesEachGetEveryPacketInOrder) {
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";
  const std::string uri = "rtsp://127.0.0.1/live/cam";
  ServerFixture f({}, sdp);
  struct Player {
    std::unique_ptr<Peer> conn;
    int video = -1, audio = -1;  // interleaved channels; -1: UDP
    std::unique_ptr<UdpPeer> vRtp, vRtcp, aRtp, aRtcp;
    std::shared_ptr<rtsp::SubSession> sub;
    std::vector<std::vector<uint8_t>> want;  // per track: video 0, audio 1 (UDP) or all (TCP)
  };
  std::vector<Player> players(4);
  const int channels[][2] = {{0, 2}, {4, 6}, {-1, -1}, {0, 2}};
  for (size_t i = 0; i < players.size(); ++i) {
    auto& pl = players[i];
    pl.conn = std::make_unique<Peer>(f.port, "127.0.0.1");
    pl.video = channels[i][0], pl.audio = channels[i][1];
    ASSERT_TRUE(Ok(AskWithBody(*pl.conn, Req("DESCRIBE", uri, 1))));
    for (int track = 0; track < 2; ++track) {
      std::string t;
      if (pl.video < 0) {
        auto& rtp = track == 0 ? pl.vRtp : pl.aRtp;
        auto& rtcp = track == 0 ? pl.vRtcp : pl.aRtcp;
        rtp = std::make_unique<UdpPeer>(), rtcp = std::make_unique<UdpPeer>();
        t = "RTP/AVP;unicast;client_port=" + std::to_string(rtp->port) + "-" + std::to_string(rtcp->port);
      } else {
        const int ch = track == 0 ? pl.video : pl.audio;
        t = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1);
      }
      ASSERT_TRUE(Ok(pl.conn->Ask(Req("SETUP", uri + "/trackID=" + std::to_string(track), 2 + track,
                                      "Transport: " + t + "\r\n"))));
    }
    ASSERT_TRUE(Ok(pl.conn->Ask(Req("PLAY", uri, 4))));
    pl.sub = f.obs.Play(i);
    ASSERT_TRUE(pl.sub);
  }

  // (video packets of the picture, audio packets after them, audio packets after its first
  // video packet): a case of each kind.
  struct Picture {
    int video, audioAfter, audioInside;
  } pictures[] = {{1, 1, 0}, {3, 0, 0}, {40, 2, 0}, {2, 0, 1}, {5, 1, 0}, {1, 0, 0}, {33, 0, 1}};
  uint16_t vseq = 0, aseq = 0;
  std::vector<rtprtcp::RtpPacket> sent;
  size_t joined = players.size() - 1;  // the last player joins later
  auto feed = [&](const rtprtcp::RtpPacket& pkt) {
    for (size_t i = 0; i < joined; ++i) players[i].sub->WriteRtpPacket(pkt);
    sent.push_back(pkt);
  };
  auto audio = [&] {
    feed(Packet(8, aseq, false, static_cast<uint8_t>(aseq), 160));
    ++aseq;
  };
  for (size_t k = 0; k < std::size(pictures); ++k) {
    const auto& pic = pictures[k];
    for (int v = 0; v < pic.video; ++v) {
      if (k == 3 && v == 1) {
        // Joins in the middle of a picture: the packets so far first, then the live ones.
        for (const auto& old : sent) players.back().sub->WriteRtpPacket(old);
        joined = players.size();
      }
      feed(Packet(96, vseq++, v + 1 == pic.video, static_cast<uint8_t>(v), 1000 + static_cast<size_t>(v)));
      for (int a = 0; v == 0 && a < pic.audioInside; ++a) audio();
    }
    for (int a = 0; a < pic.audioAfter; ++a) audio();
  }

  auto bytes = [](const rtprtcp::RtpPacket& p) { return std::vector<uint8_t>(p.Raw.begin(), p.Raw.end()); };
  for (size_t i = 0; i < players.size(); ++i) {
    auto& pl = players[i];
    size_t n = 0;
    for (const auto& pkt : sent) {
      const bool video = pkt.Header.PacketType == 96;
      if (pl.video >= 0) {
        auto [ch, got] = ReadFrame(*pl.conn);
        ASSERT_EQ(ch, video ? pl.video : pl.audio) << "player " << i << " packet " << n;
        ASSERT_EQ(got, bytes(pkt)) << "player " << i << " packet " << n;
      } else {
        auto got = (video ? pl.vRtp : pl.aRtp)->Recv();
        ASSERT_EQ(got, bytes(pkt)) << "player " << i << " packet " << n;
      }
      ++n;
    }
  }
  for (auto& pl : players) {
    pl.sub.reset();
    EXPECT_TRUE(Ok(pl.conn->Ask(Req("TEARDOWN", uri, 9))));
  }
}
