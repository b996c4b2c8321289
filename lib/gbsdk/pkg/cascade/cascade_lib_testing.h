// Test pieces for the cascade's tests: sipp as a superior platform (our scenarios in
// testdata, filled in per test), and reading what it received. Test code only.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"

namespace cascade::test {

namespace fs = std::filesystem;
using sip::testing::FreePort;
using sip::testing::ReadFile;

inline const std::string kSuperior = "34020000002000000009";  // the superior's ID
inline const std::string kUser = "34020000002000000002";      // this server's ID toward it
inline const std::string kSuperiorPassword = "superior-pass-7";

// A header line of a SIP message ("" when absent).
inline std::string HeaderLine(const std::string& msg, const std::string& name) {
  auto at = msg.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return msg.substr(at, msg.find("\r\n", at) - at);
}

inline std::string Substitute(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars)
    for (auto at = text.find("@" + k + "@"); at != std::string::npos; at = text.find("@" + k + "@", at + v.size()))
      text.replace(at, k.size() + 2, v);
  return text;
}

// A superior platform record toward 127.0.0.1:port, as this server's kUser, registering for an
// hour and keeping alive every minute.
inline std::shared_ptr<Cascade> PlatformAt(const std::string& id, uint16_t port, bool tcp = false,
                                           const std::string& password = kSuperiorPassword) {
  auto c = std::make_shared<Cascade>();
  c->ID = id;
  c->UserName = kUser;
  c->Password = password;
  c->Domain = "3402000000";
  c->Enable = true;
  c->RegisterExpire = 3600;
  c->KeepaliveTimeSec = 60;
  c->IsTCP = tcp;
  c->RHost = "127.0.0.1";
  c->RPort = std::to_string(port);
  return c;
}

// The text without the part between "<!-- NAME { -->" and "<!-- } NAME -->" (markers kept out).
inline std::string DropSection(std::string text, const std::string& name) {
  const std::string open = "<!-- " + name + " { -->", close = "<!-- } " + name + " -->";
  auto a = text.find(open), b = text.find(close);
  if (a != std::string::npos && b != std::string::npos) text.erase(a, b + close.size() - a);
  return text;
}

// What the superior answers (the template's parameters).
struct Behaviour {
  std::string password = kSuperiorPassword;  // what it checks the digest against
  std::string keepalive = "200 OK";          // its status line for a keep-alive
  std::string sum = "5", num = "2|1";        // the SumNum and Num values a slice must hold
  bool query = true;                         // subscribes and queries after the first registration
};

// One message of sipp's log.
struct Logged {
  bool received = false;
  std::string text;
};

inline std::vector<Logged> Split(const std::string& log) {
  std::vector<Logged> out;
  const std::string mark = "----------------------------------------------- ";
  for (auto at = log.find(mark); at != std::string::npos;) {
    auto next = log.find("\n" + mark, at);
    auto block = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
    auto head = block.substr(0, block.find("\n\n"));
    auto body = block.find("\n\n") == std::string::npos ? "" : block.substr(block.find("\n\n") + 2);
    out.push_back({head.find(" received ") != std::string::npos, body});
    at = next == std::string::npos ? next : next + 1;
  }
  return out;
}

