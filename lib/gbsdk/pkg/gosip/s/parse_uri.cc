// URIs, host and port, parameter lists and the address values of To, From, Contact and Route.
#include <charconv>

#include "fmt/format.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/text.h"

namespace sip {

namespace {

using text::IsBlank;
using text::Trim;

// End of the quoted string that opens at s[open] (the index of its closing quote), npos when
// it is not closed; a backslash escapes the next byte.
size_t QuoteEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    // A backslash as the last byte moves i past the end, so the loop stops and the string counts
    // as unclosed.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i;
  }
  return std::string_view::npos;
}

// Checks the characters and the brackets, not the structure of the address: a bracketed literal
// may hold hex digits, ':' and '.', a plain host letters, digits, '-', '.' and '_'.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    // A length below 3 means there is nothing between the brackets, so "[]" is refused.
    if (h.size() < 3 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

// A run of blanks counts as one separator, so "1  INVITE" gives two words. prevBlank starts false,
// so a leading blank yields an empty first word, while a trailing blank adds nothing. parseCSeq
// relies on the number of words, and gets its value already trimmed.
std::vector<std::string> SplitByWhitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool prevBlank = false;
  for (char c : text) {
    if (IsBlank(c)) {
      if (!prevBlank) words.push_back(std::exchange(cur, {}));
      prevBlank = true;
    } else {
      cur += c;
      prevBlank = false;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Splits "host", "host:port" and "[v6]:port". The returned Port stays unset when the text has no
// port, which callers can tell apart from an explicit one. The host keeps its brackets, so
// "[::1]:5060" gives "[::1]" and 5060.
std::expected<std::pair<std::string, Port>, ParseErr> ParseHostPort(std::string_view text) {
  std::string_view host = text, port;
  // Kept apart from port being empty, so that "host:" is refused as an invalid port while "host"
  // passes without one.
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    // The bracketed form must be handled first: its address holds colons, and the plain search for
    // ':' would cut it at the first of them.
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed '[' in host '{}'", text));
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::unexpected(fmt::format("bad host '{}'", text));
      port = text.substr(close + 2);
      hasPort = true;
    }
  } else if (auto c = text.find(':'); c != std::string_view::npos) {
    host = text.substr(0, c);
    port = text.substr(c + 1);
    hasPort = true;
  }
  if (!ValidHost(host)) return std::unexpected(fmt::format("invalid host '{}'", host));
  Port p;
  if (hasPort) {
    // Wider than the 16 bits of a port, so 65536 is read in full and then refused by the range
    // check rather than cut down by the cast to 0.
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The pointer check refuses trailing text: "5060x" parses as 5060 but stops before the 'x'.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v > 65535)
      return std::unexpected(fmt::format("invalid port '{}'", port));
    p = static_cast<uint16_t>(v);
  }
  return std::pair{std::string(host), p};
}

