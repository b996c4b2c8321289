// Binds query parameters into a described record by its form tags (form:"page,default=1");
// a field without a form tag is matched by its field name, form:"-" skips it, records are
// walked into. Texts that do not parse give Go's strconv messages
// (strconv.ParseInt: parsing "x": invalid syntax).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "platform/http/request.h"

namespace web::form {

// Specialise for a type with its own text form: static std::optional<std::string> Parse(std::string_view, T&).
template <class T>
struct FormCodec;

std::optional<std::string> ParseInt(std::string_view s, int bits, std::int64_t& out);
std::optional<std::string> ParseUint(std::string_view s, int bits, std::uint64_t& out);
std::optional<std::string> ParseBool(std::string_view s, bool& out);
std::optional<std::string> ParseFloat(std::string_view s, int bits, double& out);

template <class T> struct IsVec : std::false_type {};
template <class T, class A> struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOpt : std::false_type {};
template <class T> struct IsOpt<std::optional<T>> : std::true_type {};

template <class T>
concept HasFormCodec = requires(std::string_view s, T& v) { FormCodec<T>::Parse(s, v); };

// Sets one value from its text; the error text or nullopt.
template <class T>
std::optional<std::string> SetValue(std::string_view s, T& v) {
  if constexpr (HasFormCodec<T>) {
    return FormCodec<T>::Parse(s, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(s.empty() ? "false" : s, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = 0;
    if (auto e = ParseInt(s.empty() ? "0" : s, sizeof(T) * 8, x)) return e;
    v = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = 0;
    if (auto e = ParseUint(s.empty() ? "0" : s, sizeof(T) * 8, x)) return e;
    v = static_cast<T>(x);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    if (auto e = SetValue(s, u)) return e;
    v = static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    if (auto e = ParseFloat(s.empty() ? "0.0" : s, sizeof(T) * 8, x)) return e;
    v = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = std::string(s);
  } else if constexpr (IsOpt<T>::value) {
    typename T::value_type x{};
    if (auto e = SetValue(s, x)) return e;
    v = std::move(x);
  } else {
    static_assert(sizeof(T) == 0, "form: no text form for this type (specialise web::form::FormCodec)");
  }
  return std::nullopt;
}

template <class T>
std::optional<std::string> Bind(const http::Values& q, T& obj) {
  std::optional<std::string> err;
  fn::ForEachField(obj, [&](const auto& fd, auto& member) {
    if (err) return;
    using M = std::remove_cvref_t<decltype(member)>;
    auto tag = fd.tag("form");
    std::string_view name = fd.name, opts;
    if (tag) std::tie(name, opts) = fn::SplitTag(*tag);
    if (name == "-") return;
    if constexpr (fn::Reflected<M>) {
      err = Bind(q, member);
      return;
    } else {
      if (name.empty()) name = fd.name;
      std::optional<std::string_view> def;
      for (auto o = opts; !o.empty();) {
        auto c = o.find(',');
        auto head = o.substr(0, c);
        if (head.starts_with("default=")) def = head.substr(8);
        o = c == std::string_view::npos ? std::string_view{} : o.substr(c + 1);
      }
      auto values = q.All(name);
      if constexpr (IsVec<M>::value && !std::is_same_v<M, std::vector<std::uint8_t>>) {
        if (values.empty()) {
          if (!def) return;
          values.push_back(*def);
        }
        M out;
        out.resize(values.size());
        for (std::size_t i = 0; i < values.size() && !err; ++i) err = SetValue(values[i], out[i]);
        if (!err) member = std::move(out);
      } else {
        if (values.empty() && !def) return;
        std::string_view s = values.empty() ? *def : values.front();
        if (s.empty() && def) s = *def;
        err = SetValue(s, member);
      }
    }
  });
  return err;
}

}  // namespace web::form
