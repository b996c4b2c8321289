// Start lines, header values and whole messages; the stream framer.
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/text.h"

#include <charconv>
#include <functional>
#include <unordered_map>

#include "fmt/format.h"

namespace sip {

namespace {

using text::IsBlank;
using text::Trim;

// Empty pieces are kept, so "a,,b" gives three and an empty string gives one; the result is not
// empty for any input. The views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// The whole string must be digits that fit T. "12x" fails because parsing stops before the 'x', an
// empty string fails, and 70000 as uint16_t fails instead of wrapping. from_chars takes no leading
// blank or plus sign, so callers trim first.
template <class T>
std::expected<T, ParseErr> ParseUint(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::unexpected(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax or out of range", s));
  return v;
}

// Just s is lowered, so p must be passed in lower case.
bool HasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && ToLower(s.substr(0, p.size())) == p;
}

using Headers = std::vector<HeaderPtr>;
using HeaderParser = std::function<std::expected<Headers, ParseErr>(const std::string&, std::string_view)>;

// Like the other parsers in the table, this gets its value trimmed by ParseHeader, so a blank
// found here lies inside the ID.
std::expected<Headers, ParseErr> parseCallID(const std::string&, std::string_view v) {
  if (v.find_first_of(" \t") != std::string_view::npos)
    return std::unexpected(fmt::format("unexpected whitespace in CallID header body '{}'", v));
  if (v.find(';') != std::string_view::npos)
    return std::unexpected(fmt::format("unexpected semicolon in CallID header body '{}'", v));
  if (v.empty()) return std::unexpected(std::string("empty Call-ID body"));
  Headers h;
  h.push_back(std::make_unique<CallID>(std::string(v)));
  return h;
}

std::expected<Headers, ParseErr> parseCSeq(const std::string&, std::string_view v) {
  auto parts = SplitByWhitespace(v);
  if (parts.size() != 2)
    return std::unexpected(fmt::format("CSeq field should have precisely one whitespace section: '{}'", v));
  auto n = ParseUint<uint32_t>(parts[0]);
  if (!n) return std::unexpected(n.error());
  // ParseUint lets through the full 32-bit range, up to 4294967295; a CSeq number must stay below
  // 2**31.
  if (*n > 2147483647u)
    return std::unexpected(fmt::format("invalid CSeq {}: exceeds maximum permitted value 2**31 - 1", *n));
  // The method keeps its letter case; Validate compares it with the request's method without
  // regard to case.
  auto method = std::string(Trim(parts[1]));
  if (method.find(';') != std::string::npos) return std::unexpected(fmt::format("unexpected ';' in CSeq body: {}", v));
  auto c = std::make_unique<CSeq>();
  c->SeqNo = *n;
  c->MethodName = method;
  Headers h;
  h.push_back(std::move(c));
  return h;
}

// Serves the headers whose value is a single number. A value beyond 32 bits is an error, not
// clamped.
template <class T>
std::expected<Headers, ParseErr> parseNumber(const std::string&, std::string_view v) {
  auto n = ParseUint<uint32_t>(v);
  if (!n) return std::unexpected(n.error());
  Headers h;
  h.push_back(std::make_unique<T>(*n));
  return h;
}

// Keeps the value whole, commas and parameters included, for headers that are not broken down
// further.
template <class T>
std::expected<Headers, ParseErr> parseText(const std::string&, std::string_view v) {
  Headers h;
  h.push_back(std::make_unique<T>(std::string(v)));
  return h;
}

// "INVITE, ACK" gives the items INVITE and ACK. An empty value gives one empty item, since Split
// returns one piece for it.
template <class T>
std::expected<Headers, ParseErr> parseList(const std::string&, std::string_view v) {
  auto l = std::make_unique<T>();
  for (auto p : Split(v, ',')) l->Items.emplace_back(Trim(p));
  Headers h;
  h.push_back(std::move(l));
  return h;
}

// Takes one hop apart, such as "SIP/2.0/UDP host:5060;branch=x": name and version lie before the
// first two slashes, the transport runs to the next blank, then come the sent-by and the
// parameters.
std::expected<ViaHop, ParseErr> parseViaHop(std::string_view text) {
  auto parts = Split(text, '/');
  if (parts.size() < 3) {
    std::string shown = "[";
    for (size_t i = 0; i < parts.size(); ++i) shown += (i ? " " : "") + std::string(parts[i]);
    return std::unexpected(fmt::format("not enough protocol parts in via header: '{}]'", shown));
  }
  std::string third;
  // Joins the pieces after the second slash again, because a '/' may also occur later, for example
  // in a parameter value. The views t and rest point into this string, so it must live until the
  // hop is filled.
  for (size_t i = 2; i < parts.size(); ++i) third += (i > 2 ? "/" : "") + std::string(parts[i]);
  ViaHop hop;
  hop.ProtocolName = std::string(Trim(parts[0]));
  hop.ProtocolVersion = std::string(Trim(parts[1]));
  // Blanks after the second slash are allowed; without this step the first blank found would not
  // be the one that ends the transport.
  std::string_view t = third;
  while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
  auto blank = t.find_first_of(" \t");
  if (blank == std::string_view::npos)
    return std::unexpected(fmt::format("expected whitespace after sent-protocol part in via header '{}'", text));
  if (blank == 0) return std::unexpected(fmt::format("empty transport field in via header '{}'", text));
  hop.Transport = std::string(Trim(t.substr(0, blank)));
  if (hop.ProtocolName.empty()) return std::unexpected(fmt::format("no protocol name provided in via header '{}'", text));
  if (hop.ProtocolVersion.empty()) return std::unexpected(fmt::format("no version provided in via header '{}'", text));
  if (hop.Transport.empty()) return std::unexpected(fmt::format("no transport provided in via header '{}'", text));
  // Starts at the blank after the transport; the sent-by is trimmed before it reaches
  // ParseHostPort, which does not accept blanks.
  auto rest = t.substr(blank);
  auto semi = rest.find(';');
  // Blanks around the sent-by are allowed (SWS before ';').
  auto hp = ParseHostPort(Trim(rest.substr(0, semi)));
  if (!hp) return std::unexpected(hp.error());
  hop.Host = hp->first;
  hop.Port = hp->second;
  hop.Params = Params();
  if (semi != std::string_view::npos) {
    auto p = ParseParams(rest.substr(semi), ';', ';', 0, true, true);
    if (!p) return std::unexpected(p.error());
    // ParseParams files an empty key for ";;" or a trailing ';'. Such a hop is refused here.
    for (auto& k : p->params.Keys())
      if (k.empty()) return std::unexpected(fmt::format("empty parameter in via header '{}'", text));
    hop.Params = std::move(p->params);
  }
  return hop;
}

// One header object holds the hops of the line in their order. An empty value still yields one
// piece, which parseViaHop refuses, so a parsed header has at least one hop.
std::expected<Headers, ParseErr> parseViaHeader(const std::string&, std::string_view v) {
  auto via = std::make_unique<ViaHeader>();
  for (auto part : Split(v, ',')) {
    auto hop = parseViaHop(part);
    if (!hop) return std::unexpected(hop.error());
    via->Hops.push_back(std::move(*hop));
  }
  Headers h;
  h.push_back(std::move(via));
  return h;
}

// name arrives in lower case and may be the compact form. To and From must hold exactly one
// address; a Contact line with several yields one ContactHeader per address, in order, which is
// why the parsers return a list.
std::expected<Headers, ParseErr> parseAddressHeader(const std::string& name, std::string_view v) {
  auto addrs = ParseAddressValues(v);
  if (!addrs) return std::unexpected(addrs.error());
  bool isTo = name == "to" || name == "t", isFrom = name == "from" || name == "f";
  if ((isTo || isFrom) && addrs->size() != 1)
    return std::unexpected(fmt::format("multiple {}: headers in message:\n{}: {}", isTo ? "to" : "from", name, v));
  Headers h;
  for (auto& a : *addrs) {
    std::unique_ptr<AddressHeader> hdr;
    if (isTo) hdr = std::make_unique<ToHeader>();
    else if (isFrom) hdr = std::make_unique<FromHeader>();
    else hdr = std::make_unique<ContactHeader>();
    hdr->DisplayName = a.displayName;
    hdr->Address = a.uri;
    hdr->Params = std::move(a.params);
    h.push_back(std::move(hdr));
  }
  return h;
}

// Serves both Route and Record-Route, told apart by the record flag. All addresses go into one
// header, and of each one just the URI is kept.
std::expected<Headers, ParseErr> parseRoute(const std::string& name, std::string_view v) {
  auto addrs = ParseAddressValues(v);
  if (!addrs) return std::unexpected(addrs.error());
  auto r = std::make_unique<RouteHeader>();
  r->record = name == "record-route";
  for (auto& a : *addrs) r->Addresses.push_back(a.uri);
  Headers h;
  h.push_back(std::move(r));
  return h;
}

// Maps lower-case names, long and compact, to their parsers, so lookups must lower the name first.
// The table is built once, on the first call. A name missing here is not an error: ParseHeader
// stores that header as a GenericHeader.
const std::unordered_map<std::string, HeaderParser>& headerParserTable() {
  static const std::unordered_map<std::string, HeaderParser> table = {
      {"to", parseAddressHeader},
      {"t", parseAddressHeader},
      {"from", parseAddressHeader},
      {"f", parseAddressHeader},
      {"contact", parseAddressHeader},
      {"m", parseAddressHeader},
      {"call-id", parseCallID},
      {"i", parseCallID},
      {"cseq", parseCSeq},
      {"via", parseViaHeader},
      {"v", parseViaHeader},
      {"max-forwards", parseNumber<MaxForwards>},
      {"content-length", parseNumber<ContentLength>},
      {"l", parseNumber<ContentLength>},
      {"expires", parseNumber<Expires>},
      {"user-agent", parseText<UserAgentHeader>},
      {"allow", parseList<AllowHeader>},
      {"content-type", parseText<ContentType>},
      {"c", parseText<ContentType>},
      {"accept", parseText<Accept>},
      {"supported", parseList<SupportedHeader>},
      {"k", parseList<SupportedHeader>},
      {"route", parseRoute},
      {"record-route", parseRoute},
  };
  return table;
}

// The token characters of SIP, used for header names and for the method. An empty string is not a
// token.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::string_view("-.!%*_+`'~").find(char(c)) != std::string_view::npos)) return false;
  return true;
}

}  // namespace

