// The built-in GB28181 server's wire forms: PTZ commands, SSRC, the SDP offer, the XML
// layout and which channels can be invited; where the SIP library's lines are logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>

#include "lib/gbsdk/pkg/gosip/s/test_loop.h"
#include "lib/gbsdk/pkg/gosip/s/test_peer.h"
#include "vidadedav/pkg/gb28181/sip/gb_server.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace gbsip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(GbPack, CommandsByteForByte) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  Ptz up;
  up.Up = true;
  up.Speed = 25;  // API speed 1
  Ptz fast;
  fast.Left = true;
  fast.Speed = 200;  // API speed 8: pan and tilt 0xC8, zoom nibble 0x80
  Fi focus;
  focus.FocusNear = true;
  focus.Speed = 50;
  const Case cases[] = {
      {"stop", Ptz{}.Pack(), "a50f0000000000b4"},
      {"up at speed 1", up.Pack(), "a50f00081919907e"},
      {"left at speed 8", fast.Pack(), "a50f0002c8c880c6"},
      {"preset goto 3", Preset{0x82, 3}.Pack(), "a50f008200030039"},
      {"focus near at speed 2", focus.Pack(), "a50f00423232005a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(GbInvite, SsrcCounterAndOffer) {
  InviteOptions o;
  o.CreateSSRC("123456", 999);
  EXPECT_EQ(o.ssrc, "0123456999");
  EXPECT_EQ(o.SSRC, 123456999u);
  o.CreateSSRC("123456", 1);
  EXPECT_EQ(o.ssrc, "0123456001");
  o.MediaPort = 30002;

  const std::string udp = BuildOffer("34020000001320000001", "127.0.0.1", o, "udp");
  EXPECT_EQ(udp,
            "v=0\r\no=34020000001320000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video 30002 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0123456001\r\n");
  const std::string tcp = BuildOffer("34020000001320000001", "127.0.0.1", o, "tcp");
  EXPECT_NE(tcp.find("m=video 30002 TCP/RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_TRUE(tcp.ends_with("y=0123456001\r\na=setup:passive\r\na=connection:new\r\n")) << tcp;
}

TEST(GbInvite, WhichChannelsCanBeInvited) {
  struct Case {
    std::string id, status;
    int64_t parental;
    bool want;
  };
  const Case cases[] = {
      {"34020000001320000001", "ON", 0, true},    // camera type 132
      {"34020000001310000001", "", 0, true},      // type 131
      {"34020000001110000001", "ON", 0, false},   // type 111: a recorder
      {"34020000001320000001", "OFF", 0, false},  // switched off
      {"34020000001320000001", "ON", 1, false},   // a parent node
      {"3402000000132000001", "ON", 0, false},    // 19 characters
  };
  for (const auto& c : cases) {
    ChannelInfo ch;
    ch.ChannelId = c.id;
    ch.Status = c.status;
    ch.Parental = c.parental;
    EXPECT_EQ(CanInvite(ch), c.want) << c.id << " " << c.status << " " << c.parental;
  }
}

TEST(GbXml, QueryLayout) {
  EXPECT_EQ(XmlEncode("Query", {{"CmdType", "Catalog"}, {"SN", "7"}, {"DeviceID", "34020000001320000001"}}),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n <CmdType>Catalog</CmdType>\n <SN>7</SN>\n"
            " <DeviceID>34020000001320000001</DeviceID>\n</Query>\n");
}

TEST(GbRand, DigitsOnly) {
  auto s = randStringBySoure("0123456789", 32);
  ASSERT_EQ(s.size(), 32u);
  for (char c : s) EXPECT_TRUE(c >= '0' && c <= '9');
}

using sip::test::Loop;
using sip::test::WaitFor;

// The stream server log's lines, caught by its output hook.
class ServerLog {
 public:
  ServerLog() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> b) {
        std::lock_guard lk(mu_);
        text_.append(b.begin(), b.end());
      };
    }});
  }
  ~ServerLog() { vorniklog::DefaultLogger().Init(); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Standard error goes to an unlinked temporary file while this lives.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/gb_stderr_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

struct NoPlay final : IPlayObserver {
  base::ApiCtrlStartRtpPubResp StartRtpPub(const base::ApiCtrlStartRtpPubReq&) override { return {}; }
  bool StopRtpPub(const std::string&, const std::string&) override { return false; }
};

// A started server on a free loopback port (TCP on the same number may be taken: try again).
std::shared_ptr<GB28181Server> StartOnFreePort(IPlayObserver* observer, Config conf, asio::any_io_executor ex) {
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    conf.ListenAddr = "127.0.0.1";
    conf.SipIP = "127.0.0.1";
    conf.SipPort = probe.local_endpoint().port();
    probe.close();
    auto srv = GB28181Server::NewGB28181Server(observer, conf, ex);
    if (srv->Start()) return srv;
  }
  return nullptr;
}

