#include "lib/plugin/core/version/store/versiondb/db.h"

namespace versiondb {

orm::Status DB::AutoMigrate(bool ok) {
  if (!ok) return {};
  return orm::AutoMigrate<version::Version>(db_);
}

orm::Status DB::Add(version::Version& v) { return InsertOne(v); }

orm::Status DB::First(version::Version& v) {
  std::vector<version::Version> rows;
  auto n = Find(rows, {orm::Order("id DESC"), orm::Limit(1)});
  if (!n) return std::unexpected(n.error());
  if (rows.empty()) return std::unexpected(orm::ErrRecordNotFound);
  v = std::move(rows.front());
  return {};
}

}  // namespace versiondb
