// Structured, levelled logging for the application: a message and typed attributes.
//
//   slog::Info("日志初始化成功");
//   log.Error("Chdir", slog::Err(ec.message()));
//   log.Info("<-interrupt", "signal", "terminated");          // key, value pairs also work
//   auto sub = log.With(slog::String("module", "gb"));
//
// A Logger is a cheap handle (a shared handler plus attributes); copy it freely. Entries
// below the handler's level cost only the level check: attributes are built afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace slog {

// Levels compare as numbers and leave gaps of four, so a value in between, such as 2, passes a
// threshold of kInfo but not one of kWarn.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Declared ahead because a Value can hold a list of Attr while an Attr contains a Value.
struct Attr;

// A tagged value: kind_ says which of the storage fields counts. The accessors do not check it, so
// a reader must look at kind() first; int_value() on a text value just gives 0.
class Value {
 public:
  enum class Kind : std::uint8_t { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kJson, kGroup };

  Value() : Value(std::string()) {}
  explicit Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  static Value Int(std::int64_t v) { return Value(Kind::kInt, v); }
  // The bits are kept in the signed field and cast back by uint_value(): 18446744073709551615 is
  // stored as -1 and comes out unchanged.
  static Value Uint(std::uint64_t v) { return Value(Kind::kUint, static_cast<std::int64_t>(v)); }
  static Value Float(double v);
  static Value Bool(bool v) { return Value(Kind::kBool, v ? 1 : 0); }
  static Value Dur(std::chrono::nanoseconds d) { return Value(Kind::kDuration, d.count()); }
  static Value Time(std::chrono::system_clock::time_point t);
  // Already encoded JSON text, written as is.
  static Value Json(std::string text);
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return static_cast<std::uint64_t>(i_); }
  double float_value() const { return d_; }
  bool bool_value() const { return i_ != 0; }
  const std::string& str() const { return str_; }
  const std::vector<Attr>& group() const;

 private:
  Value(Kind k, std::int64_t i) : kind_(k), i_(i) {}
  Kind kind_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string str_;
  // Copies of a group share one constant list, so copying a Value does not copy the nested
  // attributes.
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string_view k, std::string_view v) { return {std::string(k), Value(std::string(v))}; }
inline Attr Int(std::string_view k, std::int64_t v) { return {std::string(k), Value::Int(v)}; }
inline Attr Uint(std::string_view k, std::uint64_t v) { return {std::string(k), Value::Uint(v)}; }
inline Attr Float(std::string_view k, double v) { return {std::string(k), Value::Float(v)}; }
inline Attr Bool(std::string_view k, bool v) { return {std::string(k), Value::Bool(v)}; }
inline Attr Duration(std::string_view k, std::chrono::nanoseconds d) { return {std::string(k), Value::Dur(d)}; }
inline Attr Time(std::string_view k, std::chrono::system_clock::time_point t) { return {std::string(k), Value::Time(t)}; }
inline Attr Json(std::string_view k, std::string json_text) { return {std::string(k), Value::Json(std::move(json_text))}; }
inline Attr Group(std::string_view k, std::vector<Attr> attrs) { return {std::string(k), Value::Group(std::move(attrs))}; }
// An error under the key "err": its text.
inline Attr Err(std::string_view text) { return String("err", text); }
inline Attr Err(const std::error_code& ec) { return String("err", ec.message()); }
Attr Strings(std::string_view k, const std::vector<std::string>& v);  // a JSON list of texts

