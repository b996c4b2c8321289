/*
 * Reads one HTTP-style message from a connection in coroutine steps. ReadHttpMessage calls
 * ReadHttpHeader, which takes lines through ReadOneLine until an empty one, then splits the first
 * line and reads as many body bytes as Content-Length states. The steps consume the same
 * connection in order, so none can be skipped or swapped. Failures travel in the err member of
 * each result, and a caller has to look at it before using the other members.
 */
#include "vidadedav/utils/vornikhttp/http_reader.h"

#include <charconv>
#include <cstdio>

namespace vornikhttp {

using vornikerrors::Error;

const Error ErrReadHttpHeader = Error::New("vornikhttp: read http header failed");
const Error ErrParseFirstLine = Error::New("vornikhttp: parse first line failed");
const Error ErrLineTooLong = Error::New("vornikhttp: line too long");
const Error ErrTooManyHeaders = Error::New("vornikhttp: too many header lines");
const Error ErrBadContentLength = Error::New("vornikhttp: invalid content length");

namespace {

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

FirstLine ParseFirstLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) {
    // The line goes into the error as a hex dump, so bytes that do not print can still be told
    // apart.
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    std::string dump = HexDump(b);
    return FirstLine{{}, {}, {}, vornikerrors::Wrap(ErrParseFirstLine, {dump})};
  }
  FirstLine f;
  f.item1 = std::string(line.substr(0, sp));
  auto rest = line.substr(sp + 1);
  // Only the first two spaces split the line, so the third item keeps its own: "RTSP/1.0 454
  // Session Not Found" gives "Session Not Found". Without a second space item3 stays empty, which
  // is no error.
  auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) {
    f.item2 = std::string(rest);
  } else {
    f.item2 = std::string(rest.substr(0, sp2));
    f.item3 = std::string(rest.substr(sp2 + 1));
  }
  return f;
}

struct Line {
  std::string text;
  Error err;
};

// Joins the pieces of one line; a line longer than the bound fails.
boost::asio::awaitable<Line> ReadOneLine(std::shared_ptr<connection::Connection> r) {
  Line l;
  for (;;) {
    auto piece = co_await r->ReadLine();
    if (piece.err) {
      l.err = piece.err;
      co_return l;
    }
    // Tested before the append, so text never grows past kMaxLineLen however many pieces arrive
    // without a line end.
    if (l.text.size() + piece.line.size() > kMaxLineLen) {
      l.err = ErrLineTooLong;
      co_return l;
    }
    l.text.append(reinterpret_cast<const char*>(piece.line.data()), piece.line.size());
    if (!piece.is_prefix) co_return l;
  }
}

}  // namespace

// Gives names that differ only in case one map key: "CSeq" and "cseq" both become "Cseq". Lookups
// in the header map have to use this form.
std::string CanonicalHeaderKey(std::string_view s) {
  for (char c : s)
    if (!IsTokenChar(c)) return std::string(s);
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

FirstLine ParseHttpRequestLine(std::string_view line) { return ParseFirstLine(line); }
FirstLine ParseHttpStatusLine(std::string_view line) { return ParseFirstLine(line); }

std::string HexDump(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    // Eight hex digits, two spaces and the terminating zero fill the 11 bytes exactly.
    char head[11];
    std::snprintf(head, sizeof head, "%08zx  ", off);
    out += head;
    size_t n = std::min<size_t>(16, b.size() - off);
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        out += kHex[b[off + i] >> 4];
        out += kHex[b[off + i] & 15];
        out += ' ';
      } else {
        // Three blanks stand for each missing byte, so the text column of a short last row lines
        // up with the rows above.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = b[off + i];
      out += (c < 32 || c > 126) ? '.' : static_cast<char>(c);
    }
    out += "|\n";
  }
  return out;
}

