// A device played with plain sockets on loopback: one request out, the first answer back. For
// the tests of the SIP servers only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/test_loop.h"

namespace sip::test {

// A REGISTER of device to the server at port; extra holds whole header lines (each CR LF
// ended). Its call and branch differ with device, transport and the length of extra.
inline std::string RegisterText(uint16_t port, const std::string& transport, const std::string& device,
                                const std::string& extra = {}) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string call = device + transport + std::to_string(extra.size());
  return "REGISTER sip:34020000002000000001@" + host + " SIP/2.0\r\n" + "Via: SIP/2.0/" + transport +
         " 127.0.0.1:5999;rport;branch=z9hG4bK-" + call + "\r\n" + "From: <sip:" + device +
         "@3402000000>;tag=1\r\n" + "To: <sip:" + device + "@3402000000>\r\n" + "Call-ID: reg-" + call +
         "@127.0.0.1\r\n" + "CSeq: 1 REGISTER\r\n" + "Contact: <sip:" + device +
         "@127.0.0.1:5999>\r\n" + "Max-Forwards: 70\r\n" + "Expires: 3600\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// The same REGISTER with the longest Authorization value that keeps it within the message limit.
inline std::string RegisterWithLongestAuthorization(uint16_t port, const std::string& transport,
                                                    const std::string& device) {
  const std::string head = "Authorization: Digest username=\"", tail = "\",nonce=\"n\"\r\n";
  // 16: the call and branch names grow with the length of extra
  const size_t room =
      Limits{}.maxMessage - RegisterText(port, transport, device).size() - head.size() - tail.size() - 16;
  return RegisterText(port, transport, device, head + std::string(room, 'a') + tail);
}

// The answer's text, empty when none came.
inline std::string AskUdp(uint16_t port, const std::string& text) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  s.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address("127.0.0.1"), port});
  if (!WaitFor([&] { return s.available() > 0; })) return {};
  std::array<char, 65536> buf;
  boost::asio::ip::udp::endpoint from;
  return std::string(buf.data(), s.receive_from(boost::asio::buffer(buf), from));
}

// Over a new TCP connection: the answer up to its blank line, empty when none came.
inline std::string AskTcp(uint16_t port, const std::string& text) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  boost::asio::write(s, boost::asio::buffer(text), ec);
  std::string got;
  while (!ec && got.find("\r\n\r\n") == std::string::npos) {
    if (!WaitFor([&] { return s.available(ec) > 0 || ec; })) break;
    std::array<char, 4096> buf;
    got.append(buf.data(), s.read_some(boost::asio::buffer(buf), ec));
  }
  return got;
}

// A registrar with digest on at port, over UDP and then TCP: a REGISTER whose Authorization
// value fills the message limit is challenged like any other, and the next one is answered.
inline void ExpectLongestAuthorizationChallenged(uint16_t port) {
  const struct {
    const char* name;
    std::string (*ask)(uint16_t, const std::string&);
    std::string transport, device;
  } cases[] = {
      {"udp", &AskUdp, "UDP", "34020000001320000001"},
      {"tcp", &AskTcp, "TCP", "34020000001320000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto big = RegisterWithLongestAuthorization(port, c.transport, c.device);
    ASSERT_LE(big.size(), Limits{}.maxMessage);
    ASSERT_GT(big.size(), 65000u);
    EXPECT_TRUE(c.ask(port, big).starts_with("SIP/2.0 401 "));
    EXPECT_TRUE(c.ask(port, RegisterText(port, c.transport, c.device)).starts_with("SIP/2.0 401 "));
  }
}

}  // namespace sip::test
