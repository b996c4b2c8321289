#include "vidadedav/pkg/rtsp/transport.h"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "vidadedav/pkg/base/session.h"

namespace rtsp {

namespace {

std::expected<uint16_t, Error> PortNumber(std::string_view s, std::string_view whole) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) {
    return std::unexpected(Error::WithCause(fmt::format("{}. invalid number in transport: {}", ErrRtspGeneric.Text(), whole),
                                            ErrRtspGeneric));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::expected<std::pair<uint16_t, uint16_t>, Error> ParseTransport(std::string_view transport, std::string_view key) {
  std::string_view value;
  bool found = false;
  size_t start = 0;
  while (start <= transport.size()) {
    size_t semi = transport.find(';', start);
    std::string_view part = transport.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (part.starts_with(key)) {
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
        value = part.substr(eq + 1);
        found = true;
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  size_t dash = value.find('-');
  if (!found || dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos) {
    return std::unexpected(vornikerrors::Wrap(ErrRtspGeneric));
  }
  auto a = PortNumber(value.substr(0, dash), transport);
  if (!a) return std::unexpected(a.error());
  auto b = PortNumber(value.substr(dash + 1), transport);
  if (!b) return std::unexpected(b.error());
  return std::pair{*a, *b};
}

std::string DateText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

std::string PackResponseOptions(std::string_view cseq) {
  return fmt::format(
      "RTSP/1.0 200 OK\r\nServer: {}\r\nCSeq: {}\r\nPublic: DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE, RECORD, TEARDOWN\r\n\r\n",
      base::ServerName, cseq);
}

std::string PackResponseDescribe(std::string_view cseq, std::string_view sdp, std::string_view contentBase) {
  return fmt::format(
      "RTSP/1.0 200 OK\r\nCSeq: {}\r\nDate: {}\r\nContent-Base: {}\r\nContent-Type: application/sdp\r\n"
      "Content-Length: {}\r\n\r\n{}",
      cseq, DateText(), contentBase, sdp.size(), sdp);
}

std::string PackResponseSetup(std::string_view cseq, std::string_view transport, std::string_view session) {
  return fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nDate: {}\r\nSession: {}\r\nTransport: {}\r\n\r\n", cseq, DateText(),
                     session, transport);
}

std::string PackResponseSession(std::string_view cseq, std::string_view session) {
  if (session.empty()) return fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nDate: {}\r\n\r\n", cseq, DateText());
  return fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nDate: {}\r\nSession: {}\r\n\r\n", cseq, DateText(), session);
}

std::string PackResponseAuthorized(std::string_view cseq, std::string_view authenticate) {
  return fmt::format("RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\nDate: {}\r\nWWW-Authenticate: {}\r\n\r\n", cseq, DateText(),
                     authenticate);
}

std::string PackResponseSimple(std::string_view cseq) { return fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\n\r\n", cseq); }

std::string PackResponseError(std::string_view cseq, std::string_view status) {
  return fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\nDate: {}\r\n\r\n", status, cseq, DateText());
}

uint64_t NewSessionNumber() {
  for (;;) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("rtsp: no secure random bytes for a session id");
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    if (v != 0) return v;
  }
}

std::string SessionIdText(uint64_t id) { return fmt::format("{:016x}", id); }

std::string NewSessionId() { return SessionIdText(NewSessionNumber()); }

std::string ContentBase(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string out(uri);
  // rtsp://user:pass@host/... : the credentials stay out of what is echoed back.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t hostStart = scheme + 3;
    size_t pathStart = out.find('/', hostStart);
    size_t at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  }
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace rtsp
