// Persisted settings: one settings document per text id in the table "configs". The rows the
// system knows are "web", "plugin", "system" and "gb_alarm"; any other id is a plain text.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/conf/conf.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/value.h"
#include "lib/pkg/web/error.h"

namespace persistence {

struct GBAlarmInput {
  std::string StorageID;
  std::string StrategyID;
};

// The document in column "ext": both keys always written, "alarm" first.
struct ConfigExt {
  GBAlarmInput Alarm;
  std::string Web;

  orm::Value DbValue() const;
  // Text or bytes of JSON; any other value leaves it empty. Members of the wrong type fail.
  orm::Status DbScan(const orm::Value& v);
};

struct Config {
  std::string ID;
  ConfigExt Ext;
  std::string TableName() const { return "configs"; }
};

struct ConfigInput {
  std::string ID;
  std::string Config;
};

struct SystemInfo {
  std::string Version;
  std::string ProductName;
};

using Plugin = conf::Plugin;

class Storer {
 public:
  virtual ~Storer() = default;
  virtual orm::Status FirstOrCreate(Config& c) = 0;
  virtual orm::Status Get(const std::string& id, Config& c) = 0;
  virtual orm::Status Save(Config& c) = 0;
};

inline constexpr const char* idByGBBase = "gb_alarm";

class Core {
 public:
  explicit Core(std::shared_ptr<Storer> storer) : storer_(std::move(storer)) {}

  orm::Status InitConfigs(const std::string& title);
  orm::Status InitPlugin(const Plugin& p);
  orm::Status InitSystem(const SystemInfo& s);
  std::expected<void, web::Error> SaveConfig(const ConfigInput& in);
  std::expected<std::string, web::Error> GetConfig(const std::string& id);
  std::expected<void, web::Error> SaveGBAlarm(const GBAlarmInput& in);
  // A missing row answers an empty record and no error.
  std::expected<Config, web::Error> GBAlarm();

 private:
  std::shared_ptr<Storer> storer_;
};

}  // namespace persistence

OMB_REFLECT(persistence::GBAlarmInput,
            OMB_FIELD(persistence::GBAlarmInput, StorageID, "StorageID", R"(json:"storage_id")"),
            OMB_FIELD(persistence::GBAlarmInput, StrategyID, "StrategyID", R"(json:"strategy_id")"));
OMB_REFLECT(persistence::ConfigExt, OMB_FIELD(persistence::ConfigExt, Alarm, "Alarm", R"(json:"alarm")"),
            OMB_FIELD(persistence::ConfigExt, Web, "Web", R"(json:"web")"));
OMB_REFLECT(persistence::Config, OMB_FIELD(persistence::Config, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(persistence::Config, Ext, "Ext", R"(json:"ext" gorm:"type:jsonb")"));
OMB_REFLECT(persistence::ConfigInput, OMB_FIELD(persistence::ConfigInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(persistence::ConfigInput, Config, "Config", R"(json:"config")"));
OMB_REFLECT(persistence::SystemInfo, OMB_FIELD(persistence::SystemInfo, Version, "Version", R"(json:"version")"),
            OMB_FIELD(persistence::SystemInfo, ProductName, "ProductName", R"(json:"product_name")"));
