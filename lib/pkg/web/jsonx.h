// Go-style JSON for described records (lib/pkg/fn/reflect.h): the one place that decides
// null versus [], omitempty, key matching without regard to case on decode, HTML-safe string
// escaping and Go's number forms. Every package that writes or reads records as JSON uses it.
//
//   std::string s = jsonx::Marshal(rec);
//   if (auto r = jsonx::Unmarshal(body, rec); !r) ... r.error().Error() ...
//
// Encoding: key from the json tag (or the field name), "-" skips, omitempty drops false, 0,
// "", empty lists and maps, absent optionals and pointers; records are never omitted. An
// empty std::vector or map is written as null (Go's nil); jsonx::Array writes [] instead.
// std::vector<std::uint8_t> is Base64 text. A type gets its own form by specialising
// jsonx::Codec<T> with Encode, Decode and (optional) IsZero.
// Decoding: unknown keys are ignored, an exact key match wins over one that differs in case,
// null leaves a value unchanged (clears optionals, lists and maps), and the first type
// mismatch is reported after the rest has been decoded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/pkg/fn/reflect.h"

namespace jsonx {

// A list written as [] when empty (a slice made, not nil).
template <class T>
struct Array : std::vector<T> {
  using std::vector<T>::vector;
  Array() = default;
  Array(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

// Already encoded JSON, written as is (empty: null).
struct Raw {
  std::string text;
};

template <class T>
struct Codec;  // specialise: static void Encode(std::string&, const T&);
               //             static void Decode(const nlohmann::json&, T&, DecodeState&);
               //             static bool IsZero(const T&);  (optional)

// ---------- encoding primitives ----------
void AppendString(std::string& out, std::string_view s);
// The same text without its quotes: parts of one string escaped one after another give that
// string's escaping when each part is whole UTF-8.
void AppendEscaped(std::string& out, std::string_view s);
// True when s is written as it is between quotes: no control, quote, backslash, "<", ">", "&"
// or non-ASCII byte.
bool Plain(std::string_view s);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
void AppendFloat(std::string& out, double v, bool is32 = false);
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& v);

// Base64 with the standard or the URL-safe alphabet; pad adds "=". Decoding accepts input
// with or without padding and refuses anything else.
std::string Base64Encode(std::string_view in, bool url, bool pad);
std::optional<std::string> Base64Decode(std::string_view in, bool url);
void AppendJSON(std::string& out, const nlohmann::json& v);
void AppendJSON(std::string& out, const nlohmann::ordered_json& v);

// ---------- decoding ----------
struct DecodeError {
  enum Kind { kSyntax, kUnexpectedEOF, kEOF, kType, kInvalidTarget } kind = kSyntax;
  std::int64_t offset = 0;  // bytes read when the error was found
  std::string value;        // type errors: "string", "number", "number 1.5", "array", ...
  std::string type;         // type errors: the target type ("int", "string", ...)
  std::string field;        // type errors: dotted key path; "" for the top value
  std::string msg;          // syntax errors: what was wrong
  // Go's text ("json: cannot unmarshal string into Go struct field .size of type int").
  std::string Error() const;
};

class DecodeState {
 public:
  explicit DecodeState(std::int64_t total) : total_(total) {}
  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }
  // Records a type mismatch (the first one is kept).
  void TypeError(const nlohmann::json& v, std::string_view type);
  const std::optional<DecodeError>& Err() const { return err_; }

 private:
  std::int64_t total_;
  std::vector<std::string_view> path_;
  std::optional<DecodeError> err_;
};

namespace detail {
enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
Kind KindOf(const nlohmann::json& j);
bool AsBool(const nlohmann::json& j);
std::int64_t AsInt(const nlohmann::json& j);
std::uint64_t AsUint(const nlohmann::json& j);
double AsFloat(const nlohmann::json& j);
const std::string& AsString(const nlohmann::json& j);
std::size_t Size(const nlohmann::json& j);
const nlohmann::json& At(const nlohmann::json& j, std::size_t i);
using MemberFn = void (*)(void* ctx, std::string_view key, const nlohmann::json& v);
void ForEachMemberRaw(const nlohmann::json& j, MemberFn fn, void* ctx);
void Assign(nlohmann::json& dst, const nlohmann::json& src);
std::string Dump(const nlohmann::json& j);
bool IsNull(const nlohmann::json& j);
bool IsNull(const nlohmann::ordered_json& j);
void Assign(nlohmann::ordered_json& dst, const nlohmann::json& src);
bool EqualFold(std::string_view a, std::string_view b);

class Doc {
 public:
  Doc();
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  const nlohmann::json& get() const { return *p_; }
  // Parses the first JSON value of data (what follows it is ignored, as Go's decoder does).
  std::optional<DecodeError> Parse(std::string_view data);