// sipp as the superior platform, in a folder of its own.
struct Superior {
  fs::path dir;
  uint16_t port = FreePort();
  std::unique_ptr<sip::testing::Sipp> sipp;
  Superior(const fs::path& d, const std::string& transport, uint16_t cascadePort, const Behaviour& b) : dir(d) {
    fs::create_directories(dir);
    const std::map<std::string, std::string> vars{{"USER", kUser},         {"PLATFORM", kSuperior},
                                                  {"PASSWORD", b.password}, {"KEEPALIVE", b.keepalive},
                                                  {"SUM", b.sum},           {"NUM", b.num},
                                                  {"QUERY", b.query ? "1" : "0"}};
    for (const char* name : {"superior.xml", "superior_answers.xml"}) {
      std::ofstream(dir / name) << Substitute(ReadFile(fs::path(OMBRINO_CASCADE_TESTDATA) / name), vars);
    }
    sipp = std::make_unique<sip::testing::Sipp>(
        dir, std::vector<std::string>{"-sf", "superior.xml", "-oocsf", "superior_answers.xml", "-m", "1", "-i",
                                      "127.0.0.1", "-p", std::to_string(port), "-t", transport == "UDP" ? "u1" : "t1",
                                      "-max_socket", "512", "-trace_msg", "-message_file", "msg.log", "-trace_err",
                                      "-error_file", "err.log", "127.0.0.1:" + std::to_string(cascadePort)});
  }
  std::string Log() const { return sipp->Log() + ReadFile(dir / "err.log"); }
  // The messages it received (or sent) whose text holds every needle, one per Call-ID, CSeq
  // and start line (UDP retransmissions are one).
  std::vector<std::string> Got(std::initializer_list<std::string> needles, bool received = true) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& m : Split(sipp->Messages())) {
      if (m.received != received) continue;
      bool all = std::all_of(needles.begin(), needles.end(),
                             [&](const std::string& n) { return m.text.find(n) != std::string::npos; });
      auto crlf = Crlf(m.text);
      auto key = HeaderLine(crlf, "Call-ID") + "|" + HeaderLine(crlf, "CSeq") + "|" + m.text.substr(0, m.text.find('\n'));
      if (all && seen.insert(key).second) out.push_back(m.text);
    }
    return out;
  }
  // How many answers it sent with the status line's start.
  size_t Sent(const std::string& startLine) const {
    size_t n = 0;
    for (auto& m : Got({startLine}, false)) n += m.starts_with(startLine);
    return n;
  }
  static std::string Crlf(const std::string& text) {
    std::string out;
    for (char ch : text) {
      if (ch == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
      out += ch;
    }
    return out;
  }
};

// The body of a message in UTF-8, converted by iconv from GBK.
inline std::string FromGbk(const fs::path& dir, const std::string& msg) {
  auto body = msg.substr(msg.find("<?xml"));
  std::ofstream(dir / "body.gbk", std::ios::binary) << body;
  auto pid = sip::testing::SpawnIn(dir, "/usr/bin/iconv", {"-f", "GBK", "-t", "UTF-8", "body.gbk"}, dir / "body.utf8");
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return ReadFile(dir / "body.utf8");
}


// A request of a superior inside a dialog (its Call-ID), to a user of ours.
inline std::string DialogRequest(const std::string& method, const std::string& from, const std::string& callID,
                          const std::string& toUser, const std::string& body = "") {
  static std::atomic<int> n{0};
  const int k = ++n;
  std::string m = method + " sip:" + toUser + "@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-d" +
                  std::to_string(k) + "\r\nFrom: <sip:" + from + "@3402000000>;tag=f" + std::to_string(k) +
                  "\r\nTo: <sip:" + toUser + "@3402000000>;tag=t1\r\nCall-ID: " + callID + "\r\nCSeq: " +
                  std::to_string(k) + " " + method + "\r\nMax-Forwards: 70\r\n";
  if (!body.empty()) m += "Content-Type: Application/MANSRTSP\r\n";
  return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request, then fences (each answered once what came before it was taken) from one
// socket: the status lines that came back before the last fence's answer.
inline std::vector<std::string> AnswersBeforeFences(uint16_t port, const std::string& text,
                                                    const std::vector<std::string>& fences) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const boost::asio::ip::udp::endpoint to{boost::asio::ip::make_address("127.0.0.1"), port};
  s.send_to(boost::asio::buffer(text), to);
  std::vector<std::string> out;
  std::string buf(65536, '\0');
  s.non_blocking(true);
  for (const auto& fence : fences) {
    s.send_to(boost::asio::buffer(fence), to);
    bool fenced = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fenced && std::chrono::steady_clock::now() < end;) {
      boost::system::error_code ec;
      size_t n = s.receive(boost::asio::buffer(buf), 0, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string got = buf.substr(0, n);
      if (got.find(" OPTIONS\r\n") != std::string::npos) fenced = true;
      else out.push_back(got.substr(0, got.find("\r\n")));
    }
    if (!fenced) out.push_back("no answer to the fence");
  }
  return out;
}

