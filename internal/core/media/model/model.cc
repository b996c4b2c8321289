/*
 * Turns the device core's records into JSON, column values and cache text, and back. Two JSON
 * paths share the reflected field list: jsonx::Marshal and Unmarshal go through the Codec
 * specialisations at the end, which mask or withhold credentials, while MarshalBinary and
 * UnmarshalBinary call EncodeObject and UnmarshalFields directly and keep the real values. The
 * JSON columns pass through jsonx as well, with ScanJSON as their common reader, and text arrays
 * have their own writer and parser. The small helpers for masking, stream names and default texts
 * hold no state.
 */
#include "internal/core/media/model/model.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace media {
namespace {

using jsonx::detail::Kind;
using jsonx::detail::KindOf;

// Writes the reflected fields without consulting T's own Codec. A Codec's Encode can therefore
// call it on its own type without recursing, and MarshalBinary gets the unmasked values from it.
template <class T>
void EncodeObject(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  jsonx::detail::EncodeFields(out, v, first);
  out.push_back('}');
}

// The reflected decoding of a record, for records whose Codec changes only the encoding.
template <class T>
void DecodeObject(const nlohmann::json& j, T& v, jsonx::DecodeState& st) {
  // null counts as no value: the record stays as it was and no error is recorded.
  if (KindOf(j) == Kind::Null) return;
  if (KindOf(j) != Kind::Object) return st.TypeError(j, "struct");
  jsonx::detail::ForEachMember(j, [&](std::string_view key, const nlohmann::json& e) {
    if (!jsonx::detail::DecodeField(v, key, e, st, false)) jsonx::detail::DecodeField(v, key, e, st, true);
  });
}

// A JSON column: text or bytes decode into a fresh document; NULL or any other value gives
// the empty document.
template <class T>
orm::Status ScanJSON(const orm::Value& v, T& dst) {
  // Decoding goes into a fresh value so that keys absent from the document take their defaults
  // instead of keeping what dst held, and so that a failed decode leaves dst unchanged.
  T fresh{};
  auto text = orm::TextOf(v);
  if (text && !text->empty()) {
    if (auto r = jsonx::Unmarshal(*text, fresh); !r) return orm::Fail(orm::Errc::kInvalid, r.error().Error());
  }
  dst = std::move(fresh);
  return {};
}

// The cache form: every field read back, past the API form's Codec.
template <class T>
std::expected<void, std::string> UnmarshalFields(std::string_view data, T& v) {
  // Calling DecodeObject rather than T's Codec matters for Channel, whose Codec would put back the
  // old account and groups and drop the cached ones. The fields are written into v as they are
  // read and the error is looked at last, so after a type error v may be partly filled; a parse
  // error leaves it alone.
  jsonx::detail::Doc doc;
  if (auto e = doc.Parse(data)) return std::unexpected(e->Error());
  jsonx::DecodeState st(static_cast<std::int64_t>(data.size()));
  DecodeObject(doc.get(), v, st);
  if (st.Err()) return std::unexpected(st.Err()->Error());
  return {};
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void AppendQuotedInt(std::string& out, std::int64_t v) {
  out.push_back('"');
  jsonx::AppendInt(out, v);
  out.push_back('"');
}

// An integer sent as a JSON string holding its decimal number; anything else is refused.
void DecodeQuotedInt(const nlohmann::json& j, std::int64_t& v, jsonx::DecodeState& st) {
  // null keeps the present value; only a string can change it.
  if (KindOf(j) == Kind::Null) return;
  if (KindOf(j) != Kind::String) return st.TypeError(j, "int64");
  const std::string& s = jsonx::detail::AsString(j);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is not part of the number, so the end test
  // refuses "12x", and ec refuses text with no number as well as values outside 64 bits. v is
  // assigned only after all tests pass.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return st.TypeError(j, "int64");
  v = n;
}

}  // namespace

// The mask has one fixed length, so it does not show how long the password is.
std::string MaskedPassword(std::string_view password) {
  return password.empty() ? std::string() : std::string(kPasswordMask);
}

std::string MaskURLCredentials(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first of these characters, so an "@" in a later path or query is not
  // taken for the end of the user information.
  std::size_t end = url.find_first_of("/?#", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
  // The last "@" separates the host, so a password holding "@" is masked whole: "u:a@b@h" has the
  // user information "u:a@b".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view info = authority.substr(0, at);
  // The first colon ends the user name; further colons belong to the password.
  std::size_t colon = info.find(':');
  if (colon == std::string_view::npos || colon + 1 == info.size()) return std::string(url);
  std::string out(url.substr(0, host + colon + 1));
  out += kPasswordMask;
  out += url.substr(host + at);
  return out;
}

bool ParseBoolWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// These column writers use jsonx::Marshal, so GBExt is stored in its Codec's form, with unset keys
// left out; ScanJSON restores those as defaults.
orm::Value Ability::DbValue() const { return orm::Value(jsonx::Marshal(*this)); }
orm::Status Ability::DbScan(const orm::Value& v) { return ScanJSON(v, *this); }
orm::Value DeviceExt::DbValue() const { return orm::Value(jsonx::Marshal(*this)); }
orm::Status DeviceExt::DbScan(const orm::Value& v) { return ScanJSON(v, *this); }
orm::Value GBExt::DbValue() const { return orm::Value(jsonx::Marshal(*this)); }
orm::Status GBExt::DbScan(const orm::Value& v) { return ScanJSON(v, *this); }
orm::Value ChannelExt::DbValue() const { return orm::Value(jsonx::Marshal(*this)); }
orm::Status ChannelExt::DbScan(const orm::Value& v) { return ScanJSON(v, *this); }
// Writes raw directly, because the Codec's Encode gives {} whatever raw holds. A document read
// from the column thus survives being written back.
orm::Value DeviceLogExt::DbValue() const { return orm::Value(raw.empty() ? std::string("{}") : raw); }
orm::Status DeviceLogExt::DbScan(const orm::Value& v) { return ScanJSON(v, *this); }

// Quoting each item keeps commas, braces, spaces and the word NULL inside it as plain text. The
// items x,y and an empty string give {"x,y",""}; an empty list gives {}.
orm::Value TextArray::DbValue() const {
  std::string out = "{";
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : (*this)[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return orm::Value(out + "}");
}

orm::Status TextArray::DbScan(const orm::Value& v) {
  auto text = orm::TextOf(v);
  if (!text) {
    // A NULL column reads as an empty list, while other values without text are an error.
    if (v.is_null()) return clear(), orm::Status{};
    return orm::Fail(orm::Errc::kInvalid, "text[]: unsupported value " + v.ToString());
  }
  std::string_view s = *text;
  auto bad = [&] { return orm::Fail(orm::Errc::kInvalid, "text[]: malformed array " + std::string(s)); };
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  // Items are collected aside and assigned at the end, so a malformed array leaves the present
  // contents untouched.
  std::vector<std::string> out;
  // last is the index of the closing brace, the bound for the whole scan. In {a,"b"} it is 6: the
  // first item ends at the comma at 2, the second starts at 3 and leaves i at 6, which ends the
  // loop.
  std::size_t i = 1, last = s.size() - 1;
  while (i < last) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < last && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the item.
        // The bound keeps the skip from landing on the closing brace.
        if (s[i] == '\\' && i + 1 < last) ++i;
        item.push_back(s[i++]);
      }
      // The closing brace was reached before a closing quote.
      if (i >= last) return bad();
      ++i;  // closing quote
    } else {
      std::size_t end = s.find(',', i);
      if (end == std::string_view::npos || end > last) end = last;
      std::string_view raw = s.substr(i, end - i);
      while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
      while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
      // Refuses empty unquoted items, as in {a,,b}, and nested arrays.
      if (raw.empty() || raw.front() == '{') return bad();
      // An unquoted NULL element becomes an empty string; a quoted "NULL" takes the branch above
      // and stays text.
      if (raw != "NULL") item = std::string(raw);
      i = end;
    }
    out.push_back(std::move(item));
    if (i < last) {
      if (s[i] != ',') return bad();
      // A comma must be followed by another item, so {a,} is refused.
      if (++i == last) return bad();
    }
  }
  assign(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return {};
}

// The protocol is compared exactly, case included. The result refers to a member, so it must not
// outlive the channel.
const std::string& Channel::GetID() const {
  if (Protocol == kProtocolONVIF || Protocol == kProtocolPLSDK || Protocol == kProtocolGB28181) return BID;
  return ID;
}

std::string Channel::GetTransport() const {
  std::string t = Upper(Transport);
  return t == "UDP" || t == "TCPA" ? t : std::string("TCP");
}

std::string Device::MarshalBinary() const {
  std::string out;
  EncodeObject(out, *this);
  return out;
}
std::expected<void, std::string> Device::UnmarshalBinary(std::string_view data) { return UnmarshalFields(data, *this); }

std::string Channel::MarshalBinary() const {
  std::string out;
  EncodeObject(out, *this);
  return out;
}
std::expected<void, std::string> Channel::UnmarshalBinary(std::string_view data) { return UnmarshalFields(data, *this); }

// A stored remark wins over the default text; entries of other kinds without a remark, such as
// "LIVE:ON", give an empty string.
std::string DeviceLog::GetRemark() const {
  if (!Remark.empty()) return Remark;
  if (Status == kLogOn) return "设备上线";
  if (Status == kLogOff) return "设备下线";
  return {};
}

// Reverses Channel::GetStreamName as long as the device id has no "_": "d1_c_2" gives "d1" and
// "c_2". Without a "_" ok stays false; an empty part on either side still counts as ok.
StreamName ParseStreamName(std::string_view name) {
  auto at = name.find('_');
  if (at == std::string_view::npos) return {};
  return {std::string(name.substr(0, at)), std::string(name.substr(at + 1)), true};
}

// The stable sort keeps streams with equal creation times in their present order.
void gb28181::GB28181Streams::Sort() {
  std::stable_sort(begin(), end(), [](const Stream& a, const Stream& b) { return a.CreatedAt < b.CreatedAt; });
}

}  // namespace media