// A request line has exactly two spaces and ends with the version, as in "INVITE sip:a@h SIP/2.0".
// The count comes first, so f[2] exists.
bool isRequest(std::string_view line) {
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  auto f = Split(line, ' ');
  return f[2].size() >= 3 && HasPrefixFold(f[2], "sip");
}

// The version comes first here, and more than two spaces are fine because the reason phrase may
// hold some. An empty reason still needs the space before it.
bool isResponse(std::string_view line) {
  if (std::count(line.begin(), line.end(), ' ') < 2) return false;
  auto f = Split(line, ' ');
  return f[0].size() >= 3 && HasPrefixFold(f[0], "sip");
}

std::expected<RequestLine, ParseErr> ParseRequestLine(std::string_view line) {
  auto f = Split(line, ' ');
  if (f.size() != 3) return std::unexpected(fmt::format("request line should have 2 spaces: '{}'", line));
  RequestLine r;
  // Upper-cases ASCII letters, so "invite" becomes INVITE. Other bytes pass through unchanged, and
  // Validate later checks that the method is a token.
  for (char c : f[0]) r.method += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  auto u = ParseURI(f[1]);
  if (!u) return std::unexpected(u.error());
  r.recipient = *u;
  r.version = std::string(f[2]);
  return r;
}

