/*
 * Builds the attribute values that need more than a plain integer, and passes log entries from a
 * Logger to its handler. Emit stamps the time and lends the handler a Record that points at the
 * caller's text and attributes. The default logger sits in one slot behind a mutex; it is copied
 * out under the lock, so logging itself runs without it.
 */
#include "lib/pkg/logger/slog.h"

#include <mutex>

#include "lib/pkg/logger/json_text.h"
#include "lib/pkg/logger/logger.h"

namespace slog {

Value Value::Float(double v) {
  Value x(Kind::kFloat, 0);
  x.d_ = v;
  return x;
}

Value Value::Time(std::chrono::system_clock::time_point t) {
  // Kept as nanoseconds since the epoch in the integer field.
  return Value(Kind::kTime, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Value Value::Json(std::string text) {
  Value x(Kind::kJson, 0);
  x.str_ = std::move(text);
  return x;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value x(Kind::kGroup, 0);
  x.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return x;
}

const std::vector<Attr>& Value::group() const {
  // A value without a list returns this shared empty one, so callers can loop without checking the
  // kind.
  static const std::vector<Attr> kEmpty;
  return group_ ? *group_ : kEmpty;
}

Attr Strings(std::string_view k, const std::vector<std::string>& v) {
  std::string text = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) text += ',';
    // Each text is encoded here, since a kJson value is written as is.
    logger::AppendJSONString(text, v[i]);
  }
  text += ']';
  return Json(k, std::move(text));
}

void Logger::Emit(Level l, const Msg& m, std::span<const Attr> attrs) const {
  if (!h_) return;
  Record r{std::chrono::system_clock::now(), l, m.text, m.loc, attrs};
  h_->Handle(r);
}

Logger Logger::WithAttrs(std::span<const Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->WithAttrs(attrs));
}

namespace {

std::mutex g_default_mu;
Logger& DefaultSlot() {
  // Built on first use, which spares it from depending on the order in which static objects are
  // initialised.
  static Logger l(logger::NewJSONLogger(logger::StderrWriter()));
  return l;
}

}  // namespace

Logger Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void SetDefault(Logger l) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(l);
}

}  // namespace slog