// Any value with an obvious form (texts, numbers, booleans, durations, times, error codes,
// exceptions, lists of texts).
template <class T>
Attr Any(std::string_view k, const T& v) {
  using D = std::decay_t<T>;
  // An Attr brings its own key, so k is dropped here. The order of the branches below matters, as
  // the first match wins.
  if constexpr (std::is_same_v<D, Attr>) {
    return v;
  } else if constexpr (std::is_same_v<D, Value>) {
    return {std::string(k), v};
  } else if constexpr (std::is_same_v<D, bool>) {
    // Tested before the integers because bool is an integral type too and would otherwise be
    // logged as 1 or 0.
    return Bool(k, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Takes string literals, std::string and string_view alike; the text is copied into the
    // attribute.
    return String(k, std::string_view(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int(k, v);
  } else if constexpr (std::is_integral_v<D>) {
    return Uint(k, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float(k, v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    // A time_point does not fit duration_cast and so falls through to the next branch.
    return Duration(k, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return Time(k, v);
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    return String(k, v.message());
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return String(k, v.what());
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return Strings(k, v);
  } else if constexpr (requires { v.Error(); }) {
    return String(k, v.Error());
  } else {
    // The condition depends on D, so it fails just when this branch is instantiated for an
    // unsupported type, not whenever the header is read.
    static_assert(sizeof(D) == 0, "slog::Any: no log form for this type; use slog::Json");
  }
}

// The message of an entry; carries the caller's source position.
struct Msg {
  // The implicit conversion takes place in the caller's expression, so the default argument
  // records the caller's file and line. A plain string parameter on Info or Error would lose that
  // position.
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : text(s), loc(l) {}
  // A view of the caller's text, which has to live until the logging call returns.
  std::string_view text;
  std::source_location loc;
};

// The message and attributes are borrowed from the running call. A handler that keeps an entry
// beyond Handle must copy them.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view msg;
  std::source_location loc;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
  // A handler that writes attrs on every entry after the handler's own.
  virtual std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

namespace detail {
inline void Collect(std::vector<Attr>&) {}
// Declared before CollectPair because the two templates call each other.
template <class A, class... R>
void Collect(std::vector<Attr>& out, A&& a, R&&... rest);
template <class K, class V, class... R>
void CollectPair(std::vector<Attr>& out, K&& k, V&& v, R&&... rest) {
  // Two arguments become one attribute: "signal", "terminated" gives signal=terminated.
  out.push_back(Any(std::string_view(k), v));
  Collect(out, std::forward<R>(rest)...);
}
template <class A, class... R>
void Collect(std::vector<Attr>& out, A&& a, R&&... rest) {
  // Arguments are read from left to right. An Attr stands alone, a text with something after it is
  // a key for the next argument, and whatever is left goes under "!BADKEY". So (42, "a", 1) gives
  // !BADKEY=42 and a=1, and a lone text at the end also lands under "!BADKEY".
  if constexpr (std::is_same_v<std::decay_t<A>, Attr>) {
    out.push_back(std::forward<A>(a));
    Collect(out, std::forward<R>(rest)...);
  } else if constexpr (sizeof...(R) > 0 && std::is_convertible_v<const A&, std::string_view>) {
    CollectPair(out, std::forward<A>(a), std::forward<R>(rest)...);
  } else {
    out.push_back(Any("!BADKEY", a));
    Collect(out, std::forward<R>(rest)...);
  }
}
}  // namespace detail

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  bool Enabled(Level l) const { return h_ && h_->Enabled(l); }

  template <class... A>
  void Log(Level l, Msg m, A&&... args) const {
    // Returning here saves building the attributes, though the argument expressions themselves
    // have been evaluated by the caller.
    if (!Enabled(l)) return;
    std::vector<Attr> attrs;
    // An argument yields at most one attribute, so the vector does not have to grow.
    attrs.reserve(sizeof...(A));
    detail::Collect(attrs, std::forward<A>(args)...);
    Emit(l, m, attrs);
  }
  template <class... A>
  void Debug(Msg m, A&&... a) const { Log(Level::kDebug, m, std::forward<A>(a)...); }
  template <class... A>
  void Info(Msg m, A&&... a) const { Log(Level::kInfo, m, std::forward<A>(a)...); }
  template <class... A>
  void Warn(Msg m, A&&... a) const { Log(Level::kWarn, m, std::forward<A>(a)...); }
  template <class... A>
  void Error(Msg m, A&&... a) const { Log(Level::kError, m, std::forward<A>(a)...); }

  // A logger that adds attrs to every entry.
  template <class... A>
  Logger With(A&&... args) const {
    // Unlike in Log, there is no level check: the attributes are built at once and handed to the
    // new handler.
    std::vector<Attr> attrs;
    detail::Collect(attrs, std::forward<A>(args)...);
    return WithAttrs(attrs);
  }
  Logger WithAttrs(std::span<const Attr> attrs) const;

  // Does not ask Enabled; Log does that beforehand, so a direct caller has to check the level or
  // leave it to the handler.
  void Emit(Level l, const Msg& m, std::span<const Attr> attrs) const;
  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  // Null means that entries are discarded. Copies of a Logger share the handler.
  std::shared_ptr<Handler> h_;
};

// The process-wide default logger (JSON lines on standard error until one is set).
Logger Default();
// Affects later calls of Default(); a Logger copied out earlier keeps its old handler.
void SetDefault(Logger l);

// Msg is converted at the outer call and then passed on as a value, so the recorded position is
// that of the user's line and not of this wrapper.
template <class... A>
void Debug(Msg m, A&&... a) { Default().Debug(m, std::forward<A>(a)...); }
template <class... A>
void Info(Msg m, A&&... a) { Default().Info(m, std::forward<A>(a)...); }
template <class... A>
void Warn(Msg m, A&&... a) { Default().Warn(m, std::forward<A>(a)...); }
template <class... A>
void Error(Msg m, A&&... a) { Default().Error(m, std::forward<A>(a)...); }

}  // namespace slog
