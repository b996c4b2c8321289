// A database value as the drivers bind and return it, and the bound argument of a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/pkg/orm/time.h"

namespace orm {

using Bytes = std::vector<std::uint8_t>;

struct Value {
  using V = std::variant<std::monostate, std::int64_t, double, bool, std::string, Bytes, Time>;
  V v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(float d) : v(static_cast<double>(d)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(Time t) : v(t) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  // Plain text form used in error texts and logs ("<nil>" for NULL).
  std::string ToString() const;
  friend bool operator==(const Value&, const Value&) = default;
};

// The text of a text or byte-list value (a JSON document as the engines return it); nullopt
// for any other value, NULL included.
inline std::optional<std::string_view> TextOf(const Value& v) {
  if (auto* s = v.get<std::string>()) return std::string_view(*s);
  if (auto* b = v.get<Bytes>()) return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  return std::nullopt;
}

// Types that convert themselves to and from a column value (JSON documents, custom records).
template <class T>
concept DbValuer = requires(const T& c, T& m, const Value& v) {
  { c.DbValue() } -> std::same_as<Value>;
  { m.DbScan(v) } -> std::same_as<Status>;
};

// One bound argument: a value, or a list that expands "?" into "?,?,..." (IN lists).
struct Arg {
  Value value;
  std::vector<Value> list;
  bool is_list = false;
  bool secret = false;  // never written to logs
};

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
}  // namespace detail

template <class T>
Value ToValue(const T& x) {
  using D = std::remove_cvref_t<T>;
  if constexpr (DbValuer<D>) {
    return x.DbValue();
  } else if constexpr (detail::IsOptional<D>::value) {
    return x ? ToValue(*x) : Value();
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<std::int64_t>(x));
  } else {
    return Value(x);
  }
}

template <class T>
Arg ToArg(const T& x) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Arg>) {
    return x;
  } else if constexpr (detail::IsVector<D>::value && !std::is_same_v<D, Bytes>) {
    Arg a;
    a.is_list = true;
    for (const auto& e : x) a.list.push_back(ToValue(e));
    return a;
  } else {
    return Arg{ToValue(x), {}, false, false};
  }
}

}  // namespace orm