std::expected<StatusLine, ParseErr> ParseStatusLine(std::string_view line) {
  auto f = Split(line, ' ');
  if (f.size() < 3) return std::unexpected(fmt::format("status line has too few spaces: '{}'", line));
  StatusLine s;
  s.version = std::string(f[0]);
  // Any 16-bit number passes here; Validate applies the range 100 to 699.
  auto code = ParseUint<uint16_t>(f[1]);
  if (!code) return std::unexpected(code.error());
  s.code = *code;
  // Joins the reason again with the spaces it was split at: "SIP/2.0 404 Not Found" splits into
  // four pieces and gives "Not Found".
  for (size_t i = 2; i < f.size(); ++i) s.reason += (i > 2 ? " " : "") + std::string(f[i]);
  return s;
}

// Expects one unfolded header line. The first colon ends the name, so the value may hold more of
// them, as a URI does. The result may have several headers, since a Contact line is split by
// address.
std::expected<std::vector<HeaderPtr>, ParseErr> ParseHeader(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("field name with no value in header: {}", text));
  auto name = Trim(text.substr(0, colon));
  auto value = Trim(text.substr(colon + 1));
  auto lname = ToLower(name);
  auto& table = headerParserTable();
  if (auto it = table.find(lname); it != table.end()) return it->second(lname, value);
  // Names in the table need no check. An unknown name must be a token, and is then stored with its
  // original letter case.
  if (!IsToken(name)) return std::unexpected(fmt::format("invalid header name '{}'", name));
  std::vector<HeaderPtr> h;
  h.push_back(std::make_unique<GenericHeader>(std::string(name), std::string(value)));
  return h;
}