// Returns the error message, or nullopt on success. t is written only when parsing succeeds.
std::optional<std::string> web::form::FormCodec<orm::Time>::Parse(std::string_view s, orm::Time& t) {
  if (s.empty()) return std::nullopt;
  const bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  orm::Time parsed;
  // Digits are handed over as a bare JSON number and other text as a quoted JSON string, so the
  // time's own JSON reader handles both.
  auto st = parsed.UnmarshalJSON(digits ? std::string(s) : "\"" + std::string(s) + "\"");
  if (!st) return st.error().message();
  t = parsed;
  return std::nullopt;
}

void jsonx::Codec<media::GBExt>::Encode(std::string& out, const media::GBExt& g) {
  out.push_back('{');
  bool first = true;
  // Writes the separator and key for each member that is present. The comma operator in the lines
  // below guarantees that the key goes out before its value.
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    jsonx::AppendString(out, k);
    out.push_back(':');
  };
  if (!g.SIPTransport.empty()) key("sip_transport"), jsonx::AppendString(out, g.SIPTransport);
  if (!g.SIPVersion.empty()) key("sip_version"), jsonx::AppendString(out, g.SIPVersion);
  if (g.CatelogSubscribe) key("catelog_subscribe"), out += "true";
  if (g.AlarmSubscribe) key("alarm_subscribe"), out += "true";
  if (g.PositionSubscribe) key("position_subscribe"), out += "true";
  if (!g.NotifyURL.empty()) key("notify_url"), jsonx::AppendString(out, g.NotifyURL);
  // Zero means unset and is left out. Quoting keeps every digit for readers that hold JSON numbers
  // as doubles.
  if (g.StorageID) key("storage_id"), media::AppendQuotedInt(out, g.StorageID);
  if (g.StrategyID) key("strategy_id"), media::AppendQuotedInt(out, g.StrategyID);
  out.push_back('}');
}

