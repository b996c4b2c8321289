// Value checks behind the logger's assertion: absence and deep equality.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vornikreflect {

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class T> struct IsFunction<std::function<T>> : std::true_type {};

template <class T>
constexpr bool kIsBytes = std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::span<const uint8_t>> ||
                          std::is_same_v<T, std::span<uint8_t>>;
}  // namespace detail

// True for an absent value: std::nullptr_t, a null pointer, an empty optional, a list without
// storage. Numbers, texts, tables and functions are never nil.
template <class T>
bool IsNil(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_null_pointer_v<D>) return true;
  else if constexpr (std::is_pointer_v<D>) return v == nullptr;
  else if constexpr (detail::IsSmartPtr<D>::value) return v == nullptr;
  else if constexpr (detail::IsOptional<D>::value) return !v.has_value();
  else if constexpr (detail::IsVector<D>::value) return v.capacity() == 0;
  else return false;
}

template <class E, class A>
bool Equal(const E& expected, const A& actual);

namespace detail {
template <class T>
std::span<const uint8_t> AsBytes(const T& v) { return {v.data(), v.size()}; }

template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    return DeepEqual(*a, *b);
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || DeepEqual(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!DeepEqual(a[i], b[i])) return false;
    return true;
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    static_assert(std::equality_comparable<T>, "Equal needs operator== for this type");
    return false;
  }
}
}  // namespace detail

// An absent expected value matches a nil actual; byte lists compare by content (null and
// empty are equal); everything else must be of the same type and deeply equal.
template <class E, class A>
bool Equal(const E& expected, const A& actual) {
  using DE = std::decay_t<E>;
  using DA = std::decay_t<A>;
  if constexpr (std::is_null_pointer_v<DE>) {
    return IsNil(actual);
  } else if constexpr (detail::kIsBytes<DE>) {
    if constexpr (detail::kIsBytes<DA>) {
      auto x = detail::AsBytes(expected), y = detail::AsBytes(actual);
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<DE, DA>) {
    return detail::DeepEqual(expected, actual);
  } else {
    return false;
  }
}

}  // namespace vornikreflect