namespace {

// Reads lines ended by LF (a CR before it is dropped).
struct LineReader {
  std::string_view data;
  // Index of the byte after the last line returned. Once the blank line has been read it is the
  // start of the body, which both ParseMessage and FrameStream rely on.
  size_t pos = 0;
  // A blank line comes back as an empty view, while nullopt means that no LF is left. Text after
  // the last LF is not returned, and pos then stays where it was.
  std::optional<std::string_view> Next() {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    auto line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return line;
  }
};

// Returns an empty string for a valid message, otherwise the reason. The order matters: the
// presence checks come before the code that dereferences the CSeq. ParseMessage matches the
// wording of the version error to choose 505, so the two must change together.
std::string Validate(const Message& m) {
  // Repeats of these are refused. Max-Forwards and Content-Length may be absent; the others are
  // required by the checks that follow.
  for (auto name : {"call-id", "cseq", "from", "to", "max-forwards", "content-length"})
    if (m.GetHeaders(name).size() > 1) return fmt::format("more than one {} header", name);
  if (!m.GetCallID()) return "missing Call-ID";
  if (!m.GetCSeq()) return "missing CSeq";
  if (!m.From()) return "missing From";
  if (!m.To()) return "missing To";
  if (!m.GetViaHop()) return "missing Via";
  if (ToLower(m.SipVersion()) != "sip/2.0") return "unsupported SIP version " + m.SipVersion();
  if (m.IsRequest()) {
    // The cast relies on IsRequest() having told the two message classes apart.
    auto& r = static_cast<const Request&>(m);
    if (!IsToken(r.Method())) return "invalid method";
    if (ToLower(m.GetCSeq()->MethodName) != ToLower(r.Method())) return "CSeq method does not match the request";
    // SIP does not allow a header section in a Request-URI, although ParseSipURI accepts one
    // because other places may carry it.
    if (r.Recipient()->FHeaders.Length()) return "Request-URI holds headers";
    if (auto* mf = m.GetHeaders("max-forwards").empty() ? nullptr : dynamic_cast<MaxForwards*>(m.GetHeaders("max-forwards")[0]);
        mf && mf->Value > 255)
      return "Max-Forwards above 255";
  } else {
    auto& r = static_cast<const Response&>(m);
    if (r.StatusCode() < 100 || r.StatusCode() > 699) return "status code out of range";
  }
  return {};
}

}  // namespace

// Reads the start line, creates the message, adds the headers, sets the body and validates. A
// failure in the start line returns without msg and with status 0; later failures leave msg set so
// that a request can be answered.
ParseResult ParseMessage(std::string_view data, const Limits& limits) {
  ParseResult res;
  if (data.size() > limits.maxMessage) {
    res.error = "message larger than the size limit";
    return res;
  }
  LineReader rd{data};
  auto start = rd.Next();
  // Leading CR LF is not skipped here, so a caller that frames a stream must pass the data from
  // Frame::skip on.
  if (!start || start->empty()) {
    res.error = "no start line";
    return res;
  }
  if (isRequest(*start)) {
    auto rl = ParseRequestLine(*start);
    if (!rl) {
      res.error = "parserMessageParseRequestLine" + std::string(*start) + " err:" + rl.error();
      return res;
    }
    res.msg = Request::New("", rl->method, rl->recipient, rl->version, {}, "");
  } else if (isResponse(*start)) {
    auto sl = ParseStatusLine(*start);
    if (!sl) {
      res.error = "parserMessageParseStatusLine" + std::string(*start) + " err:" + sl.error();
      return res;
    }
    res.msg = Response::New("", sl->version, sl->code, sl->reason, {}, "");
  } else {
    res.error = "unknown startlint type";
    return res;
  }
  auto& m = *res.msg;
  std::string buf;
  std::string firstError;
  size_t count = 0;
  bool ended = false;
  // Parses the header collected in buf. It is called when the next header or the blank line
  // arrives, since before that a folded line may still extend the header. After an error the loop
  // goes on and just the first error is kept, so the headers that do parse remain available for an
  // error response.
  auto flush = [&] {
    if (buf.empty()) return;
    // Counts headers after unfolding. Those past the limit are dropped without being parsed.
    if (++count > limits.maxHeaders) {
      if (firstError.empty()) firstError = "too many headers";
    } else if (auto hs = ParseHeader(buf); hs) {
      for (auto& h : *hs) m.AppendHeader(std::move(h));
    } else if (firstError.empty()) {
      firstError = fmt::format("skip header '{}' due to error: {}", buf, hs.error());
    }
    buf.clear();
  };
  while (auto line = rd.Next()) {
    if (line->empty()) {
      flush();
      ended = true;
      break;
    }
    if (IsBlank(line->front())) {
      // A folded line before the first header has nothing to continue and is ignored. Otherwise
      // "Subject: a" followed by " b" is joined with one more space, and the blank that opens the
      // folded line stays as well.
      if (!buf.empty()) {  // a folded line continues the header before it
        buf += ' ';
        buf += *line;
      }
      continue;
    }
    flush();
    buf = *line;
  }
  // A response is not itself answered, so its errors keep status 0.
  int bad = m.IsRequest() ? 400 : 0;
  // Returns without flushing, so the last header read is not in msg in this case.
  if (!ended) {
    res.error = "header section not ended by a blank line";
    res.status = bad;
    return res;
  }
  std::string_view rest = data.substr(rd.pos);
  // With Content-Length 5 and 8 bytes left, the body is the first 5. With 8 announced and 5 there,
  // the message gets an error but keeps those 5 bytes. Without the header, everything after the
  // blank line is the body.
  if (auto* cl = m.GetContentLength()) {
    if (cl->Value > rest.size()) {
      if (firstError.empty()) firstError = fmt::format("body shorter than Content-Length {}", cl->Value);
    } else {
      rest = rest.substr(0, cl->Value);  // bytes past it are not part of this message
    }
  }
  if (!rest.empty()) m.SetBody(std::string(rest), false);
  // Validation runs just when nothing failed before, so an earlier and more exact error is not
  // replaced.
  if (firstError.empty()) firstError = Validate(m);
  if (!firstError.empty()) {
    res.error = firstError;
    // 505 for a request with an unsupported version, 400 for other faulty requests and 0 for a
    // response.
    res.status = firstError.starts_with("unsupported SIP version") && bad ? 505 : bad;
  }
  return res;
}