// The line of text that holds what.
std::string LineOf(const std::string& text, const std::string& what) {
  auto at = text.find(what);
  if (at == std::string::npos) return {};
  auto start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// sip_log_close decides where the SIP library's lines go: off, the stream server log (prefix
// "sip" then "Svr"); on, plain text lines on standard error (prefix "svr"), and none of them
// in the stream server log.
TEST(GbLog, SipLibraryLinesFollowSipLogClose) {
  struct Exchange {
    const char* name;
    std::string method;
    bool shortBody;
    std::string answer, level, msg, line;
  };
  const Exchange exchanges[] = {
      {"method without a handler", "OPTIONS", false, "SIP/2.0 405 ", "ERROR", "not found handler func",
       "not found handler func,requestMethod method=OPTIONS msg=OPTIONS sip:"},
      {"body shorter than its length", "MESSAGE", true, "SIP/2.0 400 ", "WARN", "sip message refused",
       "sip message refused err="},
  };
  for (bool close : {false, true}) {
    for (const auto& e : exchanges) {
      SCOPED_TRACE(std::string(e.name) + (close ? ", sip_log_close on" : ", sip_log_close off"));
      ServerLog serverLog;
      std::optional<StderrCapture> err(std::in_place);
      NoPlay observer;
      asio::io_context io;  // the test's own sockets, polled, never run
      std::optional<Loop> loop(std::in_place);
      Config conf;
      conf.SipLogClose = close;
      auto srv = StartOnFreePort(&observer, conf, loop->io.get_executor());
      ASSERT_TRUE(srv);
      asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const std::string body = "<?xml version=\"1.0\"?>\r\n<Notify><CmdType>Keepalive</CmdType></Notify>\r\n";
      const std::string text =
          e.method + " sip:34020000002000000001@127.0.0.1:" + std::to_string(srv->UDPPort()) + " SIP/2.0\r\n" +
          "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.local_endpoint().port()) +
          ";rport;branch=z9hG4bK-log\r\n"
          "From: <sip:34020000001320000001@3402000000>;tag=7\r\n"
          "To: <sip:34020000002000000001@3402000000>\r\n"
          "Call-ID: log-" + e.method + "@127.0.0.1\r\n"
          "CSeq: 1 " + e.method + "\r\n"
          "Max-Forwards: 70\r\n"
          "Content-Type: Application/MANSCDP+xml\r\n"
          "Content-Length: " + std::to_string(e.shortBody ? body.size() + 40 : body.size()) + "\r\n\r\n" + body;
      peer.send_to(asio::buffer(text), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), srv->UDPPort()));
      ASSERT_TRUE(WaitFor([&] { return peer.available() > 0; }));
      std::array<char, 65536> buf;
      asio::ip::udp::endpoint from;
      std::string got(buf.data(), peer.receive_from(asio::buffer(buf), from));
      EXPECT_TRUE(got.starts_with(e.answer)) << got;

      auto wanted = [&] { return close ? err->Text() : serverLog.Text(); };
      EXPECT_TRUE(WaitFor([&] { return wanted().find(e.line) != std::string::npos; }));
      srv->Dispose();
      srv.reset();
      loop.reset();
      const std::string errText = err->Text(), logText = serverLog.Text();
      err.reset();
      if (close) {
        // one line whose time stamp reads year-month-day hours:minutes:seconds.milliseconds
        const std::string line = LineOf(errText, e.line);
        EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} " + e.level +
                                                       " \\[svr\\] ")))
            << line;
        EXPECT_EQ(logText.find("[Svr]"), std::string::npos) << logText;
        EXPECT_EQ(logText.find(e.msg), std::string::npos) << logText;
      } else {
        const std::string line = LineOf(logText, e.line);
        EXPECT_NE(line.find(" [sip] [Svr] " + e.line), std::string::npos) << line;
        EXPECT_NE(line.find(e.level), std::string::npos) << line;
        EXPECT_EQ(errText.find(e.msg), std::string::npos) << errText;
        EXPECT_EQ(errText.find("[svr]"), std::string::npos) << errText;
      }
    }
  }
}

// A REGISTER whose Authorization value fills the message limit is read like any other (and
// challenged), over UDP and TCP; the server goes on answering.
TEST(GbRegister, LongestAuthorizationValueIsChallenged) {
  NoPlay observer;
  Loop loop;
  Config conf;
  conf.Password = "12345678";
  auto srv = StartOnFreePort(&observer, conf, loop.io.get_executor());
  ASSERT_TRUE(srv);
  sip::test::ExpectLongestAuthorizationChallenged(srv->UDPPort());
  srv->Dispose();
}