// Scans once, byte by byte, collecting a key and then a value in buf; store() files the pair at a
// separator, at the end character or at the end of the text. With start ';', sep ';' and end '?',
// the text ";a=1;b?x=y" gives a=1 and a bare b, with consumed 6, the index of the '?'. That leaves
// the next section for the caller to parse. Empty source is a success with no parameters and
// consumed 0.
std::expected<ParamsResult, ParseErr> ParseParams(std::string_view source, char start, char sep, char end,
                                                  bool quoteValues, bool permitSingletons) {
  ParamsResult r;
  if (source.empty()) return r;
  size_t i = 0;
  if (start) {
    if (source[0] != start)
      return std::unexpected(
          fmt::format("expected {} at start of key-value section; got {}. section was {}", start, source[0], source));
    i = 1;
  }
  std::string buf, key;
  bool parsingKey = true, inQuotes = false, quotedDone = false;
  // Files what has been collected and resets the state for the next parameter. A name without '='
  // is stored with nullopt, but "a=" with an empty string, so the two stay distinct. Where
  // singletons are permitted, two separators in a row file an empty key; parseViaHop checks for
  // that afterwards.
  auto store = [&]() -> std::expected<void, ParseErr> {
    if (parsingKey) {
      if (!permitSingletons)
        return std::unexpected(
            fmt::format("singleton param '{}' when parsing params which disallow singletons: \"{}\"", buf, source));
      r.params.Add(buf, std::nullopt);
    } else {
      r.params.Add(key, buf);
    }
    buf.clear();
    key.clear();
    parsingKey = true;
    quotedDone = false;
    return {};
  };
  for (; i < source.size(); ++i) {
    char c = source[i];
    if (inQuotes) {
      // The backslash stays in the stored value along with the byte it escapes; taking both here
      // keeps an escaped quote from closing the string.
      if (c == '\\' && i + 1 < source.size()) {
        buf += c;
        buf += source[++i];
      } else if (c == '"') {
        inQuotes = false;
        quotedDone = true;
        // Looks ahead past blanks, because after a closing quote just a separator, the end
        // character or the end of the text may follow. So a="x"y is refused instead of being
        // joined to xy.
        size_t n = i + 1;
        while (n < source.size() && IsBlank(source[n])) ++n;
        if (n < source.size() && source[n] != sep && source[n] != end)
          return std::unexpected(fmt::format("unexpected character {} after quoted param in \"{}\"", source[n], source));
      } else {
        buf += c;
      }
      continue;
    }
    if (end && c == end) {
      // The index of the end character itself, not the byte after it: ParseSipURI hands the
      // remainder on with its '?' still in front.
      r.consumed = i;
      if (auto s = store(); !s) return std::unexpected(s.error());
      return r;
    }
    if (c == sep) {
      if (auto s = store(); !s) return std::unexpected(s.error());
      continue;
    }
    if (c == '"' && quoteValues) {
      if (parsingKey) return std::unexpected(fmt::format("unexpected '\"' in parameter key in params \"{}\"", source));
      // A quote must open the value, so a=x"y" is refused.
      if (!buf.empty() || quotedDone) return std::unexpected(fmt::format("unexpected '\"' in params \"{}\"", source));
      inQuotes = true;
      continue;
    }
    if (c == '=') {
      // An unquoted value cannot hold '='; "a=b=c" fails, while a="b=c" passes because quoted
      // bytes are handled further up.
      if (!parsingKey) return std::unexpected(fmt::format("unexpected '=' char in value token: \"{}\"", source));
      if (buf.empty()) return std::unexpected(fmt::format("key of length 0 in params \"{}\"", source));
      key = std::move(buf);
      buf.clear();
      parsingKey = false;
      continue;
    }
    // Blanks and line ends outside quotes are dropped wherever they stand, so "a = 1" is stored as
    // a with the value 1.
    if (IsBlank(c) || c == '\r' || c == '\n') continue;
    buf += c;
  }
  if (inQuotes) return std::unexpected(fmt::format("unclosed quotes in parameter string: {}", source));
  // The last parameter has no separator after it, so it is filed here.
  r.consumed = source.size();
  if (auto s = store(); !s) return std::unexpected(s.error());
  return r;
}

// Fills uri as it goes, so after an error it may be partly set; ParseURI discards the object in
// that case. The order is scheme, user info, host and port, parameters, headers, with rest
// shrinking from the front at each step.
std::expected<void, ParseErr> ParseSipURI(std::string_view text, URI& uri) {
  if (text.size() < 3 || ToLower(text.substr(0, 3)) != "sip")
    return std::unexpected(fmt::format("invalid SIP uri protocol name in '{}'", text));
  size_t i = 3;
  if (i < text.size() && (text[i] == 's' || text[i] == 'S')) {
    uri.FIsEncrypted = true;
    ++i;
  }
  if (i >= text.size() || text[i] != ':')
    return std::unexpected(fmt::format("no ':' after protocol name in SIP uri '{}'", text));
  std::string_view rest = text.substr(i + 1);
  // User info is cut off before the host is parsed, since both may hold a ':'. In
  // "sip:bob:pw@host:5070" the first colon splits off the password and the last one belongs to the
  // port.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      uri.FUser = std::string(userinfo.substr(0, colon));
      uri.FPassword = std::string(userinfo.substr(colon + 1));
    } else {
      uri.FUser = std::string(userinfo);
    }
    rest = rest.substr(at + 1);
    if (rest.find('@') != std::string_view::npos)
      return std::unexpected(fmt::format("more than one '@' in SIP uri '{}'", text));
  }
  // Parameters come before headers in a SIP URI, so ';' is looked for first and '?' ends the host
  // part when there are no parameters.
  size_t hpEnd = rest.find(';');
  if (hpEnd == std::string_view::npos) hpEnd = rest.find('?');
  if (hpEnd == std::string_view::npos) hpEnd = rest.size();
  auto hp = ParseHostPort(rest.substr(0, hpEnd));
  if (!hp) return std::unexpected(hp.error());
  uri.FHost = hp->first;
  uri.FPort = hp->second;
  rest = rest.substr(hpEnd);
  if (rest.empty()) return {};
  if (rest.front() == ';') {
    // Ends at '?', so afterwards rest is either empty or starts with the '?' that the header
    // section needs.
    auto p = ParseParams(rest, ';', ';', '?', true, true);
    if (!p) return std::unexpected(p.error());
    uri.FUriParams = std::move(p->params);
    rest = rest.substr(p->consumed);
  }
  // Headers need a value, so singletons are refused: "?a=1&b" is an error. An empty rest, when the
  // URI stops after its parameters, passes with no headers.
  auto h = ParseParams(rest, '?', '&', 0, true, false);
  if (!h) return std::unexpected(h.error());
  uri.FHeaders = std::move(h->params);
  if (h->consumed != rest.size())
    return std::unexpected(fmt::format("internal error: parse of SIP uri ended early! '{}'", text));
  return {};
}

