/*
 * Turns executed statements into log records and masks secret values in JSON texts. Trace filters
 * by debug mode, failure and duration, then hands the attributes to the configured log function;
 * without one, nothing is logged. RedactJsonText is independent of the logger and relies on the
 * recursive Redact.
 */
#include "lib/pkg/orm/logger.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/pkg/orm/query.h"

namespace orm {
namespace {

// Returns whether anything was masked, so the caller can keep the original text otherwise.
bool Redact(nlohmann::json& j) {
  bool changed = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key()) && !it->is_structured()) {
        *it = "***";
        changed = true;
      } else {
        changed |= Redact(*it);
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) changed |= Redact(e);
  }
  return changed;
}

}  // namespace

std::string RedactJsonText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
  if (i == s.size() || (s[i] != '{' && s[i] != '[')) return std::string(s);
  auto j = nlohmann::json::parse(s, nullptr, false);
  // dump() drops whitespace and sorts keys, so a text with nothing masked is returned as it came.
  if (j.is_discarded() || !Redact(j)) return std::string(s);
  return j.dump();
}

void Logger::Trace(std::string_view file, std::string_view err, std::chrono::nanoseconds elapsed, std::int64_t rows,
                   const Stmt& st) const {
  if (!log_ || (!debug_ && err.empty())) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  // Both sides are cut to whole milliseconds: 99.9ms counts as 99, below a 100ms threshold. A zero
  // threshold turns the warning off.
  bool slow = slow_.count() > 0 && ms >= std::chrono::duration_cast<std::chrono::milliseconds>(slow_);
  if (!slow && !debug_) return;
  char since[48];
  std::snprintf(since, sizeof since, "%.3fms", static_cast<double>(elapsed.count()) / 1e6);
  std::string where(file);
  if (!err.empty()) where += " " + std::string(err);
  LogAttrs attrs{{"file", std::move(where)}, {"sql", sql::Explain(st)}, {"since", since}, {"rows", std::to_string(rows)}};
  if (slow)
    log_(LogLevel::kWarn, std::string(kShortName) + " slow sql", attrs);
  else
    log_(LogLevel::kDebug, kShortName, attrs);
}

void Logger::Printf(std::string_view text) const {
  if (log_) log_(LogLevel::kWarn, kShortName, LogAttrs{{"detail", std::string(text)}});
}

}  // namespace orm
