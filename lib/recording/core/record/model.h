// The records of recording templates, channel bindings and the cloud-side tables, with the
// inputs and outputs of their operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/model.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/pager.h"

namespace record {

// Hours in a week: one schedule character per hour, Monday 00h first.
inline constexpr std::size_t kWeekHours = 7 * 24;

// A recording template: a named weekly schedule.
struct RecordPlan {
  orm::Model model;
  std::string Name;
  std::string Plans;  // kWeekHours characters, '1' records during that hour
  bool Enabled = true;
  std::int64_t Days = 0;  // retention in days
  std::string TableName() const { return "record_plans"; }
};

// The binding of one channel to one template; a channel has at most one.
struct RecordWithChannels {
  std::string ChannelID;
  std::int64_t PlanID = 0;
  orm::Time CreatedAt;
  std::string TableName() const { return "record_with_channels"; }
};

struct CloudStorage {
  std::int64_t ID = 0;
  std::string Name, Type, EndPoint, Bucket, KeyID, Secret, Region;
  orm::Time UpdatedAt;
  std::string TableName() const { return "cloud_storages"; }
  void BeforeCreate() { UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

struct CloudStrategy {
  std::int64_t ID = 0;
  std::string Name, Type;
  std::int64_t Value = 0;
  orm::Time UpdatedAt;
  std::string TableName() const { return "cloud_strategies"; }
  void BeforeCreate() { UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// A per-channel cloud recording plan. Its table is not migrated here: operations on it work
// only where it already exists.
struct RecordPlan2 {
  std::string ChannelID;
  std::int64_t StorageID = 0, StrategyID = 0;
  std::string Stream;
  std::int64_t TemplateID = 0;
  bool Enabled = true;
  bool CloudEnabled = false;
  orm::Time UpdatedAt;
  std::optional<orm::Time> NotifiedAt;
  std::string TavrikID;
  std::int64_t StoreType = 0;
  std::string TableName() const { return "record_plans2"; }
  void BeforeUpdate() { UpdatedAt = orm::Now(), NotifiedAt = orm::Now(); }
};

// Template list item without the schedule; the id is written as a JSON string.
struct RecordTemplateBaseOutput {
  std::string ID;
  std::string Name;
};

// A binding with columns of its channel.
struct RecordPlanWithChannelOutput {
  std::string ChannelID;
  std::int64_t PlanID = 0;
  orm::Time CreatedAt;
  std::string Name, Protocol, IP;
  std::int64_t Port = 0;
  std::string Remark, Username;
  std::int64_t ChildCount = 0;
  bool Status = false;
  bool Playing = false, IsDir = false;  // not stored
  std::string TableName() const { return "channels"; }
};

// A channel row of the device core as the recorded-channel listing shows it.
struct FindRecordChannelOutput {
  std::string ID;
  orm::Time CreatedAt, UpdatedAt;
  bool Enabled = false;
  std::string Name, DeviceID, Protocol;
  std::int64_t PTZType = 0;
  std::string Remark, Transport, IP;
  std::int64_t Port = 0;
  std::string BID;
  bool PTZ = false, Talk = false;
  std::string PID;
  std::int64_t ChildCount = 0;
  bool Status = false;
  std::string Username, Password;  // read, never written to JSON
  bool Playing = false, IsDir = false;
  std::string TableName() const { return "channels"; }
};

struct FindRecordTemplatesInput {
  web::PagerFilter pager;
  std::string Fields;
  std::string Name;
};

struct FindRecordChannelInput {
  web::PagerFilter pager;
  std::optional<std::string> GrantedTo;  // not bound: only the folders of this user's channels
};

struct DelRecordChannelInput {
  std::string DeviceID;
  std::string ChannelID;
};

}  // namespace record

OMB_REFLECT(record::RecordPlan, OMB_FIELD(record::RecordPlan, model, "", ""),
            OMB_FIELD(record::RecordPlan, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:名称")"),
            OMB_FIELD(record::RecordPlan, Plans, "Plans", R"(json:"plans" gorm:"notNull;default:'';comment:计划")"),
            OMB_FIELD(record::RecordPlan, Enabled, "Enabled",
                      R"(json:"enabled" gorm:"notNull;default:TRUE;comment:是否启用")"),
            OMB_FIELD(record::RecordPlan, Days, "Days",
                      R"(json:"storage_days" gorm:"notNull;default:0;comment:存储天数")"));

OMB_REFLECT(record::RecordWithChannels,
            OMB_FIELD(record::RecordWithChannels, ChannelID, "ChannelID",
                      R"(json:"channel_id" gorm:"primaryKey;notNull")"),
            OMB_FIELD(record::RecordWithChannels, PlanID, "PlanID", R"(json:"plan_id" gorm:"notNull;default:0")"),
            OMB_FIELD(record::RecordWithChannels, CreatedAt, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"));

OMB_REFLECT(record::CloudStorage, OMB_FIELD(record::CloudStorage, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(record::CloudStorage, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:云存储服务名称")"),
            OMB_FIELD(record::CloudStorage, Type, "Type", R"(json:"type" gorm:"notNull;default:'';comment:云存储服务类型")"),
            OMB_FIELD(record::CloudStorage, EndPoint, "EndPoint",
                      R"(json:"end_point" gorm:"notNull;default:'';comment:云存储服务地址")"),
            OMB_FIELD(record::CloudStorage, Bucket, "Bucket",
                      R"(json:"bucket" gorm:"notNull;default:'';comment:云存储服务桶名")"),
            OMB_FIELD(record::CloudStorage, KeyID, "KeyID",
                      R"(json:"key_id" gorm:"notNull;default:'';comment:云存储服务 Key ID")"),
            OMB_FIELD(record::CloudStorage, Secret, "Secret",
                      R"(json:"secret" gorm:"notNull;default:'';comment:云存储服务 Secret")"),
            OMB_FIELD(record::CloudStorage, Region, "Region",
                      R"(json:"region" gorm:"notNull;default:'';comment:云存储服务区域")"),
            OMB_FIELD(record::CloudStorage, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"));

OMB_REFLECT(record::CloudStrategy, OMB_FIELD(record::CloudStrategy, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(record::CloudStrategy, Name, "Name", R"(json:"name" gorm:"notNull;default:'';comment:策略名称")"),
            OMB_FIELD(record::CloudStrategy, Type, "Type", R"(json:"type" gorm:"notNull;default:'';comment:策略类型")"),
            OMB_FIELD(record::CloudStrategy, Value, "Value", R"(json:"value" gorm:"notNull;default:0;comment:策略值")"),
            OMB_FIELD(record::CloudStrategy, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"));

OMB_REFLECT(record::RecordPlan2,
            OMB_FIELD(record::RecordPlan2, ChannelID, "ChannelID", R"(json:"channel_id" gorm:"primaryKey")"),
            OMB_FIELD(record::RecordPlan2, StorageID, "StorageID",
                      R"(json:"storage_id" gorm:"notNull;default:0;comment:云服务配置 id")"),
            OMB_FIELD(record::RecordPlan2, StrategyID, "StrategyID",
                      R"(json:"strategy_id" gorm:"notNull;default:0;comment:云存储策略 id")"),
            OMB_FIELD(record::RecordPlan2, Stream, "Stream", R"(json:"stream" gorm:"notNull;default:'';comment:主子码流")"),
            OMB_FIELD(record::RecordPlan2, TemplateID, "TemplateID",
                      R"(json:"template_id" gorm:"notNull;default:0;comment:录像计划模板 id")"),
            OMB_FIELD(record::RecordPlan2, Enabled, "Enabled",
                      R"(json:"enabled" gorm:"notNull;default:TRUE;comment:是否启用")"),
            OMB_FIELD(record::RecordPlan2, CloudEnabled, "CloudEnabled",
                      R"(json:"cloud_enabled" gorm:"notNull;default:FALSE;comment:云直存是否启用")"),
            OMB_FIELD(record::RecordPlan2, UpdatedAt, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(record::RecordPlan2, NotifiedAt, "NotifiedAt", R"(json:"notified_at" gorm:"comment:通知到设备的时间")"),
            OMB_FIELD(record::RecordPlan2, TavrikID, "TavrikID", R"(json:"tavrik_id" gorm:"comment:录像服务 ID")"),
            OMB_FIELD(record::RecordPlan2, StoreType, "StoreType",
                      R"(json:"store_type" gorm:"notNull;default:0;comment:事件存储/全天存储")"));

OMB_REFLECT(record::RecordTemplateBaseOutput,
            OMB_FIELD(record::RecordTemplateBaseOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(record::RecordTemplateBaseOutput, Name, "Name", R"(json:"name")"));

OMB_REFLECT(record::RecordPlanWithChannelOutput,
            OMB_FIELD(record::RecordPlanWithChannelOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, PlanID, "PlanID", R"(json:"plan_id")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, ChildCount, "ChildCount", R"(json:"child_count")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, Playing, "Playing", R"(json:"playing" gorm:"-")"),
            OMB_FIELD(record::RecordPlanWithChannelOutput, IsDir, "IsDir", R"(json:"is_dir" gorm:"-")"));

OMB_REFLECT(record::FindRecordChannelOutput,
            OMB_FIELD(record::FindRecordChannelOutput, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(record::FindRecordChannelOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(record::FindRecordChannelOutput, UpdatedAt, "UpdatedAt", R"(json:"updated_at")"),
            OMB_FIELD(record::FindRecordChannelOutput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(record::FindRecordChannelOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(record::FindRecordChannelOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(record::FindRecordChannelOutput, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(record::FindRecordChannelOutput, PTZType, "PTZType", R"(json:"ptz_type" gorm:"column:ptz_type")"),
            OMB_FIELD(record::FindRecordChannelOutput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(record::FindRecordChannelOutput, Transport, "Transport", R"(json:"transport")"),
            OMB_FIELD(record::FindRecordChannelOutput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(record::FindRecordChannelOutput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(record::FindRecordChannelOutput, BID, "BID", R"(json:"bid" gorm:"column:bid")"),
            OMB_FIELD(record::FindRecordChannelOutput, PTZ, "PTZ", R"(json:"ptz" gorm:"column:ptz")"),
            OMB_FIELD(record::FindRecordChannelOutput, Talk, "Talk", R"(json:"talk")"),
            OMB_FIELD(record::FindRecordChannelOutput, PID, "PID", R"(json:"pid" gorm:"column:pid")"),
            OMB_FIELD(record::FindRecordChannelOutput, ChildCount, "ChildCount", R"(json:"child_count")"),
            OMB_FIELD(record::FindRecordChannelOutput, Status, "Status", R"(json:"status")"),
            OMB_FIELD(record::FindRecordChannelOutput, Username, "Username", R"(json:"-")"),
            OMB_FIELD(record::FindRecordChannelOutput, Password, "Password", R"(json:"-")"),
            OMB_FIELD(record::FindRecordChannelOutput, Playing, "Playing", R"(json:"playing" gorm:"-")"),
            OMB_FIELD(record::FindRecordChannelOutput, IsDir, "IsDir", R"(json:"is_dir" gorm:"-")"));

OMB_REFLECT(record::FindRecordTemplatesInput, OMB_FIELD(record::FindRecordTemplatesInput, pager, "", ""),
            OMB_FIELD(record::FindRecordTemplatesInput, Fields, "Fields", R"(json:"fields" form:"fields")"),
            OMB_FIELD(record::FindRecordTemplatesInput, Name, "Name", R"(json:"name" form:"name")"));
OMB_REFLECT(record::FindRecordChannelInput, OMB_FIELD(record::FindRecordChannelInput, pager, "", ""));
OMB_REFLECT(record::DelRecordChannelInput,
            OMB_FIELD(record::DelRecordChannelInput, DeviceID, "DeviceID", R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(record::DelRecordChannelInput, ChannelID, "ChannelID", R"(json:"channel_id" form:"channel_id")"));
