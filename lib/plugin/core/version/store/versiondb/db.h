// The version store over the database.
#pragma once

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/version/version.h"

namespace versiondb {

class DB final : public version::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the table "versions" when ok; the error stops start-up.
  orm::Status AutoMigrate(bool ok);
  orm::Status Add(version::Version& v) override;
  orm::Status First(version::Version& v) override;
};

}  // namespace versiondb