// Changes only the members whose keys are present; keys outside this list are ignored.
void jsonx::Codec<media::GBExt>::Decode(const nlohmann::json& j, media::GBExt& g, jsonx::DecodeState& st) {
  using jsonx::detail::EqualFold;
  if (media::KindOf(j) == media::Kind::Null) return;
  if (media::KindOf(j) != media::Kind::Object) return st.TypeError(j, "struct");
  jsonx::detail::ForEachMember(j, [&](std::string_view k, const nlohmann::json& e) {
    // Push and Pop enclose every member, unknown keys included, so the state is balanced before
    // the next one.
    st.Push(k);
    if (EqualFold(k, "sip_transport")) jsonx::Decode(e, g.SIPTransport, st);
    else if (EqualFold(k, "sip_version")) jsonx::Decode(e, g.SIPVersion, st);
    else if (EqualFold(k, "catelog_subscribe")) jsonx::Decode(e, g.CatelogSubscribe, st);
    else if (EqualFold(k, "alarm_subscribe")) jsonx::Decode(e, g.AlarmSubscribe, st);
    else if (EqualFold(k, "position_subscribe")) jsonx::Decode(e, g.PositionSubscribe, st);
    else if (EqualFold(k, "notify_url")) jsonx::Decode(e, g.NotifyURL, st);
    else if (EqualFold(k, "storage_id")) media::DecodeQuotedInt(e, g.StorageID, st);
    else if (EqualFold(k, "strategy_id")) media::DecodeQuotedInt(e, g.StrategyID, st);
    st.Pop();
  });
}

