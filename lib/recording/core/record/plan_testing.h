// Test helpers for the recording plans: a schedule template, and the default logger's lines
// captured for one test.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/pkg/logger/capture.h"
#include "lib/recording/core/record/plan.h"

namespace record::plantest {

inline RecordPlan Template(std::int64_t id, std::string plans, bool enabled = true) {
  RecordPlan p;
  p.model.id = id;
  p.Plans = std::move(plans);
  p.Enabled = enabled;
  return p;
}

class CaptureLogs {
 public:
  CaptureLogs() : prev_(slog::Default()) { slog::SetDefault(slog::Logger(h_)); }
  ~CaptureLogs() { slog::SetDefault(prev_); }
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard lk(h_->mu);
    return h_->lines;
  }

 private:
  std::shared_ptr<slog::CaptureHandler> h_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger prev_;
};

}  // namespace record::plantest
