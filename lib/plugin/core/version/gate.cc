#include "lib/plugin/core/version/gate.h"

#include <fmt/format.h>

#include "lib/plugin/core/version/store/versiondb/db.h"

namespace version {

std::expected<bool, std::string> NewVersion(orm::DB db, const slog::Logger& log, std::string_view target,
                                            std::string_view remark) {
  auto store = std::make_shared<versiondb::DB>(db);
  Core core{store, nullptr};
  // Migrating a schema that a later build wrote could drop what that build relies on.
  if (Version newest; store->First(newest) && IsNewerVersion(newest.version, target))
    return std::unexpected(
        fmt::format("数据库表结构版本 {} 高于本程序的 {}，拒绝启动", newest.version, std::string(target)));
  bool migrate = core.IsAutoMigrate(target, remark);
  if (auto st = store->AutoMigrate(migrate); !st) return std::unexpected(st.error().message());
  if (migrate) {
    log.Info("更新数据库表结构");
    if (auto st = core.RecordVersion(std::string(target), std::string(remark)); !st)
      log.Error("RecordVersion", slog::Err(st.error().message()));
  }
  return migrate;
}

}  // namespace version
