#include "vidadedav/pkg/rtsp/message.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace rtsp {

const Error ErrRtspGeneric = Error::New("vaz.rtsp: request failed");
const Error ErrNoSession = Error::New("vaz.rtsp: no session on this connection, DESCRIBE or ANNOUNCE first");
const Error ErrMessageTooLarge = Error::New("vaz.rtsp: message too large");
const Error ErrBadMessage = Error::New("vaz.rtsp: malformed message");
const Error ErrClosedByObserver = Error::New("vaz.rtsp: close by observer");
const Error ErrUnsupportedTransport = Error::New("vaz.rtsp: unsupported Transport");

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first line split at its first two spaces (the reason phrase may hold more).
bool SplitFirstLine(std::string_view line, Message& m) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  m.Item1 = line.substr(0, a);
  m.Item2 = line.substr(a + 1, b - a - 1);
  m.Item3 = line.substr(b + 1);
  return !m.Item1.empty();
}

MessageResult Fail(const Error& e, std::string_view what) {
  MessageResult r;
  r.status = Parse::kError;
  r.err = Error::WithCause(fmt::format("{}: {}", e.Text(), what), e);
  return r;
}

}  // namespace

std::string Message::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (IEquals(k, name)) return v;
  return {};
}

bool Message::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) { return IEquals(h.first, name); });
}

std::vector<std::string> Message::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

std::string Message::HeadersForLog() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : Headers) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    if (IEquals(k, "Authorization")) {
      out += v.substr(0, v.find(' '));
    } else {
      out += v;
    }
  }
  return out + "]";
}

size_t SkipCrlf(std::span<const uint8_t> buf) {
  size_t i = 0;
  while (i + 1 < buf.size() && buf[i] == '\r' && buf[i + 1] == '\n') i += 2;
  return i;
}

MessageResult ParseMessage(std::span<const uint8_t> all) {
  const size_t skip = SkipCrlf(all);
  std::string_view buf(reinterpret_cast<const char*>(all.data()) + skip, all.size() - skip);
  MessageResult r;
  Message m;
  size_t pos = 0;
  size_t lines = 0;
  bool firstLine = true;
  int64_t contentLength = 0;
  for (;;) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (buf.size() - pos > kMaxLineLen) return Fail(ErrMessageTooLarge, "line");
      if (buf.size() > kMaxHeadBytes) return Fail(ErrMessageTooLarge, "header");
      return r;  // need more
    }
    if (nl - pos > kMaxLineLen) return Fail(ErrMessageTooLarge, "line");
    if (nl + 1 > kMaxHeadBytes) return Fail(ErrMessageTooLarge, "header");
    std::string_view line = buf.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (firstLine) {
      if (!SplitFirstLine(line, m)) return Fail(ErrBadMessage, "first line");
      firstLine = false;
      continue;
    }
    if (line.empty()) break;
    if (++lines > kMaxHeaderLines) return Fail(ErrMessageTooLarge, "header lines");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(ErrBadMessage, "header line");
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 0) return Fail(ErrBadMessage, "content length");
      if (n > static_cast<int64_t>(kMaxBodyLen)) return Fail(ErrMessageTooLarge, "body");
      contentLength = n;
    }
    m.Headers.emplace_back(std::string(name), std::string(value));
  }
  const size_t body = static_cast<size_t>(contentLength);
  if (buf.size() - pos < body) return r;  // need more
  m.Body.assign(buf.substr(pos, body));
  r.status = Parse::kDone;
  r.consumed = skip + pos + body;
  r.msg = std::move(m);
  return r;
}

FrameResult ParseInterleaved(std::span<const uint8_t> buf) {
  FrameResult r;
  if (buf.size() < 4) return r;
  const size_t len = (size_t{buf[2]} << 8) | buf[3];
  if (buf.size() < 4 + len) return r;
  r.status = Parse::kDone;
  r.channel = buf[1];
  r.payload = buf.subspan(4, len);
  r.consumed = 4 + len;
  return r;
}

std::vector<uint8_t> PackInterleaved(uint8_t channel, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(4 + payload.size());
  out[0] = kInterleavedMagic;
  out[1] = channel;
  out[2] = static_cast<uint8_t>(payload.size() >> 8);
  out[3] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

std::string PackRequest(std::string_view method, std::string_view uri,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", method, uri);
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  return out;
}

}  // namespace rtsp
