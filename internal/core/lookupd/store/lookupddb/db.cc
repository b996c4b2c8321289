#include "internal/core/lookupd/store/lookupddb/db.h"

namespace lookupddb {

orm::Status DB::AutoMigrate(bool ok) {
  if (!ok) return {};
  return orm::Engine::AutoMigrate<RecordPlan2>();
}

orm::Result<std::int64_t> DB::GetTAVRIKCount(const std::string& tavrik_id) {
  auto r = orm::Raw(db_, "SELECT COUNT(*) FROM record_plans2 WHERE tavrik_id = ?", tavrik_id);
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty() || r->rows[0].empty()) return 0;
  const auto* n = r->rows[0][0].get<std::int64_t>();
  return n ? *n : 0;
}

}  // namespace lookupddb