// Finds where the first message ends without building it. It keeps no state between calls: on
// nullopt the caller adds bytes and calls again with the whole buffer, and the scan restarts from
// the front.
std::expected<std::optional<Frame>, ParseErr> FrameStream(std::string_view buf, const Limits& limits) {
  Frame f;
  while (f.skip < buf.size() && (buf[f.skip] == '\r' || buf[f.skip] == '\n')) ++f.skip;
  auto data = buf.substr(f.skip);
  LineReader rd{data};
  std::optional<uint64_t> length;
  bool first = true;
  while (true) {
    size_t before = rd.pos;
    auto line = rd.Next();
    if (!line) {
      // Without this check, a peer that does not send the blank line could make the caller buffer
      // without limit.
      if (data.size() > limits.maxMessage) return std::unexpected(std::string("message larger than the size limit"));
      return std::nullopt;
    }
    if (rd.pos > limits.maxMessage) return std::unexpected(std::string("message larger than the size limit"));
    if (line->empty()) break;
    // The start line is passed over because it may hold a colon, as in "INVITE sip:a@h SIP/2.0",
    // and must not be read as a header.
    if (first) {
      first = false;
      continue;
    }
    (void)before;
    // A folded line belongs to the header before it, so text in it that looks like Content-Length
    // does not count.
    if (IsBlank(line->front())) continue;
    auto colon = line->find(':');
    // A line without a colon does not affect the framing; ParseMessage reports it later.
    if (colon == std::string_view::npos) continue;
    auto name = ToLower(Trim(line->substr(0, colon)));
    if (name != "content-length" && name != "l") continue;
    auto n = ParseUint<uint64_t>(Trim(line->substr(colon + 1)));
    if (!n) return std::unexpected(std::string("parse Content-Length failed"));
    // Two different lengths would leave the end of the message unclear. Equal repeats pass here,
    // but Validate still refuses a message with more than one.
    if (length && *length != *n) return std::unexpected(std::string("conflicting Content-Length headers"));
    length = *n;
  }
  if (!length) length = 0;  // a stream message without Content-Length has no body
  if (rd.pos + *length > limits.maxMessage) return std::unexpected(std::string("message larger than the size limit"));
  // rd.pos is the size of the start line and headers with the blank line. With 300 such bytes and
  // a length of 50, a buffer of 320 bytes has to wait until 350 are there.
  if (data.size() < rd.pos + *length) return std::nullopt;
  // Counted from the start line, without the skipped bytes, so a caller removes skip + length
  // bytes from its buffer.
  f.length = rd.pos + *length;
  return f;
}

}  // namespace sip
