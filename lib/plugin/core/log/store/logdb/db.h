// The operation-log store over the database.
#pragma once

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/log/log.h"

namespace logdb {

class DB final : public oplog::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the table "logs" when ok; the error stops start-up.
  orm::Status AutoMigrate(bool ok);
  orm::Status Clear(std::chrono::nanoseconds d) override;
  orm::Status Create(std::vector<std::shared_ptr<oplog::Log>>& logs) override;
  // Newest first, whatever the sort key says.
  std::expected<std::int64_t, web::Error> Find(std::vector<oplog::Log>& out, const oplog::FindLogsInput& in) override;
};

}  // namespace logdb
