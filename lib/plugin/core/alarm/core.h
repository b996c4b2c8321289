// The alarm core: the intake channel that the GB28181 bridge fills, five workers that store
// each alarm and have the snapshot callback take a key frame for channels bound to a matching
// enabled plan (once per channel and snap interval), the public intake, the alarm queries and
// the plan operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/error.h"
#include "lib/plugin/core/alarm/storer.h"

namespace finder {
class Engine;
}

namespace alarmcore {

// The public notification's body.
struct ModelInput {
  std::string ID;  // tail of the alarm id
  std::string SN;  // the reporting device; required
  std::string ChannelID;
  int64_t Priority = 0, Method = 0, Timestamp = 0, Type = 0;
  std::string SnapPaths, VideoPath, LogPath, Template, Ext;

  std::string MarshalBinary() const;
  std::expected<void, std::string> UnmarshalBinary(std::string_view data);
};

struct AddAlarmPlanInput {
  std::string Name;
  int64_t SnapInterval = 0, RecordDuration = 0;
  std::string Priority, Method, Type, EventType;
  bool Enable = true;  // a new plan is in force unless the body says "enable": false
};

struct UpdateAlarmPlanInput {
  std::string ID;  // the route's path id
  std::string Name;
  int64_t SnapInterval = 0, RecordDuration = 0;
  std::string Priority, Method, Type, EventType;
  bool Enabled = false;
};

struct SetPlanChannelInput {
  std::string AlarmPlanID;  // the route's path id, never from JSON
  std::vector<std::string> ChannelIDs;
};

// The key frame of the alarm's channel (its ChannelID holds the channel key): the path to
// store as snap_path, "alarm/..." below the alarm file store.
using SnapshotFunc = std::function<std::expected<std::string, std::string>(const Alarm&)>;

template <class T>
using Res = std::expected<T, web::Error>;

struct Options {
  int workers = 5;
  std::size_t intake = kIntakeCap;
  std::chrono::milliseconds clearEvery = std::chrono::hours(2);  // the throttle is forgotten then
  std::function<std::chrono::steady_clock::time_point()> now;    // the throttle's clock
};

// Whether the plan's lists let the alarm through (the type list counts for methods 2, 5 and
// 6, the event type list for type "5-6" only; "2-0" matches any list).
bool CheackAlarm(const AlarmPlan& plan, const Alarm& alarm);

// A small value copied into every holder; all copies share the intake, throttle and store.
class Core {
 public:
  Core() = default;
  explicit operator bool() const { return s_ != nullptr; }

  std::shared_ptr<AlarmCh> GetAlarmch() const;
  const std::shared_ptr<finder::Engine>& Filer() const;

  // The public intake: stored only (no plan, no snapshot).
  Res<Alarm> AddAlarm(const ModelInput& in) const;
  Res<std::pair<std::vector<Alarm>, int64_t>> FindAlarms(const FindInput& in) const;
  Res<std::vector<AlarmInfoByDeviceID>> FindAlarmInfoByDeviceID(FindAlarmInfoInput in) const;
  Res<AlarmInfo> FindAlarmInfo(const FindAlarmInfoInput& in) const;

  // A store failure has no API reason.
  std::expected<AlarmPlan, orm::Error> AddAlarmPlan(const AddAlarmPlanInput& in) const;
  Res<AlarmPlan> EditAlarmPlan(const UpdateAlarmPlanInput& in) const;
  // No plan with the id: an empty record and no error.
  Res<AlarmPlan> DeleteAlarmPlan(const std::string& id) const;
  Res<std::pair<std::vector<AlarmPlan>, int64_t>> FindAlarmPlan(const FindAlarmPlanInput& in) const;
  // Replaces the plan's bindings in one transaction.
  std::expected<void, web::Error> SetPlanChannel(const SetPlanChannelInput& in) const;
  Res<std::vector<PlanChannel>> GetPlanChannel(const std::string& planID) const;

  // Forgets every channel's last snapshot time (the two-hourly clear).
  void ClearThrottle() const;
  // Closes the intake; the workers store what it still holds and end. Waits up to timeout;
  // true when they ended.
  bool Close(std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  friend Core NewCore(std::shared_ptr<Storer>, slog::Logger, std::shared_ptr<finder::Engine>, SnapshotFunc, Options);
  Storer& storer() const;
  std::shared_ptr<State> s_;
};

// Makes the intake and starts the workers and the clear task on the blocking pool.
Core NewCore(std::shared_ptr<Storer> store, slog::Logger log, std::shared_ptr<finder::Engine> files,
             SnapshotFunc onAlarmIFrame, Options o = {});

}  // namespace alarmcore

OMB_REFLECT(alarmcore::ModelInput, OMB_FIELD(alarmcore::ModelInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(alarmcore::ModelInput, SN, "SN", R"(json:"sn")"),
            OMB_FIELD(alarmcore::ModelInput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(alarmcore::ModelInput, Priority, "Priority", R"(json:"priority")"),
            OMB_FIELD(alarmcore::ModelInput, Method, "Method", R"(json:"method")"),
            OMB_FIELD(alarmcore::ModelInput, Timestamp, "Timestamp", R"(json:"timestamp")"),
            OMB_FIELD(alarmcore::ModelInput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(alarmcore::ModelInput, SnapPaths, "SnapPaths", R"(json:"snap_paths")"),
            OMB_FIELD(alarmcore::ModelInput, VideoPath, "VideoPath", R"(json:"video_path")"),
            OMB_FIELD(alarmcore::ModelInput, LogPath, "LogPath", R"(json:"log_path")"),
            OMB_FIELD(alarmcore::ModelInput, Template, "Template", R"(json:"template")"),
            OMB_FIELD(alarmcore::ModelInput, Ext, "Ext", R"(json:"ext")"));
OMB_REFLECT(alarmcore::AddAlarmPlanInput, OMB_FIELD(alarmcore::AddAlarmPlanInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, SnapInterval, "SnapInterval", R"(json:"snap_interval")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, RecordDuration, "RecordDuration", R"(json:"record_duration")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, Priority, "Priority", R"(json:"priority")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, Method, "Method", R"(json:"method")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, EventType, "EventType", R"(json:"event_type")"),
            OMB_FIELD(alarmcore::AddAlarmPlanInput, Enable, "Enable", R"(json:"enable")"));
OMB_REFLECT(alarmcore::UpdateAlarmPlanInput, OMB_FIELD(alarmcore::UpdateAlarmPlanInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, SnapInterval, "SnapInterval", R"(json:"snap_interval")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, RecordDuration, "RecordDuration", R"(json:"record_duration")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, Priority, "Priority", R"(json:"priority")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, Method, "Method", R"(json:"method")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, EventType, "EventType", R"(json:"event_type")"),
            OMB_FIELD(alarmcore::UpdateAlarmPlanInput, Enabled, "Enabled", R"(json:"enabled")"));
OMB_REFLECT(alarmcore::SetPlanChannelInput,
            OMB_FIELD(alarmcore::SetPlanChannelInput, AlarmPlanID, "AlarmPlanID", R"(json:"-")"),
            OMB_FIELD(alarmcore::SetPlanChannelInput, ChannelIDs, "ChannelIDs", R"(json:"channel_ids")"));
