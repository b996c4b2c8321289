/*
 * Implements the settings store on the orm engine; Save ends with Get, so the caller's record
 * holds what was really stored.
 */
#include "internal/core/persistence/store/persistencedb/db.h"

namespace persistencedb {

orm::Status DB::AutoMerge(bool ok) {
  if (!ok) return {};
  return orm::AutoMigrate<persistence::Config>(db_);
}

orm::Status DB::FirstOrCreate(persistence::Config& c) {
  auto r = orm::Engine::FirstOrCreate(c);
  if (!r) return std::unexpected(r.error());
  return {};
}

orm::Status DB::Get(const std::string& id, persistence::Config& c) {
  return orm::FirstWithContext({}, db_, c, {orm::Where("id = ?", id)});
}

orm::Status DB::Save(persistence::Config& c) {
  // The conflict clause turns a repeated id into an update of ext, where a plain insert would
  // break the primary key.
  auto r = orm::Raw(db_, "INSERT INTO configs (id, ext) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET ext = excluded.ext",
                    c.ID, c.Ext);
  if (!r) return std::unexpected(r.error());
  return Get(c.ID, c);
}

}  // namespace persistencedb
