// The in-memory mirror of templates and bindings that answers "should this channel record
// now?" without touching the database: the stream reports and the live check ask it often.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/conc/map.h"
#include "lib/pkg/orm/time.h"
#include "lib/recording/core/record/model.h"
#include "lib/recording/core/record/storer.h"

namespace record {

// Templates a reload reads at most (newest ids first).
inline constexpr int kReloadTemplates = 9999;

// Hour of the week of the instant in its own zone: Monday 00h is 0, Sunday 23h is 167.
int WeekHour(const orm::Time& at);
// Whether the schedule records at that hour; a schedule that is not kWeekHours long never
// does (and is logged).
bool IsRecordingAtHour(std::string_view schedule, int weekHour);
// The schedule evaluated at the instant in its own zone.
bool IsRecording(std::string_view schedule, const orm::Time& at);
// The schedule evaluated at the instant in the server's local zone.
bool IsRecording(std::string_view schedule, std::chrono::system_clock::time_point at);

class RecordPlanHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // clock gives "now" for IsRecording; the system clock when empty.
  explicit RecordPlanHandler(Clock clock = {});

  // Loads templates and their bindings; entries that are gone from the store stay. A read
  // error is logged and leaves the maps as they were.
  RecordPlanHandler& Reload(Storer& store);
  void UpdateChannels(const RecordPlan& plan, const std::vector<std::string>& channelIDs);
  void UpdatePlan(const RecordPlan& plan);
  // Drops the template and every channel bound to it.
  void DeletePlan(std::int64_t planID);
  void DeleteChannels(const std::vector<std::string>& channelIDs);

  // Whether the channel should be recording now.
  bool IsRecording(const std::string& channelID) const;
  // The same at the given instant, in that instant's zone.
  bool IsRecordingAt(const std::string& channelID, const orm::Time& at) const;
  // One pass of the live check at the instant: visit(channel, should-record) for every bound
  // channel, in no fixed order. The week hour is computed once per pass.
  void CheckLive(const orm::Time& at, const std::function<void(const std::string&, bool)>& visit) const;

  // The template a channel is bound to (0 when none).
  std::int64_t PlanOf(const std::string& channelID) const;
  int Channels() const { return data_.Len(); }

 private:
  bool Decide(std::int64_t planID, int weekHour) const;

  Clock clock_;
  // Templates are shared immutable values so that a look-up copies no schedule text.
  conc::Map<std::int64_t, std::shared_ptr<const RecordPlan>> plan_;
  conc::Map<std::string, std::int64_t> data_;
};

}  // namespace record
