/*
 * Passes a level, a message and typed attributes on to a structured logger. DefaultLog gives the
 * record unconverted to an installed sink; without one, EmitTo checks the level, converts the
 * attributes and emits. The sink pointer is shared by all threads, and its mutex is held only to
 * read or replace it.
 */
#include "lib/pkg/conc/log.h"

#include "lib/pkg/logger/slog.h"

#include <memory>
#include <mutex>

namespace conc {
namespace {

// Never destroyed: detached threads may log while the process exits.
std::mutex& SinkMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<const LogSink>& Sink() {
  static auto* sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

}  // namespace

void SetDefaultLogSink(LogSink sink) {
  std::lock_guard lk(SinkMu());
  // An empty function is stored as a null pointer, which DefaultLog takes as no sink. A call that
  // copied the old pointer before the swap still finishes with the old sink.
  Sink() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

std::string LogValueText(const LogAttr::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        // The space goes only between items, so an empty list gives "[]".
        if (i) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

slog::Attr ToSlog(const LogAttr& a) {
  struct Visitor {
    const std::string& k;
    slog::Attr operator()(const std::string& s) const { return slog::String(k, s); }
    slog::Attr operator()(std::int64_t i) const { return slog::Int(k, i); }
    slog::Attr operator()(double d) const { return slog::Float(k, d); }
    slog::Attr operator()(bool b) const { return slog::Bool(k, b); }
    slog::Attr operator()(const std::vector<std::string>& l) const { return slog::Strings(k, l); }
  };
  return std::visit(Visitor{a.key}, a.value);
}

slog::Level ToSlog(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return slog::Level::kDebug;
    case LogLevel::kInfo: return slog::Level::kInfo;
    case LogLevel::kWarn: return slog::Level::kWarn;
    case LogLevel::kError: return slog::Level::kError;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it counts as
  // info.
  return slog::Level::kInfo;
}

void EmitTo(const slog::Logger& logger, LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  slog::Level l = ToSlog(level);
  // Checked before the conversion, so a disabled level costs no attribute copies.
  if (!logger.Enabled(l)) return;
  std::vector<slog::Attr> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) out.push_back(ToSlog(a));
  logger.Emit(l, slog::Msg(msg), out);
}

void DefaultLog(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  // The sink is called after the lock is released: one that logs or installs another sink would
  // otherwise lock the same mutex again. This copy keeps the sink alive if it is replaced
  // meanwhile.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lk(SinkMu());
    sink = Sink();
  }
  // A sink receives records of every level, because the level check is in EmitTo.
  if (sink) {
    (*sink)(level, msg, attrs);
    return;
  }
  EmitTo(slog::Default(), level, msg, attrs);
}

}  // namespace conc
