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

#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/executor.h"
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

// Called once per bound channel and pass of the live check: (channel id, should-record).
using LiveCallback = std::function<void(const std::string&, bool)>;

// How the live check is timed and where its callbacks run.
struct TickOptions {
  // Between the end of one pass and the start of the next (and before the first).
  std::chrono::milliseconds every{5000};
  // Callbacks running at once; 0: the processor count.
  std::size_t slots = 0;
  // Schedules fn after d; conc::AfterFunc when empty.
  std::function<std::shared_ptr<conc::Delayed>(std::chrono::nanoseconds, std::function<void()>)> after;
  // Runs a task that may block; conc::PostBlocking when empty.
  std::function<void(std::function<void()>)> post;
};

// A running live check. It holds no thread: a timer starts each pass, whose callbacks run
// in at most `slots` pool tasks, and the last of them to end arms the timer again.
class LiveTick {
 public:
  virtual ~LiveTick() = default;
  // No pass starts after this; a running pass ends on its own.
  virtual void Stop() = 0;
  // Passes that have ended.
  virtual std::uint64_t Passes() const = 0;
  // True when a pass is running.
  virtual bool Busy() const = 0;
};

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

  // The live check: every opts.every (5 s) after the previous pass ended, callback(channel,
  // should-record) for every bound channel in a bounded pool; passes never overlap. A
  // callback that throws is logged as "pool". Stops when ctx ends or on Stop. The handler
  // must outlive the tick. Pass times are published as the debug variable
  // "record_live_check": {"passes", "last_us", "max_us", "bindings" of the last pass}.
  std::shared_ptr<LiveTick> StartTickCheckLive(conc::Context ctx, LiveCallback callback, TickOptions opts = {}) const;
  // The same, returning only when ctx ends.
  void TickCheckLive(conc::Context ctx, LiveCallback callback, TickOptions opts = {}) const;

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
