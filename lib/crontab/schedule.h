// Cron schedules: six fields with seconds first (second minute hour day-of-month month
// day-of-week; names for months and days; * ? lists ranges and steps), or a descriptor:
// @yearly @annually @monthly @weekly @daily @midnight @hourly, @every <duration>.
// Times are computed in the process's local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace crontab {

using WallTime = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; the zero time when there is none within 5 years.
  virtual WallTime Next(WallTime t) const = 0;
};

std::expected<std::unique_ptr<Schedule>, std::string> ParseSchedule(std::string_view spec);

}  // namespace crontab
