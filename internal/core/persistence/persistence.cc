/*
 * Keeps settings as rows behind a Storer, with JSON or plain text in Ext.Web and the alarm choice
 * in Ext.Alarm. The Init methods return the store's own status, while the other methods turn store
 * errors into web::ErrStore with a detail text. Each save hands over a complete ConfigExt, so the
 * member a caller doesn't fill is stored empty.
 */
#include "internal/core/persistence/persistence.h"

#include <fmt/format.h>

#include "lib/pkg/web/json_column.h"

namespace persistence {
namespace {

struct config {
  std::string Title;
};

web::Error SaveFailed(const orm::Error& e) {
  return web::ErrStore.Withf("err[{}] := c.storer.Save(&Config{{ID: idByGBBase, Ext: ConfigExt{{}}}})", e.message());
}

}  // namespace
}  // namespace persistence

OMB_REFLECT(persistence::config, OMB_FIELD(persistence::config, Title, "Title", R"(json:"title")"));

namespace persistence {

orm::Value ConfigExt::DbValue() const { return jsonx::ColumnValue(*this); }

orm::Status ConfigExt::DbScan(const orm::Value& v) { return jsonx::ScanColumn(v, *this); }

orm::Status Core::InitConfigs(const std::string& title) {
  Config c{"web", ConfigExt{{}, jsonx::Marshal(config{title})}};
  // Unlike the Save in the other two Init methods, this keeps an existing "web" row, so settings
  // saved earlier survive a restart.
  return storer_->FirstOrCreate(c);
}

orm::Status Core::InitPlugin(const Plugin& p) {
  Config c{"plugin", ConfigExt{{}, jsonx::Marshal(p)}};
  return storer_->Save(c);
}

orm::Status Core::InitSystem(const SystemInfo& s) {
  Config c{"system", ConfigExt{{}, jsonx::Marshal(s)}};
  return storer_->Save(c);
}

std::expected<void, web::Error> Core::SaveConfig(const ConfigInput& in) {
  Config c{in.ID, ConfigExt{{}, in.Config}};
  if (auto st = storer_->Save(c); !st) return std::unexpected(SaveFailed(st.error()));
  return {};
}

std::expected<std::string, web::Error> Core::GetConfig(const std::string& id) {
  Config c;
  if (auto st = storer_->Get(id, c); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}]:=c.storer.Get({}, &v)", st.error().message(), id));
  return c.Ext.Web;
}

std::expected<void, web::Error> Core::SaveGBAlarm(const GBAlarmInput& in) {
  Config c{idByGBBase, ConfigExt{in, ""}};
  if (auto st = storer_->Save(c); !st) return std::unexpected(SaveFailed(st.error()));
  return {};
}

std::expected<Config, web::Error> Core::GBAlarm() {
  Config c;
  if (auto st = storer_->Get(idByGBBase, c); !st) {
    // Only a missing row means that no choice was made; other failures, such as a document that
    // can't be decoded, still reach the caller.
    if (st.error() == orm::ErrRecordNotFound) return Config{};
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.Get(&v)", st.error().message()));
  }
  return c;
}

}  // namespace persistence