 private:
  nlohmann::json* p_;
};

template <class F>
void ForEachMember(const nlohmann::json& j, F&& f) {
  ForEachMemberRaw(
      j, [](void* ctx, std::string_view k, const nlohmann::json& v) { (*static_cast<std::remove_reference_t<F>*>(ctx))(k, v); },
      &f);
}

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsJArray : std::false_type {};
template <class T> struct IsJArray<Array<T>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsPtr : std::false_type {};
template <class T> struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsPtr<std::unique_ptr<T>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A> struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept HasCodec = requires(std::string& s, const T& v) { Codec<T>::Encode(s, v); };
template <class T>
concept HasCodecZero = requires(const T& v) { { Codec<T>::IsZero(v) } -> std::convertible_to<bool>; };
template <class T>
concept IsJsonDom = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
constexpr bool IsStringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// The key of a described field; "" when the field is skipped ("-").
template <class FD>
constexpr std::string_view FieldKey(const FD& fd) {
  auto tag = fd.tag("json");
  if (tag) {
    auto [name, opts] = fn::SplitTag(*tag);
    if (name == "-" && opts.empty()) return {};
    if (!name.empty()) return name;
  }
  return fd.name;
}
template <class FD>
constexpr bool Flattened(const FD& fd) {
  if (!fd.embedded()) return false;
  auto tag = fd.tag("json");
  return !tag || fn::SplitTag(*tag).first.empty();
}
template <class FD>
constexpr bool OmitEmpty(const FD& fd) {
  auto tag = fd.tag("json");
  return tag && fn::HasOption(fn::SplitTag(*tag).second, "omitempty");
}

template <class T> std::string_view TypeName();
}  // namespace detail

template <class T>
bool IsZero(const T& v) {
  using namespace detail;
  if constexpr (HasCodecZero<T>) return Codec<T>::IsZero(v);
  else if constexpr (HasCodec<T>) return false;
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return v == T{};
  else if constexpr (IsStringLike<T>) return v.empty();
  else if constexpr (IsOptional<T>::value || IsPtr<T>::value) return !v;
  else if constexpr (IsVector<T>::value || IsJArray<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return v.text.empty();
  else if constexpr (IsJsonDom<T>) return IsNull(v);
  else return false;
}

template <class T>
void Encode(std::string& out, const T& v);

namespace detail {
template <class T>
void EncodeFields(std::string& out, const T& obj, bool& first) {
  fn::ForEachField(obj, [&](const auto& fd, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (Flattened(fd)) {
      if constexpr (fn::Reflected<M>) EncodeFields(out, member, first);
      return;
    }
    std::string_view key = FieldKey(fd);
    if (key.empty()) return;
    if (OmitEmpty(fd) && IsZero(member)) return;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    Encode(out, member);
  });
}

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) return std::to_string(k);
  else return std::string(k);
}
}  // namespace detail