// Accepts sip and sips in any letter case. A lone "*" gets its own error, so a Contact of "*" does
// not parse.
std::expected<URIPtr, ParseErr> ParseURI(std::string_view text) {
  if (Trim(text) == "*") return std::unexpected(std::string("no Support *"));
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("no ':' in URI {}", text));
  auto scheme = ToLower(text.substr(0, colon));
  if (scheme != "sip" && scheme != "sips")
    return std::unexpected(fmt::format("unsupported URI schema {}", text.substr(0, colon)));
  auto uri = std::make_shared<URI>();
  if (auto r = ParseSipURI(text, *uri); !r) return std::unexpected(r.error());
  return uri;
}

// Handles three forms: a quoted name before <uri>, an unquoted or absent name before <uri>, and a
// bare URI. In the bracketed forms, parameters inside the brackets belong to the URI and those
// after '>' to the header. displayName is set to an empty string when there is no name.
std::expected<AddressValue, ParseErr> ParseAddressValue(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::unexpected(std::string("address-type header has empty body"));
  AddressValue v;
  v.displayName = std::string();
  std::string_view rest = text;
  if (text.front() == '"') {
    // The quoted name is skipped before '<' is searched for, so a name such as "a<b" does not
    // start the address early.
    auto close = QuoteEnd(text, 0);
    if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed quotes in header text: {}", text));
    std::string name;
    for (size_t i = 1; i < close; ++i) {
      // Unescapes the name: the backslash is dropped and the byte after it kept.
      if (text[i] == '\\' && i + 1 < close) ++i;
      name += text[i];
    }
    v.displayName = std::move(name);
    rest = Trim(text.substr(close + 1));
    if (rest.empty() || rest.front() != '<')
      return std::unexpected(fmt::format(
          "invalid character '{}' following display name in address line; expected '<': {}",
          rest.empty() ? ' ' : rest.front(), text));
  } else if (auto lt = text.find('<'); lt != std::string_view::npos) {
    v.displayName = std::string(Trim(text.substr(0, lt)));
    rest = text.substr(lt);
  } else {
    // addr-spec: no brackets, so the parameters after ';' belong to the header and the URI
    // itself may hold neither '?' nor ','.
    auto semi = text.find(';');
    // Without a ';', semi is npos and the substr takes the whole text.
    auto spec = Trim(text.substr(0, semi));
    if (spec.find_first_of("?, \t") != std::string_view::npos)
      return std::unexpected(fmt::format("address without '<' holds a reserved character: {}", text));
    auto u = ParseURI(spec);
    if (!u) return std::unexpected(u.error());
    v.uri = *u;
    if (semi != std::string_view::npos) {
      auto p = ParseParams(Trim(text.substr(semi)), ';', ';', ',', true, true);
      if (!p) return std::unexpected(p.error());
      v.params = std::move(p->params);
    }
    return v;
  }
  auto gt = rest.find('>');
  // gt is 1 for "<>", so an empty address is refused here too.
  if (gt == std::string_view::npos || gt == 1)
    return std::unexpected(fmt::format("'<' without closing '>' in address {}", text));
  auto u = ParseURI(rest.substr(1, gt - 1));
  if (!u) return std::unexpected(u.error());
  v.uri = *u;
  auto after = Trim(rest.substr(gt + 1));
  if (!after.empty()) {
    // The text after '>' must begin with ';', or ParseParams reports it.
    auto p = ParseParams(after, ';', ';', ',', true, true);
    if (!p) return std::unexpected(p.error());
    v.params = std::move(p->params);
  }
  return v;
}

// Splits at commas outside quotes and angle brackets, then parses the pieces one by one. The text
// "B, C" <sip:b@h>, <sip:c@h> with its quotes gives two addresses, not three. An empty piece is an
// error, so empty text or a trailing comma fails and a successful result holds at least one
// address.
std::expected<std::vector<AddressValue>, ParseErr> ParseAddressValues(std::string_view text) {
  std::vector<AddressValue> out;
  bool inBrackets = false;
  size_t pieceStart = 0;
  // Runs one step past the last byte so that the final piece, which has no comma after it, is
  // parsed by the same code.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        auto close = QuoteEnd(text, i);
        if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed quotes in header text: {}", text));
        // Jumps to the closing quote; the loop's increment then steps past it.
        i = close;
        continue;
      }
      if (c == '<') inBrackets = true;
      else if (c == '>') inBrackets = false;
      if (c != ',' || inBrackets) continue;
    }
    auto a = ParseAddressValue(text.substr(pieceStart, i - pieceStart));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
    pieceStart = i + 1;
  }
  return out;
}

}  // namespace sip
