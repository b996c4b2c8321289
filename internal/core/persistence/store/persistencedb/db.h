// The settings store over the database.
#pragma once

#include "internal/core/persistence/persistence.h"
#include "lib/pkg/orm/engine.h"

namespace persistencedb {

class DB final : public persistence::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the table "configs" when ok; the error stops start-up.
  orm::Status AutoMerge(bool ok);
  orm::Status FirstOrCreate(persistence::Config& c) override;
  orm::Status Get(const std::string& id, persistence::Config& c) override;
  // Insert or replace the whole row, then read it back.
  orm::Status Save(persistence::Config& c) override;
};

}  // namespace persistencedb
