/*
 * Turns values into JSON text and JSON text into a DOM, and supplies the non-template half that
 * the header's templates call. On the way out, the Append functions add to the end of the caller's
 * string, so nested values build up one buffer without temporaries. On the way in, detail::Doc
 * parses the text into a DOM, the templates walk it through the small accessors in detail, and
 * DecodeState keeps the first type mismatch with its key path. Strings and floats inside a DOM go
 * through the same Append functions as record fields, so both come out in the same form.
 */
#include "lib/pkg/web/jsonx.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace jsonx {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // Checked before the loop reads the continuation bytes, so a sequence cut off by the end of s
  // gives 0 instead of a read past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The bit patterns alone would let through overlong forms, surrogates and values above U+10FFFF.
  // For example, C0 80 decodes to 0, which is below 0x80 for a two-byte form, so it is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// A template because json and ordered_json are distinct types. Members are written in the DOM's
// own order: sorted by key for json, insertion order for ordered_json. It recurses once per
// nesting level.
template <class J>
void AppendDom(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      AppendInt(out, v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      AppendUint(out, v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      AppendBase64(out, std::vector<std::uint8_t>(b.begin(), b.end()));
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendDom(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        AppendDom(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}
}  // namespace

// Go's encoding: HTML-sensitive characters, control characters, U+2028/2029 escaped; bad
// UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

namespace {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
// The high bit of a byte of w set when some byte of w is below n (n <= 128): a filter that
// never misses, exact enough for "any".
constexpr std::uint64_t BytesBelow(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
// The XOR turns a byte equal to c into 0, the one value below 1, so the test for "equal to c"
// becomes the test for "below 1".
constexpr std::uint64_t BytesOf(std::uint64_t w, unsigned char c) { return BytesBelow(w ^ (kOnes * c), 1); }
// The byte-wise form of the test Plain makes on whole words. The two must list the same
// characters, or the result would depend on where in the string a character stands.
bool Escaped(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&'; }
}  // namespace

// Eight bytes at a time: replies of many plain addresses spent most of their time here.
bool Plain(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads the word at any alignment. Byte order does not matter, because the only
    // question is whether some byte matches, not which one.
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHighs) | BytesBelow(w, 0x20) | BytesOf(w, '"') | BytesOf(w, '\\') | BytesOf(w, '<') | BytesOf(w, '>') |
        BytesOf(w, '&'))
      return false;
  }
  // The last 0 to 7 bytes, too few for a whole word.
  for (; i < s.size(); ++i)
    if (Escaped(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void AppendEscaped(std::string& out, std::string_view s) {
  if (Plain(s)) {
    out.append(s);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!Escaped(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the lowest bit of the third byte matches
    // both. n == 3 guarantees that the two later bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  out.append(s.substr(start));
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest result, for the smallest int64, has 20 characters, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Go's float form: shortest digits, plain notation for 1e-6 <= |v| < 1e21, else an exponent
// without leading zeros ("1e-7", "1e+21"). NaN and infinities have no JSON form: null.
void AppendFloat(std::string& out, double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but must be written as "0", not with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (is32) {
    // The digits must be the shortest for a float: 0.1f gives "0.1", while its value widened to
    // double would give 0.10000000149011612.
    float f = static_cast<float>(v);
    exp = a != 0 && (a < 1e-6f || a >= 1e21f);
    auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
    if (!exp) {
      out.append(buf, r.ptr);
      return;
    }
    *r.ptr = '\0';
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    if (!exp) {
      out.append(buf, r.ptr);
      return;
    }
    *r.ptr = '\0';
  }
  // "1e-07" -> "1e-7"
  std::string s(buf);
  auto e = s.find('e');
  // Acts only on a two-digit exponent with a leading zero, where "e", the sign and the digits make
  // 4 characters. "1e+21" has no zero there, and "1e-100" has 5 characters from the "e" on; both
  // stay as they are.
  if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

std::string Base64Encode(std::string_view in, bool url, bool pad) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* k = url ? kUrl : kStd;
  auto b = [&](std::size_t j) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[j])); };
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  // One byte left over gives two characters, two bytes give three. For "M" (0x4D), n is 0x4D0000,
  // the indexes are 19 and 16, and the text is "TQ", or "TQ==" with padding.
  if (in.size() - i == 1) {
    std::uint32_t n = b(i) << 16;
    out += {k[n >> 18], k[(n >> 12) & 63]};
    if (pad) out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in, bool url) {
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  // Padding is removed only when the length is a multiple of 4, and at most two signs. An "=" left
  // anywhere else fails in val.
  if (in.size() % 4 == 0 && !in.empty()) {
    if (in.back() == '=') in.remove_suffix(1);
    if (in.back() == '=') in.remove_suffix(1);
  }
  // A single leftover character carries 6 bits, less than a byte, so no input encodes to this
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top of acc harmlessly, since no more than the lowest 12 are still
    // needed. "TQ" gives 19 * 64 + 16 = 1232; with 12 bits held, 1232 >> 4 is 77, "M", and the
    // last 4 bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& v) {
  out.push_back('"');
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), false, true);
  out.push_back('"');
}

void AppendJSON(std::string& out, const nlohmann::json& v) { AppendDom(out, v); }
void AppendJSON(std::string& out, const nlohmann::ordered_json& v) { AppendDom(out, v); }

std::string DecodeError::Error() const {
  switch (kind) {
    case kEOF: return "EOF";
    case kUnexpectedEOF: return "unexpected EOF";
    case kType:
      if (field.empty()) return "json: cannot unmarshal " + value + " into Go value of type " + type;
      return "json: cannot unmarshal " + value + " into Go struct field ." + field + " of type " + type;
    case kInvalidTarget: return "json: Unmarshal(nil)";
    case kSyntax: break;
  }
  return msg;
}

void DecodeState::TypeError(const nlohmann::json& v, std::string_view type) {
  // Keeps the first mismatch and lets decoding go on, so later fields are still filled in.
  if (err_) return;
  DecodeError e;
  e.kind = DecodeError::kType;
  e.offset = total_;
  switch (v.type()) {
    case nlohmann::json::value_t::string: e.value = "string"; break;
    case nlohmann::json::value_t::boolean: e.value = "bool"; break;
    case nlohmann::json::value_t::array: e.value = "array"; break;
    case nlohmann::json::value_t::object: e.value = "object"; break;
    case nlohmann::json::value_t::number_float: {
      std::string n;
      AppendFloat(n, v.get<double>());
      e.value = "number " + n;
      break;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: e.value = "number " + v.dump(); break;
    default: e.value = "number";
  }
  e.type = type;
  // The path is joined into owned text now, because the entries are views and are popped as
  // decoding returns. Only record fields are pushed, so list indexes and map keys do not appear in
  // it.
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i) e.field += '.';
    e.field += path_[i];
  }
  err_ = std::move(e);
}

namespace detail {

// The parser stores non-negative whole numbers as unsigned and negative ones as signed: 5 is Uint
// and -5 is Int. Code that accepts integers has to handle both.
Kind KindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_integer: return Kind::Int;
    case nlohmann::json::value_t::number_unsigned: return Kind::Uint;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}
// These accessors exist because the header sees only forward declarations of the DOM types.
// Callers check KindOf first, as get and get_ref throw on a type that does not fit; AsFloat also
// takes Int and Uint.
bool AsBool(const nlohmann::json& j) { return j.get<bool>(); }
std::int64_t AsInt(const nlohmann::json& j) { return j.get<std::int64_t>(); }
std::uint64_t AsUint(const nlohmann::json& j) { return j.get<std::uint64_t>(); }
double AsFloat(const nlohmann::json& j) { return j.get<double>(); }
const std::string& AsString(const nlohmann::json& j) { return j.get_ref<const std::string&>(); }
std::size_t Size(const nlohmann::json& j) { return j.size(); }
// The index is not checked and must be below Size(j).
const nlohmann::json& At(const nlohmann::json& j, std::size_t i) { return j[i]; }
// A plain function pointer with a context keeps the iteration here, where the DOM type is
// complete. ForEachMember passes the address of its callable as ctx, so it is used only during
// this call.
void ForEachMemberRaw(const nlohmann::json& j, MemberFn fn, void* ctx) {
  for (auto it = j.begin(); it != j.end(); ++it) fn(ctx, it.key(), it.value());
}
void Assign(nlohmann::json& dst, const nlohmann::json& src) { dst = src; }
// Encodes the DOM afresh, so a Raw filled by Decode holds compact text with sorted keys, not the
// bytes that were read.
std::string Dump(const nlohmann::json& j) {
  std::string out;
  AppendJSON(out, j);
  return out;
}
bool IsNull(const nlohmann::json& j) { return j.is_null(); }
bool IsNull(const nlohmann::ordered_json& j) { return j.is_null(); }
// Goes through text to convert between the two DOM types. Members arrive in src's sorted order;
// the order in the input was already lost when src was built.
void Assign(nlohmann::ordered_json& dst, const nlohmann::json& src) { dst = nlohmann::ordered_json::parse(src.dump()); }

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Held by pointer because the type is incomplete in the header, so creation and deletion have to
// be here. The value starts as null, which makes get() valid before Parse.
Doc::Doc() : p_(new nlohmann::json()) {}
Doc::~Doc() { delete p_; }

std::optional<DecodeError> Doc::Parse(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  // Empty or blank input is reported as EOF, apart from a value that starts and is cut short.
  if (i == data.size()) {
    DecodeError e;
    e.kind = DecodeError::kEOF;
    return e;
  }
  try {
    // The true makes the handler throw on bad input, which is why the result of sax_parse is not
    // looked at. The false on the next line stops after the first value instead of requiring the
    // end of the data.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(*p_, true);
    nlohmann::json::sax_parse(data.begin(), data.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::parse_error& pe) {
    DecodeError e;
    // The byte position counts from 1, and trying to read past the end counts as one more. Cut-off
    // input such as {"a": has 5 bytes and fails at 6, while {"a":x} fails at 6 of 7 and names
    // data[5], the "x".
    if (pe.byte > data.size()) {
      e.kind = DecodeError::kUnexpectedEOF;
    } else {
      e.kind = DecodeError::kSyntax;
      e.offset = static_cast<std::int64_t>(pe.byte);
      char c = pe.byte >= 1 ? data[pe.byte - 1] : ' ';
      e.msg = std::string("invalid character '") + c + "' in JSON value";
    }
    return e;
  } catch (const nlohmann::json::exception& ex) {
    // Reached for errors other than bad syntax, such as a number too large for a double. They
    // carry no byte position, so offset stays 0.
    DecodeError e;
    e.kind = DecodeError::kSyntax;
    e.msg = ex.what();
    return e;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace jsonx
