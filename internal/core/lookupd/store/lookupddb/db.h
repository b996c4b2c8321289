// The selection store: counts the per-channel recording plans of a recording server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/lookupd/core.h"
#include "lib/pkg/orm/engine.h"
#include "lib/pkg/orm/time.h"

namespace lookupddb {

// A channel's recording plan with the recording server that carries it out ("tavrik_id").
struct RecordPlan2 {
  std::string channel_id;
  std::int64_t storage_id = 0;
  std::int64_t strategy_id = 0;
  std::string stream;
  std::int64_t template_id = 0;
  bool enabled = true;
  bool cloud_enabled = false;
  orm::Time updated_at;
  std::optional<orm::Time> notified_at;
  std::string tavrik_id;
  std::int64_t store_type = 0;

  std::string TableName() const { return "record_plans2"; }
  void BeforeUpdate() {
    updated_at = orm::Now();
    notified_at = orm::Now();
  }
};

class DB final : public lookupd::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the plans table when ok; the error stops start-up.
  orm::Status AutoMigrate(bool ok);
  orm::Result<std::int64_t> GetTAVRIKCount(const std::string& tavrik_id) override;
};

}  // namespace lookupddb

OMB_REFLECT(lookupddb::RecordPlan2,
            OMB_FIELD(lookupddb::RecordPlan2, channel_id, "ChannelID", R"(json:"channel_id" gorm:"primaryKey")"),
            OMB_FIELD(lookupddb::RecordPlan2, storage_id, "StorageID",
                      R"(json:"storage_id" gorm:"not null;default:0;comment:云服务配置 id")"),
            OMB_FIELD(lookupddb::RecordPlan2, strategy_id, "StrategyID",
                      R"(json:"strategy_id" gorm:"not null;default:0;comment:云存储策略 id")"),
            OMB_FIELD(lookupddb::RecordPlan2, stream, "Stream", R"(json:"stream" gorm:"not null;default:'';comment:主子码流")"),
            OMB_FIELD(lookupddb::RecordPlan2, template_id, "TemplateID",
                      R"(json:"template_id" gorm:"not null;default:0;comment:录像计划模板 id")"),
            OMB_FIELD(lookupddb::RecordPlan2, enabled, "Enabled", R"(json:"enabled" gorm:"not null;default:true;comment:是否启用")"),
            OMB_FIELD(lookupddb::RecordPlan2, cloud_enabled, "CloudEnabled",
                      R"(json:"cloud_enabled" gorm:"not null;default:false;comment:云直存是否启用")"),
            OMB_FIELD(lookupddb::RecordPlan2, updated_at, "UpdatedAt",
                      R"(json:"updated_at" gorm:"not null;default:CURRENT_TIMESTAMP;comment:更新时间")"),
            OMB_FIELD(lookupddb::RecordPlan2, notified_at, "NotifiedAt", R"(json:"notified_at" gorm:"comment:通知到设备的时间")"),
            OMB_FIELD(lookupddb::RecordPlan2, tavrik_id, "TavrikID", R"(json:"tavrik_id" gorm:"index;comment:录像服务 ID")"),
            OMB_FIELD(lookupddb::RecordPlan2, store_type, "StoreType",
                      R"(json:"store_type" gorm:"not null;default:0;comment:事件存储/全天存储")"));
