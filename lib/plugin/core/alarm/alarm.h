// The alarm records: the alarm as the device bridges hand it to the intake and the store keeps
// it, the alarm plans and their channel bindings. The bridges fill the first block of members;
// the alarm core adds the id, the times and the snapshot path when it stores one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/model.h"
#include "lib/pkg/orm/value.h"
#include "lib/pkg/web/jsonx.h"

// Not "alarm": that name is taken by the C library's alarm().
namespace alarmcore {

// Picture paths of a notification: a text[] column ({"a","b"}, "{}" for none), [] in JSON.
struct Snapshots : jsonx::Array<std::string> {
  using jsonx::Array<std::string>::Array;
  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// Table "alarms".
struct Alarm {
  std::string DeviceID, ChannelID;
  int64_t Priority = 0, Method = 0;
  std::string Type;  // "<method>-<alarm type>"
  int64_t EventType = 0;
  std::string AlarmTime;  // as the device wrote it
  std::string AlarmDescription;
  double Longitude = 0, Latitude = 0;

  orm::ModelWithStrID model;
  Snapshots Snapshots_;
  std::string SnapPath;  // "alarm/..." below the alarm file store
  std::string VideoPath, LogPath, Template;

  std::string TableName() const { return "alarms"; }
};

// Table "alarm_plans": which alarms of the bound channels get a key frame, how often.
struct AlarmPlan {
  orm::ModelWithStrID model;
  std::string Name;
  int64_t SnapInterval = 0;  // seconds between two snapshots of one channel
  int64_t RecordDuration = 0;
  std::string Priority, Method, Type, EventType;  // comma lists; empty matches all
  bool Enabled = true;

  std::string TableName() const { return "alarm_plans"; }
};

// Table "alarm_plan_channels": no key; a channel may be bound to a plan twice.
struct PlanChannel {
  std::string PlanID;
  std::string ChannelID;  // the device core's channel id: device id, "_", channel code
  std::string DeviceID;   // never filled

  std::string TableName() const { return "alarm_plan_channels"; }
};

inline constexpr std::size_t kIntakeCap = 200;
using AlarmCh = conc::Chan<std::shared_ptr<Alarm>>;

}  // namespace alarmcore

template <>
struct jsonx::Codec<alarmcore::Snapshots> {
  static void Encode(std::string& out, const alarmcore::Snapshots& s);
  static void Decode(const nlohmann::json& j, alarmcore::Snapshots& s, jsonx::DecodeState& st);
};

OMB_REFLECT(alarmcore::Alarm, OMB_FIELD(alarmcore::Alarm, model, "", ""),
            OMB_FIELD(alarmcore::Alarm, DeviceID, "DeviceID",
                      R"(json:"device_id" gorm:"notNull;default:'';index;comment:设备 ID")"),
            OMB_FIELD(alarmcore::Alarm, ChannelID, "ChannelID",
                      R"(json:"channel_id" gorm:"notNull;default:'';comment:通道 ID")"),
            OMB_FIELD(alarmcore::Alarm, Priority, "Priority", R"(json:"priority" gorm:"notNull;default:0;comment:报警级别")"),
            OMB_FIELD(alarmcore::Alarm, Method, "Method", R"(json:"method" gorm:"notNull;default:0;comment:告警方法")"),
            OMB_FIELD(alarmcore::Alarm, Type, "Type", R"(json:"type" gorm:"notNull;default:'0';comment:告警类型")"),
            OMB_FIELD(alarmcore::Alarm, EventType, "EventType",
                      R"(json:"event_type" gorm:"notNull;default:0;comment:事件类型")"),
            OMB_FIELD(alarmcore::Alarm, AlarmTime, "AlarmTime",
                      R"(json:"alarm_time" gorm:"notNull;default:'';comment:报警时间")"),
            OMB_FIELD(alarmcore::Alarm, AlarmDescription, "AlarmDescription", R"(json:"AlarmDescription")"),
            OMB_FIELD(alarmcore::Alarm, Longitude, "Longitude", R"(json:"longitude" gorm:"notNull;default:0;comment:经度")"),
            OMB_FIELD(alarmcore::Alarm, Latitude, "Latitude", R"(json:"latitude" gorm:"notNull;default:0;comment:纬度")"),
            OMB_FIELD(alarmcore::Alarm, Snapshots_, "Snapshots",
                      R"(json:"snapshots" gorm:"type:text[];notNull;default:'{}';comment:快照")"),
            OMB_FIELD(alarmcore::Alarm, SnapPath, "SnapPath",
                      R"(json:"snap_path" gorm:"notNull;default:'';comment:快照路径")"),
            OMB_FIELD(alarmcore::Alarm, VideoPath, "VideoPath", R"(json:"video_path" gorm:"notNull;default:'';comment:视频")"),
            OMB_FIELD(alarmcore::Alarm, LogPath, "LogPath", R"(json:"log_path" gorm:"notNull;default:'';comment:日志")"),
            OMB_FIELD(alarmcore::Alarm, Template, "Template", R"(json:"template" gorm:"notNull;default:'';comment:模板")"));

OMB_REFLECT(alarmcore::AlarmPlan, OMB_FIELD(alarmcore::AlarmPlan, model, "", ""),
            OMB_FIELD(alarmcore::AlarmPlan, Name, "Name", R"(json:"name" gorm:"notNull;default:''")"),
            OMB_FIELD(alarmcore::AlarmPlan, SnapInterval, "SnapInterval",
                      R"(json:"snap_interval" gorm:"notNull;default:0;comment:快照周期")"),
            OMB_FIELD(alarmcore::AlarmPlan, RecordDuration, "RecordDuration",
                      R"(json:"record_duration" gorm:"notNull;default:0;comment:录像时长")"),
            OMB_FIELD(alarmcore::AlarmPlan, Priority, "Priority",
                      R"(json:"priority" gorm:"notNull;default:'';comment:报警级别")"),
            OMB_FIELD(alarmcore::AlarmPlan, Method, "Method", R"(json:"method" gorm:"notNull;default:'';comment:报警方式")"),
            OMB_FIELD(alarmcore::AlarmPlan, Type, "Type", R"(json:"type" gorm:"notNull;default:'';comment:报警类型")"),
            OMB_FIELD(alarmcore::AlarmPlan, EventType, "EventType",
                      R"(json:"event_type" gorm:"notNull;default:'';comment:事件类型")"),
            OMB_FIELD(alarmcore::AlarmPlan, Enabled, "Enabled",
                      R"(json:"enabled" gorm:"notNull;default:true;comment:是否启用")"));

OMB_REFLECT(alarmcore::PlanChannel, OMB_FIELD(alarmcore::PlanChannel, PlanID, "PlanID", R"(json:"plan_id")"),
            OMB_FIELD(alarmcore::PlanChannel, ChannelID, "ChannelID", R"(json:"channel_ids")"),
            OMB_FIELD(alarmcore::PlanChannel, DeviceID, "DeviceID", R"(json:"device_id")"));
