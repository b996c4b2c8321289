// The decoder: lines, the section order check, the field decoders.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "fmt/format.h"
#include "lib/gbsdk/pkg/sdp/sdp.h"

namespace sdp {

namespace {

constexpr int64_t kNtpOffset = 2208988800;  // seconds from 1900 to 1970
// The values index kOrder, kSectionName and Decoder::pos, so all of them must change together.
enum Section { kSession = 0, kTime = 1, kMedia = 2 };
// The letters each section takes, in order. Positions count: index 10 of the session string is
// 'k', and Accept relies on that number.
constexpr std::string_view kOrder[] = {"vosiuepcbzka", "tr", "micbkayf"};
constexpr const char* kSectionName[] = {"s", "t", "m"};

std::string TypeName(char t) {
  switch (t) {
    case 'v': return "version";
    case 'o': return "origin";
    case 's': return "session name";
    case 'i': return "session info";
    case 'u': return "uri";
    case 'e': return "email";
    case 'p': return "phone";
    case 'c': return "connection data";
    case 'b': return "bandwidth";
    case 't': return "timing";
    case 'r': return "repeat times";
    case 'z': return "time zones";
    case 'k': return "encryption keys";
    case 'a': return "attribute";
    case 'm': return "media description";
    case 'y': return "ssrc";
    default: return std::string(1, t ? t : '?');
  }
}

using Err = std::string;
std::string DecodeError(std::string_view place, std::string_view reason) {
  return fmt::format("DecodeError in {}: {}", place, reason);
}
// Puts the outer context in front, so nested calls read from the outside in, as in "failed to
// decode media: failed to decode field: ...".
std::string Wrap(std::string_view ctx, const std::string& e) { return std::string(ctx) + ": " + e; }

// The whole string must be the number: "12x", an empty string, "+5" and a value too large for T
// are all refused, with the same message. A minus sign passes for signed types only.
template <class T>
std::expected<T, Err> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::unexpected(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  return v;
}

// Splits at single spaces, so "a b" gives two pieces, while "a  b" or a leading space is an error.
// An empty value gives one empty piece, not none, which matters to the callers that check the
// count. The pieces are views into v.
std::expected<std::vector<std::string_view>, Err> Subfields(std::string_view v, Section sec) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != ' ') continue;
    if (i == start && i < v.size())
      return std::unexpected(DecodeError(fmt::format("section {}", kSectionName[sec]), "unexpected second space in subfields"));
    out.push_back(v.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Reads a duration in seconds with an optional unit letter: "7d" is 7 * 86400 = 604800, "-1h" is
// -3600 and "90" is 90. A letter without a number is refused.
std::expected<int64_t, Err> Interval(std::string_view v) {
  if (v == "0") return 0;
  int64_t unit = 1;
  if (!v.empty()) {
    switch (v.back()) {
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      // A last character that is no unit stays in the text: a digit belongs to the number, and
      // anything else makes Number fail.
      default: unit = 0;
    }
    if (unit) v.remove_suffix(1);
    else unit = 1;
  }
  if (v.empty()) return std::unexpected(std::string("unit without value is invalid duration: unexpected EOF"));
  auto n = Number<int64_t>(v);
  if (!n) return std::unexpected(Wrap("unable to decode value", n.error()));
  return *n * unit;
}

// Zero means no time set and stays zero; 3724394400 becomes 1515405600. Times before 1970 come out
// negative.
int64_t FromNtp(uint64_t v) { return v == 0 ? 0 : static_cast<int64_t>(v) - kNtpOffset; }

// A small state machine over the lines. Run checks each letter against the current section with
// Accept, switches sections, and hands the line to Field, which stores it in m or, inside a media
// section, in cur.
struct Decoder {
  struct Line {
    char type;
    std::string value;
  };
  std::vector<Line> lines;
  Message m;
  // The media section being read; it joins m.Medias when leave closes the section.
  Media cur;
  Section sec = kSession;
  // One position per section: how many of its lines have been counted, leaving out a= and b=. It
  // is not the index of the last letter, so skipping optional fields keeps the check lenient.
  // After v=, o= and s= it is 3, which refuses a second v= but still allows c= at index 7.
  size_t pos[3] = {0, 0, 0};
  // Counts from 1 over the kept lines; blank lines were dropped by Decode and do not count.
  size_t lineNo = 0;

  static bool InOrder(char t, Section s, size_t p) {
    auto o = kOrder[s];
    return p < o.size() && o.find(t, p) != std::string_view::npos;
  }
  // Tells whether a letter may come next, either in this section or in one that can follow it. The
  // recursion ends because it moves on to fixed positions: the time section falls back to the
  // session from index 10, and from there just the media section is left.
  static bool Accept(char t, Section s, size_t p) {
    if (InOrder(t, s, p)) return true;
    // After the time section the session can go on with k= or a=, the letters from index 10.
    if (s == kTime) return Accept(t, kSession, 10);
    // Once the m= line has been read, media letters are taken in any order and may repeat; a
    // further m= passes too and opens the next media in Run.
    if (s == kMedia) return p != 0 && Accept(t, kMedia, 0);
    return (p < 10 && Accept(t, kTime, 0)) || Accept(t, kMedia, 0);
  }

  // Parses "nettype addrtype address" with optional "/" parts. Work goes into a local copy, so c
  // stays as it was when anything fails.
  std::expected<void, Err> Connection(std::string_view v, ConnectionData& c) {
    auto place = fmt::format("{}/{} at line {}", kSectionName[sec], TypeName('c'), lineNo);
    std::vector<std::string_view> f;
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); ++i)
      if (i == v.size() || v[i] == ' ') {
        f.push_back(v.substr(start, i - start));
        start = i + 1;
      }
    if (f.size() > 3) return std::unexpected(DecodeError(place, "unexpected subfield count"));
    // Missing pieces become empty views, so "IN IP4" is caught below as an empty
    // connection-address.
    f.resize(3);
    if (f[0].empty()) return std::unexpected(DecodeError(place, "nettype is empty"));
    if (f[1].empty()) return std::unexpected(DecodeError(place, "addrtype is empty"));
    if (f[2].empty()) return std::unexpected(DecodeError(place, "connection-address is empty"));
    ConnectionData out;
    out.NetworkType = f[0];
    out.AddressType = f[1];
    std::vector<std::string_view> parts;
    start = 0;
    for (size_t i = 0; i <= f[2].size(); ++i)
      if (i == f[2].size() || f[2][i] == '/') {
        parts.push_back(f[2].substr(start, i - start));
        start = i + 1;
      }
    if (parts.size() > 3) return std::unexpected(DecodeError(place, "unexpected fourth element in address"));
    // The IP version comes from the address text, not from AddressType; IsV4 below depends on this
    // call.
    if (!out.SetIP(parts[0])) return std::unexpected(std::string("invalid IP"));
    // Parsing as int first lets the range be checked: 255 passes, while 256 and -1 are refused.
    auto num = [](std::string_view s) -> std::expected<uint8_t, Err> {
      auto n = Number<int>(s);
      if (!n || *n < 0 || *n > 255) return std::unexpected(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
      return static_cast<uint8_t>(*n);
    };
    // Three parts are address, TTL and address count: "/127/3" gives TTL 127 and 3 addresses. IPv6
    // has no TTL, so its single extra part is the count, while for IPv4 a single part is the TTL.
    if (parts.size() == 3) {
      if (!out.IsV4()) return std::unexpected(DecodeError(place, "unexpected TTL for IPv6"));
      auto t = num(parts[1]);
      if (!t) return std::unexpected(t.error());
      auto a = num(parts[2]);
      if (!a) return std::unexpected(a.error());
      out.TTL = *t;
      out.Addresses = *a;
    } else if (parts.size() == 2) {
      auto n = num(parts[1]);
      if (!n) return std::unexpected(Wrap(fmt::format("bad connection data <{}> at <{}>", parts[1], f[2]), n.error()));
      (out.IsV4() ? out.TTL : out.Addresses) = *n;
    }
    c = out;
    return {};
  }

  // Splits at the first colon, so "rtpmap:96 PS/90000" gives rtpmap and "96 PS/90000", and later
  // colons stay in the value. A flag such as "recvonly" has an empty value; a colon with nothing
  // after it is refused.
  std::expected<std::pair<std::string, std::string>, Err> KV(std::string_view v) {
    auto colon = v.find(':');
    if (colon == std::string_view::npos) return std::pair{std::string(v), std::string()};
    if (colon + 1 == v.size())
      return std::unexpected(DecodeError(fmt::format("section {}", kSectionName[sec]), "attribute without value"));
    return std::pair{std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
  }

  // Stores one line whose place Run has already checked. The letters i, c, b, k and a go to cur
  // inside a media section and to the message otherwise.
  std::expected<void, Err> Field(char t, std::string_view v) {
    bool inMedia = sec == kMedia;
    auto place = fmt::format("section {}", kSectionName[sec]);
    switch (t) {
      case 'v': {
        auto n = Number<int64_t>(v);
        if (!n) return std::unexpected(Wrap("failed to parse version", n.error()));
        m.Version = *n;
        return {};
      }
      case 'o': {
        // The user name stays text, whatever its length, while the session id and version must fit
        // int64_t.
        auto f = Subfields(v, sec);
        if (!f) return std::unexpected(Wrap("failed to decode origin", f.error()));
        if (f->size() != 6)
          return std::unexpected(
              Wrap("failed to decode origin", DecodeError(place, fmt::format("unexpected subfields count {} != {}", f->size(), 6))));
        auto id = Number<int64_t>((*f)[1]);
        if (!id) return std::unexpected(Wrap("failed to decode sess-id", id.error()));
        auto ver = Number<int64_t>((*f)[2]);
        if (!ver) return std::unexpected(Wrap("failed to decode sess-version", ver.error()));
        m.Origin = {std::string((*f)[0]), *id, *ver, std::string((*f)[3]), std::string((*f)[4]), std::string((*f)[5])};
        return {};
      }
      case 's': m.Name = v; return {};
      case 'i': (inMedia ? cur.Title : m.Info) = v; return {};
      case 'u': m.URI = v; return {};
      case 'e': m.Email = v; return {};
      case 'p': m.Phone = v; return {};
      case 'c': {
        auto r = Connection(v, inMedia ? cur.Connection : m.Connection);
        if (!r) return std::unexpected(Wrap("failed to decode connection data", r.error()));
        return {};
      }
      case 'b': {
        auto kv = KV(v);
        if (!kv) return std::unexpected(Wrap("failed to decode bandwidth", kv.error()));
        // KV lets a flag without a colon through, but a bandwidth needs its number, so "AS" alone
        // is refused here.
        if (kv->second.empty()) return std::unexpected(Wrap("failed to decode bandwidth", DecodeError(place, "no value specified")));
        if (kv->first != "AS" && kv->first != "CT" && kv->first != "TIAS")
          return std::unexpected(Wrap("failed to decode bandwidth", DecodeError(place, fmt::format("bad bandwidth type {}", kv->first))));
        auto n = Number<int64_t>(kv->second);
        if (!n) return std::unexpected(Wrap("failed to convert decode bandwidth", n.error()));
        (inMedia ? cur.Bandwidths : m.Bandwidths)[kv->first] = *n;
        return {};
      }
      case 't': {
        // Exactly one space is wanted; a line with no space fails with the same message.
        auto sp = v.find(' ');
        if (sp == std::string_view::npos || v.find(' ', sp + 1) != std::string_view::npos)
          return std::unexpected(Wrap("failed to decode timing", DecodeError(place, "unexpected second space in timing")));
        auto a = Number<uint64_t>(v.substr(0, sp));
        if (!a) return std::unexpected(Wrap("failed to parse start time", a.error()));
        auto b = Number<uint64_t>(v.substr(sp + 1));
        if (!b) return std::unexpected(Wrap("failed to parse end time", b.error()));
        m.Timing.push_back({FromNtp(*a), FromNtp(*b), 0, 0, {}});
        return {};
      }
      case 'r': {
        // A repeat belongs to the latest timing, so without one there is nothing to attach it to,
        // and back() below would be undefined.
        if (m.Timing.empty()) return std::unexpected(Wrap("failed to decode repeat", DecodeError(place, "repeat without timing")));
        auto f = Subfields(v, sec);
        if (!f) return std::unexpected(Wrap("failed to decode repeat", f.error()));
        if (f->size() < 3)
          return std::unexpected(Wrap("failed to decode repeat", DecodeError(place, fmt::format("unexpected subfields count {} < 3", f->size()))));
        auto rep = Interval((*f)[0]);
        if (!rep) return std::unexpected(Wrap("failed to decode repeat interval", rep.error()));
        auto act = Interval((*f)[1]);
        if (!act) return std::unexpected(Wrap("failed to decode active duration", act.error()));
        auto& tm = m.Timing.back();
        tm.Repeat = *rep;
        tm.Active = *act;
        // The first two fields are the interval and the active time, and the rest are offsets: "7d
        // 1h 0 25h" gives Repeat 604800, Active 3600 and Offsets 0 and 90000.
        for (size_t k = 2; k < f->size(); ++k) {
          auto o = Interval((*f)[k]);
          if (!o) return std::unexpected(Wrap(fmt::format("failed to decode offset {}", k - 2), o.error()));
          tm.Offsets.push_back(*o);
        }
        return {};
      }
      case 'z': {
        auto f = Subfields(v, sec);
        if (!f) return std::unexpected(Wrap("failed to decode tz-adjustments", f.error()));
        // The fields come in pairs of time and offset, and the loop reads k + 1, so the count must
        // be even. An empty z= counts as one field and is refused.
        if (f->size() % 2)
          return std::unexpected(Wrap("failed to decode tz-adjustments", DecodeError(place, fmt::format("unexpected subfields count {}", f->size()))));
        for (size_t k = 0; k < f->size(); k += 2) {
          auto a = Number<uint64_t>((*f)[k]);
          if (!a) return std::unexpected(Wrap("failed to decode adjustment start", a.error()));
          auto o = Interval((*f)[k + 1]);
          if (!o) return std::unexpected(Wrap("failed to decode offset", o.error()));
          m.TZAdjustments.push_back({FromNtp(*a), *o});
        }
        return {};
      }
      case 'k': {
        auto kv = KV(v);
        if (!kv) return std::unexpected(Wrap("failed to decode encryption", kv.error()));
        (inMedia ? cur.Encryption : m.Encryption) = {kv->first, kv->second};
        return {};
      }
      case 'a': {
        auto kv = KV(v);
        if (!kv) return std::unexpected(Wrap("failed to decode attribute", kv.error()));
        (inMedia ? cur.Attributes : m.Attributes).push_back({kv->first, kv->second});
        return {};
      }
      case 'm': {
        auto f = Subfields(v, sec);
        if (!f) return std::unexpected(Wrap("failed to decode media description", f.error()));
        // Type, port and protocol are required; the formats after them may be missing, which
        // leaves Formats empty.
        if (f->size() < 3)
          return std::unexpected(
              Wrap("failed to decode media description", DecodeError(place, fmt::format("unexpected subfields count {} < 3", f->size()))));
        MediaDescription d;
        d.Type = (*f)[0];
        auto portField = (*f)[1];
        // "49170/2" gives Port 49170 and PortsNumber 2. Without a slash, substr with npos takes
        // the whole field as the port. Text after a second slash is ignored.
        auto slash = portField.find('/');
        auto port = Number<int64_t>(portField.substr(0, slash));
        if (!port) return std::unexpected(Wrap("failed to decode port", port.error()));
        d.Port = *port;
        if (slash != std::string_view::npos) {
          auto rest = portField.substr(slash + 1);
          auto n = Number<int64_t>(rest.substr(0, rest.find('/')));
          if (!n) return std::unexpected(Wrap("failed to decode ports number", n.error()));
          d.PortsNumber = *n;
        }
        d.Protocol = (*f)[2];
        for (size_t k = 3; k < f->size(); ++k) d.Formats.emplace_back((*f)[k]);
        cur.Description = std::move(d);
        return {};
      }
      // These two are kept as attributes named by their letter, which is how Run finds the SSRC
      // afterwards.
      case 'y':
      case 'f':
        cur.Attributes.push_back({std::string(1, t), std::string(v)});
        return {};
    }
    return {};
  }

  std::expected<Message, Err> Run() {
    size_t saved = 0;
    // Closes the current section and returns to the session at the position it had when the
    // section was opened. For a media section this is also what stores cur.
    auto leave = [&] {
      if (sec == kMedia) m.Medias.push_back(std::move(cur));
      sec = kSession;
      pos[kSession] = saved;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      char t = lines[i].type;
      lineNo = i + 1;
      if (!Accept(t, sec, pos[sec])) {
        // A misplaced letter from this list is an error, but an unlisted one is skipped, so
        // extension lines do not fail the message.
        if (std::string_view("abcdeikmoprstuvz").find(t) == std::string_view::npos || !t) continue;  // unknown type
        auto e = Wrap(fmt::format("field {} is unexpected", TypeName(t)),
                      DecodeError(fmt::format("section {}", kSectionName[sec]),
                                  fmt::format("no matches in ordering array at {}[{}] for {}", kSectionName[sec], pos[sec], TypeName(t))));
        if (sec == kTime) return std::unexpected(Wrap("failed to decode timing", Wrap("decode failed", e)));
        if (sec == kMedia) return std::unexpected(Wrap("failed to decode media", Wrap("decode failed", e)));
        return std::unexpected(Wrap("decode failed", e));
      }
      // Attributes and bandwidths may repeat, so they do not move the position on.
      if (t != 'a' && t != 'b') ++pos[sec];
      if (sec == kSession && (t == 'm' || t == 't')) {
        // Taken after the increment above, so the line that opens a section counts as one session
        // line.
        saved = pos[kSession];
        sec = t == 'm' ? kMedia : kTime;
        pos[sec] = 0;
        if (t == 'm') cur = Media{};
        --i;  // read again as the first line of the new section
        continue;
      }
      // The line ends the time section and is read again by the session, which stores it or opens
      // a media section.
      if (sec == kTime && t != 't' && t != 'r') {
        leave();
        --i;
        continue;
      }
      // The position already includes this line: the m= that opened the section gives 1, so
      // anything above 1 means a new media begins.
      if (sec == kMedia && t == 'm' && pos[kMedia] > 1) {
        leave();
        --i;
        continue;
      }
      if (auto r = Field(t, lines[i].value); !r) {
        if (sec == kTime) return std::unexpected(Wrap("failed to decode timing", Wrap("decode failed", r.error())));
        if (sec == kMedia) return std::unexpected(Wrap("failed to decode media", Wrap("failed to decode field", r.error())));
        return std::unexpected(Wrap("failed to decode field", r.error()));
      }
    }
    // The last section has no following line to close it; without this the last media would be
    // lost.
    if (sec != kSession) leave();
    // An o= line with its six fields always fills the address, so an empty one means that no such
    // line was read.
    if (m.Origin.Address.empty())
      return std::unexpected(Wrap("failed to decode message", DecodeError("section s", "origin address not set")));
    if (m.Name.empty()) return std::unexpected(Wrap("failed to decode message", DecodeError("section s", "session name not set")));
    // The SSRC comes from the first y= line of the first media; without one it stays empty.
    if (m.SSRC.empty() && !m.Medias.empty()) m.SSRC = Value(m.Medias.front().Attributes, "y");
    // m is a member, not a local, so without the move it would be copied. The decoder is used up
    // after this.
    return std::move(m);
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Returns the first match; a missing key and a key with an empty value look the same to the
// caller.
std::string Value(const Attributes& a, std::string_view key) {
  for (auto& x : a)
    if (x.Key == key) return x.Value;
  return {};
}

// IPv4 addresses are kept as 16 bytes in IPv4-mapped form, so the first 12 bytes tell the two
// kinds apart. An IPv6 text that spells out a mapped address therefore counts as IPv4.
bool ConnectionData::IsV4() const {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return HasIP && std::memcmp(IP.data(), mapped, 12) == 0;
}

bool ConnectionData::SetIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(IP.data() + 12, &a4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(IP.data(), &a6, 16);
  } else {
    // IP and HasIP are untouched here, so a failed call keeps the earlier address.
    return false;
  }
  HasIP = true;
  return true;
}

std::string ConnectionData::IPString() const {
  if (!HasIP) return {};
  // INET6_ADDRSTRLEN is the longer of the two text lengths, so one buffer serves both kinds.
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsV4()) inet_ntop(AF_INET, IP.data() + 12, buf, sizeof buf);
  else inet_ntop(AF_INET6, IP.data(), buf, sizeof buf);
  return buf;
}

// Joins the values with single spaces: "96" and "PS/90000" become "96 PS/90000". An empty list
// gives a flag with no value.
void Media::AddAttribute(std::string key, const std::vector<std::string>& values) {
  std::string v;
  for (size_t i = 0; i < values.size(); ++i) v += (i ? " " : "") + values[i];
  Attributes.push_back({std::move(key), std::move(v)});
}

// Cuts the body into lines for Decoder::Run. Each piece is trimmed, which removes the CR of a CRLF
// line end, and blank pieces are dropped. One line without '=' fails the whole body.
std::expected<Message, std::string> Decode(std::string_view body) {
  Decoder d;
  size_t start = 0;
  // Going up to i == size() also picks up a last line that has no line end.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '\n') continue;
    auto piece = body.substr(start, i - start);
    start = i + 1;
    while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(Wrap("failed to decode", DecodeError("line", "delimiter \"=\" not found")));
    // The letter is the first character of the key; a key that is not ASCII is an unknown type.
    char t = eq == 0 || static_cast<unsigned char>(piece[0]) >= 0x80 ? 0 : piece[0];
    // Cutting at the first '=' keeps later ones in the value. Trimming took off spaces at the end
    // but not those right after the '=', so "o= x" reaches Subfields with its leading space and is
    // refused.
    d.lines.push_back({t, std::string(piece.substr(eq + 1))});
  }
  return d.Run();
}

}  // namespace sdp
