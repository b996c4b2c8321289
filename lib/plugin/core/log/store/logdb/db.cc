#include "lib/plugin/core/log/store/logdb/db.h"

#include <algorithm>

namespace logdb {

orm::Status DB::AutoMigrate(bool ok) {
  if (!ok) return {};
  return orm::AutoMigrate<oplog::Log>(db_);
}

orm::Status DB::Clear(std::chrono::nanoseconds d) {
  auto before = orm::Time::Unix(orm::Now().Unix() - std::chrono::duration_cast<std::chrono::seconds>(d).count());
  auto r = orm::Raw(db_, "DELETE FROM logs WHERE created_at < ?", before);
  if (!r) return std::unexpected(r.error());
  return {};
}

orm::Status DB::Create(std::vector<std::shared_ptr<oplog::Log>>& logs) { return InsertAll(logs); }

std::expected<std::int64_t, web::Error> DB::Find(std::vector<oplog::Log>& out, const oplog::FindLogsInput& in) {
  orm::Options opts;
  if (!in.Username.empty()) opts.push_back(orm::Where("username = ?", in.Username));
  if (!in.Remark.empty()) opts.push_back(orm::Where("remark like ?", "%" + in.Remark + "%"));
  // Bounds past the last second of year 9999 are held there: no record time lies beyond it.
  constexpr std::int64_t kLastSecond = 253402300799;
  if (in.StartAt > 0) opts.push_back(orm::Where("created_at >= ?", orm::Time::Unix(std::min(in.StartAt, kLastSecond))));
  // The whole last second counts: entries carry fractions of a second.
  if (in.EndAt > 0) opts.push_back(orm::Where("created_at < ?", orm::Time::Unix(std::min(in.EndAt, kLastSecond - 1) + 1)));
  opts.push_back(orm::Order("id DESC"));
  auto total = orm::Find(db_, out, orm::PageOf(in.pager), opts);
  if (!total) return std::unexpected(web::ErrStore.With(total.error().message()));
  return *total;
}

}  // namespace logdb
