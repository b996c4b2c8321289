// For tests: a handler that keeps every record as one line of text (the message, then
// " key=value" for each attribute) beside its level.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/pkg/logger/slog.h"

namespace slog {

class CaptureHandler : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override {
    std::lock_guard lk(mu);
    std::string line(r.msg);
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.str();
    lines.push_back(std::move(line));
    levels.push_back(r.level);
  }
  std::shared_ptr<Handler> WithAttrs(std::span<const Attr>) const override { return nullptr; }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Level> levels;
};

}  // namespace slog
