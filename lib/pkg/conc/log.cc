#include "lib/pkg/conc/log.h"

#include <cstdio>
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

const char* LevelText(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

}  // namespace

void SetDefaultLogSink(LogSink sink) {
  std::lock_guard lk(SinkMu());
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
        if (i) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

void DefaultLog(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lk(SinkMu());
    sink = Sink();
  }
  if (sink) {
    (*sink)(level, msg, attrs);
    return;
  }
  std::string line = "level=";
  line += LevelText(level);
  line += " msg=\"";
  line += msg;
  line += '"';
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += LogValueText(a.value);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace conc