void jsonx::Codec<media::DeviceLogExt>::Decode(const nlohmann::json& j, media::DeviceLogExt& e, jsonx::DecodeState& st) {
  if (media::KindOf(j) == media::Kind::Null) return;
  if (media::KindOf(j) != media::Kind::Object) return st.TypeError(j, "struct");
  // Keeps the whole object as serialised text, so keys unknown to this code are retained.
  e.raw = jsonx::detail::Dump(j);
}

// The cast selects the plain vector's encoding; passing the TextArray itself would lead back to
// this Codec.
void jsonx::Codec<media::TextArray>::Encode(std::string& out, const media::TextArray& a) {
  jsonx::Encode(out, static_cast<const std::vector<std::string>&>(a));
}
void jsonx::Codec<media::TextArray>::Decode(const nlohmann::json& j, media::TextArray& a, jsonx::DecodeState& st) {
  jsonx::Decode(j, static_cast<std::vector<std::string>&>(a), st);
}

void jsonx::Codec<media::Device>::Encode(std::string& out, const media::Device& d) {
  // Masking is done on a copy, so the caller's record keeps its real password and address.
  media::Device shown = d;
  shown.Password = media::MaskedPassword(d.Password);
  shown.URL = media::MaskURLCredentials(d.URL);
  media::EncodeObject(out, shown);
}
void jsonx::Codec<media::Device>::Decode(const nlohmann::json& j, media::Device& d, jsonx::DecodeState& st) {
  media::DecodeObject(j, d, st);
}

void jsonx::Codec<media::Channel>::Encode(std::string& out, const media::Channel& c) {
  media::Channel shown = c;
  // Emptied members disappear from the output altogether, because their reflected tags carry
  // omitempty.
  shown.Username.clear();
  shown.Password.clear();
  shown.Groups.clear();
  media::EncodeObject(out, shown);
}
// A client's JSON never sets the account or the catalog groups.
void jsonx::Codec<media::Channel>::Decode(const nlohmann::json& j, media::Channel& c, jsonx::DecodeState& st) {
  // The three values are set aside before the decode and put back after it, so whatever the JSON
  // wrote there is discarded. A wrong type under one of those keys is still reported.
  std::string username = std::move(c.Username), password = std::move(c.Password);
  media::TextArray groups = std::move(c.Groups);
  media::DecodeObject(j, c, st);
  c.Username = std::move(username);
  c.Password = std::move(password);
  c.Groups = std::move(groups);
}

void jsonx::Codec<media::gb28181::RFC3339Time>::Encode(std::string& out, const media::gb28181::RFC3339Time& t) {
  jsonx::AppendString(out, t.MarshalText());
}
void jsonx::Codec<media::gb28181::RFC3339Time>::Decode(const nlohmann::json& j, media::gb28181::RFC3339Time& t,
                                                       jsonx::DecodeState& st) {
  if (media::KindOf(j) == media::Kind::Null) return;
  // The kind is tested first, so AsString is reached only for a string. A wrong kind and
  // unreadable text give the same type error.
  if (media::KindOf(j) != media::Kind::String || !t.UnmarshalText(jsonx::detail::AsString(j))) st.TypeError(j, "time.Time");
}