boost::asio::awaitable<HeaderResult> ReadHttpHeader(std::shared_ptr<connection::Connection> r) {
  HeaderResult res;
  auto first = co_await ReadOneLine(r);
  if (first.err) {
    res.err = vornikerrors::Wrap(first.err, {""});
    co_return res;
  }
  if (first.text.empty()) {
    res.err = vornikerrors::Wrap(ErrReadHttpHeader, {""});
    co_return res;
  }
  res.firstLine = std::move(first.text);
  std::string lastKey;
  for (size_t lines = 0;; ++lines) {
    auto l = co_await ReadOneLine(r);
    if (l.err) {
      res.err = vornikerrors::Wrap(l.err, {""});
      co_return res;
    }
    if (l.text.empty()) co_return res;
    // Comes after the empty-line test, so 256 lines followed by the empty one pass and a 257th
    // line fails. Continuation lines count too.
    if (lines >= kMaxHeaderLines) {
      res.err = vornikerrors::Wrap(ErrTooManyHeaders, {""});
      co_return res;
    }
    // The first colon splits the line, so a value may hold colons itself. A repeated name adds
    // another value in order of arrival.
    auto colon = l.text.find(':');
    if (colon != std::string::npos) {
      std::string_view sv(l.text);
      std::string key(TrimSpaces(sv.substr(0, colon)));
      std::string value(TrimSpaces(sv.substr(colon + 1)));
      res.headers[CanonicalHeaderKey(key)].push_back(std::move(value));
      lastKey = std::move(key);
    } else if (!lastKey.empty()) {
      // A continuation of the most recent header, appended as read.
      auto& vs = res.headers[CanonicalHeaderKey(lastKey)];
      if (!vs.empty()) vs.back() += l.text;
    }
  }
}

boost::asio::awaitable<MessageResult> ReadHttpMessage(std::shared_ptr<connection::Connection> r) {
  MessageResult m;
  auto h = co_await ReadHttpHeader(r);
  if (h.err) {
    m.err = h.err;
    co_return m;
  }
  auto fl = ParseFirstLine(h.firstLine);
  if (fl.err) {
    m.err = fl.err;
    co_return m;
  }
  m.ctx.Method = std::move(fl.item1);
  m.ctx.Uri = std::move(fl.item2);
  m.ctx.Version = std::move(fl.item3);
  m.ctx.Headers = std::move(h.headers);
  // Any spelling of the name has been stored under this key. Only the first value counts; a
  // missing or empty one means no body, and the function returns without waiting for more bytes.
  auto it = m.ctx.Headers.find("Content-Length");
  if (it != m.ctx.Headers.end() && !it->second.empty() && !it->second[0].empty()) {
    const std::string& v = it->second[0];
    int64_t len = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    // The whole value must be used up: from_chars takes 12 from "12x" and reports no error, but p
    // then stops short of the end.
    if (ec != std::errc() || p != v.data() + v.size()) {
      m.err = Error::New("strconv.ParseInt: parsing \"" + v + "\": invalid syntax");
      co_return m;
    }
    // A negative length parses well, so it has to be stopped here, before the cast to size_t would
    // turn it into a huge size.
    if (len < 0 || len > kMaxBodySize) {
      m.err = vornikerrors::Wrap(ErrBadContentLength, {v});
      co_return m;
    }
    m.ctx.Body.resize(static_cast<size_t>(len));
    if (len > 0) {
      auto rr = co_await r->ReadAtLeast(m.ctx.Body, m.ctx.Body.size());
      if (rr.err) {
        m.err = rr.err;
        co_return m;
      }
    }
  }
  co_return m;
}

boost::asio::awaitable<MessageResult> ReadHttpRequestMessage(std::shared_ptr<connection::Connection> r) {
  auto m = co_await ReadHttpMessage(std::move(r));
  // A failed read hands back an empty context, whereas ReadHttpMessage leaves in place the fields
  // it had filled before the error.
  if (m.err) m.ctx = HttpReqMsgCtx{};
  co_return m;
}

boost::asio::awaitable<MessageResult> ReadHttpResponseMessage(std::shared_ptr<connection::Connection> r) {
  return ReadHttpRequestMessage(std::move(r));
}

}  // namespace vornikhttp