// A device's socket on a loopback address: REGISTERs and the answers to them (the server's
// own requests are skipped).
struct RawPeer {
  asio::io_context io;
  asio::ip::udp::socket sock;
  explicit RawPeer(const std::string& ip) : sock(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)) {}
  uint16_t Port() const { return sock.local_endpoint().port(); }
  std::string Register(uint16_t to, const std::string& id, const std::string& expires, const std::string& auth = "") {
    static int n = 0;
    ++n;
    const std::string text = "REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Port()) + ";rport;branch=z9hG4bK-r" +
                             std::to_string(n) + "\r\nFrom: <sip:" + id + "@3402000000>;tag=r" + std::to_string(n) +
                             "\r\nTo: <sip:" + id + "@3402000000>\r\nCall-ID: reg-" + std::to_string(n) +
                             "\r\nCSeq: 1 REGISTER\r\nMax-Forwards: 70\r\nExpires: " + expires + "\r\n" + auth +
                             "Content-Length: 0\r\n\r\n";
    sock.send_to(asio::buffer(text), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), to));
    std::array<char, 65536> buf;
    std::string got;
    WaitFor([&] {
      while (sock.available() > 0) {
        asio::ip::udp::endpoint from;
        std::string m(buf.data(), sock.receive_from(asio::buffer(buf), from));
        if (m.starts_with("SIP/2.0")) {
          got = m;
          return true;
        }
      }
      return false;
    });
    return got;
  }
};

// The Authorization line answering the challenge of a 401 (realm and nonce, no qop) with the
// password: RFC 2617 without qop.
std::string Answer(const std::string& res, const std::string& id, const std::string& password) {
  auto param = [&](const std::string& key) {
    auto at = res.find(key + "=\"");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return res.substr(at, res.find('"', at) - at);
  };
  const std::string realm = param("realm"), nonce = param("nonce"), uri = "sip:34020000002000000001@3402000000";
  const std::string response = sip::MD5Hex(sip::MD5Hex(id + ":" + realm + ":" + password) + ":" + nonce + ":" +
                                           sip::MD5Hex("REGISTER:" + uri));
  return "Authorization: Digest username=\"" + id + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" + uri +
         "\",response=\"" + response + "\",algorithm=MD5\r\n";
}

// Registration, with and without credentials, answers a challenge before anything is stored;
// a stranger (127.0.0.2) asking for the same id neither spoils the device's challenge nor
// touches or removes the device.
TEST(GbRegister, NothingIsStoredBeforeTheChallengeIsAnswered) {
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password.empty() ? "without credentials" : "with a password");
    NoPlay observer;
    std::optional<Loop> loop(std::in_place);
    Config conf;
    conf.Password = password;
    auto srv = StartOnFreePort(&observer, conf, loop->io.get_executor());
    ASSERT_TRUE(srv);
    const std::string id = "34020000001320000001";
    RawPeer dev("127.0.0.1"), stranger("127.0.0.2");
    auto challenge = dev.Register(srv->UDPPort(), id, "3600");
    EXPECT_TRUE(challenge.starts_with("SIP/2.0 401 ")) << challenge;
    EXPECT_EQ(srv->DeviceCount(), 0u);
    EXPECT_TRUE(stranger.Register(srv->UDPPort(), id, "3600").starts_with("SIP/2.0 401 "));
    auto ok = dev.Register(srv->UDPPort(), id, "3600", Answer(challenge, id, password));
    EXPECT_TRUE(ok.starts_with("SIP/2.0 200 ")) << ok;
    ASSERT_EQ(srv->DeviceCount(), 1u);
    EXPECT_EQ(srv->FindDevice(id)->NetAddr.port, dev.Port());
    // a bare REGISTER, a logout and a made-up answer from the stranger: challenged, nothing changes
    EXPECT_TRUE(stranger.Register(srv->UDPPort(), id, "3600").starts_with("SIP/2.0 401 "));
    EXPECT_TRUE(stranger.Register(srv->UDPPort(), id, "0").starts_with("SIP/2.0 401 "));
    auto made = Answer(challenge, id, password);  // the device's nonce, used already
    EXPECT_TRUE(stranger.Register(srv->UDPPort(), id, "0", made).starts_with("SIP/2.0 401 "));
    ASSERT_EQ(srv->DeviceCount(), 1u);
    EXPECT_EQ(srv->FindDevice(id)->NetAddr.port, dev.Port());
    srv->Dispose();
    srv.reset();
    loop.reset();
  }
}

}  // namespace
}  // namespace gbsip
