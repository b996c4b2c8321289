// Forced into every fuzz build (run.sh): clang 14 cannot use libstdc++ 12's std::expected
// (it needs P0848 concepts) nor its std::source_location (no __builtin_source_location), so
// this gives the fuzz builds small stand-ins with the same interface. g++ builds never see it.
#pragma once

#if defined(__clang__) && __clang_major__ < 16
#include <cstdint>
#include <expected>
#include <functional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

#if !defined(__cpp_lib_source_location)
// Defines source_location, unexpected and expected inside namespace std, each group only where the
// library's feature macro is missing, so code using those names compiles unchanged. A failing
// function returns an unexpected, which converts to an expected holding the error; the caller
// tests has_value and then reads one side. The general expected keeps value or error in a variant,
// while the void form keeps an error beside a flag.
struct source_location {
  // The builtins are default arguments so that they are evaluated where current is called and give
  // the caller's position, not this line.
  static constexpr source_location current(const char* file = __builtin_FILE(), uint_least32_t line = __builtin_LINE(),
                                           const char* fn = __builtin_FUNCTION()) noexcept {
    source_location s;
    s.file_ = file;
    s.line_ = line;
    s.fn_ = fn;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return fn_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
  const char* fn_ = "";
};
#endif

#if !defined(__cpp_lib_expected)
// Wrapping the error keeps it apart from a value, even when both have the same type.
template <class E>
class unexpected {
 public:
  template <class G = E>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// The constructor deduces only G, so this guide is what lets unexpected(x) be written without
// naming E.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor keeps a bare {} from turning into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Index 0 is the value and index 1 the error. Access goes by index because T and E may be the same
// type. Reading the side that is not held makes std::get throw bad_variant_access, through
// operator* as well as value().
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Leaving out expected itself keeps copies and moves on their own constructors; otherwise a
  // non-const expected could be taken as a value for T.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // Builds the error in place from its constructor arguments, with no unexpected in between.
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // Returns a copy and leaves the held value untouched; the fallback is converted to T only when
  // an error is held.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  // Replaces whichever side is held, so an expected with an error holds a value afterwards.
  template <class... A>
  constexpr T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag here.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // err_ exists on success too, so E must be default constructible, and error() then returns that
  // default.
  constexpr expected() noexcept : err_(), ok_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : err_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : err_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const noexcept {}
  constexpr const E& error() const& { return err_; }
  constexpr E& error() & { return err_; }

 private:
  E err_;
  bool ok_;
};
#endif

}  // namespace std
#endif