// sipp as the superior asking for a shared channel's media (superior_media.xml), over UDP.
struct MediaAsk {
  struct Params {
    std::string channel;                      // the ID the superior knows
    std::string session = "Play";             // Play, Playback or Download
    std::string offerIp = "10.9.9.9";         // the address its offer names (not its host)
    uint16_t rtpPort = 0;                     // its media port
    std::string proto = "RTP/AVP", setup = "passive";
    std::string times = "0 0";
    bool wait = true;   // waits for GoOn after the ACK
    bool info = false;  // sends a MANSRTSP PLAY before the BYE
    int calls = 1;      // one after another
    std::string callIds = "cascade&x=%u-%p";  // Call-IDs (sipp's -cid_str)
  };
  fs::path dir;
  uint16_t port = FreePort();
  std::unique_ptr<sip::testing::Sipp> sipp;
  MediaAsk(const fs::path& d, uint16_t cascadePort, const Params& p) : dir(d) {
    fs::create_directories(dir);
    auto text = Substitute(ReadFile(fs::path(OMBRINO_CASCADE_TESTDATA) / "superior_media.xml"),
                           {{"CHANNEL", p.channel},
                            {"PLATFORM", kSuperior},
                            {"SESSION", p.session},
                            {"OFFERIP", p.offerIp},
                            {"RTPPORT", std::to_string(p.rtpPort)},
                            {"PROTO", p.proto},
                            {"SETUP", p.setup},
                            {"TIMES", p.times}});
    if (!p.wait) text = DropSection(text, "WAIT");
    if (!p.info) text = DropSection(text, "INFO");
    std::ofstream(dir / "media.xml") << text;
    sipp = std::make_unique<sip::testing::Sipp>(
        dir, std::vector<std::string>{"-sf", "media.xml", "-m", std::to_string(p.calls), "-l", "1", "-i", "127.0.0.1",
                                      "-p", std::to_string(port), "-t", "u1", "-cid_str", p.callIds, "-timeout",
                                      "120s", "-timeout_error", "-trace_msg", "-message_file", "msg.log",
                                      "-trace_err", "-error_file", "err.log",
                                      "127.0.0.1:" + std::to_string(cascadePort)});
  }
  std::string Log() const { return sipp->Log() + ReadFile(dir / "err.log"); }
  // Whether the call sent its ACK: the call then waits for GoOn.
  bool AckSent() const {
    for (auto& m : Split(sipp->Messages()))
      if (!m.received && m.text.starts_with("ACK ")) return true;
    return false;
  }
  // Lets the call waiting after its ACK go on (a NOTIFY inside it), once it waits: sipp ends
  // a call on a request it does not expect yet.
  void GoOn(const std::string& callID) const {
    for (int i = 0; i < 4000 && !AckSent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string n = "NOTIFY sip:" + kSuperior + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                          std::to_string(s.local_endpoint().port()) + ";branch=z9hG4bK-go" + std::to_string(rand()) +
                          "\r\nFrom: <sip:test@127.0.0.1>;tag=go\r\nTo: <sip:" + kSuperior + "@127.0.0.1>\r\nCall-ID: " +
                          callID + "\r\nCSeq: 9 NOTIFY\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    s.send_to(boost::asio::buffer(n), {boost::asio::ip::make_address("127.0.0.1"), port});
  }
};

}  // namespace cascade::test