template <class T>
void Encode(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) Codec<T>::Encode(out, v);
  else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
  else if constexpr (std::is_enum_v<T>) Encode(out, static_cast<std::underlying_type_t<T>>(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) AppendInt(out, v);
  else if constexpr (std::is_integral_v<T>) AppendUint(out, v);
  else if constexpr (std::is_floating_point_v<T>) AppendFloat(out, static_cast<double>(v), sizeof(T) == 4);
  else if constexpr (IsStringLike<T>) AppendString(out, v);
  else if constexpr (std::is_convertible_v<T, const char*>) AppendString(out, v);
  else if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    if (!v) out += "null";
    else Encode(out, *v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (v.empty()) out += "null";
    else AppendBase64(out, v);
  } else if constexpr (IsVector<T>::value || IsJArray<T>::value) {
    if (v.empty()) {
      out += IsJArray<T>::value ? "[]" : "null";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Encode(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(KeyText(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      Encode(out, *val);
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (IsJsonDom<T>) {
    AppendJSON(out, v);
  } else if constexpr (fn::Reflected<T>) {
    out.push_back('{');
    bool first = true;
    EncodeFields(out, v, first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "jsonx: no JSON form for this type (describe it with OMB_REFLECT or specialise jsonx::Codec)");
  }
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  Encode(out, v);
  return out;
}

template <class T>
void Decode(const nlohmann::json& j, T& v, DecodeState& st);

namespace detail {
template <class T>
bool DecodeField(T& obj, std::string_view key, const nlohmann::json& j, DecodeState& st, bool fold) {
  bool done = false;
  fn::ForEachField(obj, [&](const auto& fd, auto& member) {
    if (done) return;
    using M = std::remove_cvref_t<decltype(member)>;
    if (Flattened(fd)) {
      if constexpr (fn::Reflected<M>) done = DecodeField(member, key, j, st, fold);
      return;
    }
    std::string_view name = FieldKey(fd);
    if (name.empty()) return;
    if (fold ? EqualFold(name, key) : name == key) {
      st.Push(name);
      Decode(j, member, st);
      st.Pop();
      done = true;
    }
  });
  return done;
}

template <class T>
bool DecodeInt(const nlohmann::json& j, T& v) {
  Kind k = KindOf(j);
  if (k == Kind::Int) {
    std::int64_t x = AsInt(j);
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    } else {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) return false;
    }
    v = static_cast<T>(x);
    return true;
  }
  if (k == Kind::Uint) {
    std::uint64_t x = AsUint(j);
    if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    v = static_cast<T>(x);
    return true;
  }
  return false;
}
}  // namespace detail

template <class T>
void Decode(const nlohmann::json& j, T& v, DecodeState& st) {
  using namespace detail;
  Kind k = KindOf(j);
  if constexpr (HasCodec<T>) {
    Codec<T>::Decode(j, v, st);
  } else if constexpr (IsJsonDom<T>) {
    Assign(v, j);
  } else if constexpr (IsOptional<T>::value) {
    if (k == Kind::Null) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Decode(j, *v, st);
  } else if constexpr (IsPtr<T>::value) {
    if (k == Kind::Null) {
      v.reset();
      return;
    }
    using E = typename T::element_type;
    if (!v) v.reset(new E());
    Decode(j, *v, st);
  } else {
    if (k == Kind::Null) {
      if constexpr (IsVector<T>::value || IsJArray<T>::value || IsMap<T>::value) v.clear();
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (k == Kind::Bool) v = AsBool(j);
      else st.TypeError(j, "bool");
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (DecodeInt(j, u)) v = static_cast<T>(u);
      else st.TypeError(j, TypeName<std::underlying_type_t<T>>());
    } else if constexpr (std::is_integral_v<T>) {
      if (!DecodeInt(j, v)) st.TypeError(j, TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (k == Kind::Int || k == Kind::Uint || k == Kind::Float) v = static_cast<T>(AsFloat(j));
      else st.TypeError(j, TypeName<T>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (k == Kind::String) v = AsString(j);
      else st.TypeError(j, "string");
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      std::optional<std::string> raw;
      if (k == Kind::String) raw = Base64Decode(AsString(j), false);
      if (raw) v.assign(raw->begin(), raw->end());
      else st.TypeError(j, "[]uint8");
    } else if constexpr (IsVector<T>::value || IsJArray<T>::value) {
      if (k != Kind::Array) {
        st.TypeError(j, "slice");
        return;
      }
      std::size_t n = Size(j);
      v.clear();
      v.resize(n);
      for (std::size_t i = 0; i < n; ++i) Decode(At(j, i), v[i], st);
    } else if constexpr (IsMap<T>::value) {
      if (k != Kind::Object) {
        st.TypeError(j, "map");
        return;
      }
      static_assert(std::is_same_v<typename T::key_type, std::string>, "jsonx: map keys must be text");
      ForEachMember(j, [&](std::string_view key, const nlohmann::json& e) { Decode(e, v[std::string(key)], st); });
    } else if constexpr (std::is_same_v<T, Raw>) {
      v.text = Dump(j);
    } else if constexpr (fn::Reflected<T>) {
      if (k != Kind::Object) {
        st.TypeError(j, "struct");
        return;
      }
      ForEachMember(j, [&](std::string_view key, const nlohmann::json& e) {
        if (!DecodeField(v, key, e, st, false)) DecodeField(v, key, e, st, true);
      });
    } else {
      static_assert(sizeof(T) == 0, "jsonx: no JSON form for this type (describe it with OMB_REFLECT or specialise jsonx::Codec)");
    }
  }
}

// Decodes the first JSON value of data into v.
template <class T>
std::expected<void, DecodeError> Unmarshal(std::string_view data, T& v) {
  detail::Doc doc;
  if (auto e = doc.Parse(data)) return std::unexpected(std::move(*e));
  DecodeState st(static_cast<std::int64_t>(data.size()));
  Decode(doc.get(), v, st);
  if (st.Err()) return std::unexpected(*st.Err());
  return {};
}

namespace detail {
template <class T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_unsigned_v<T>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else return "int";
}
}  // namespace detail

}  // namespace jsonx
