// The user store over the database.
#pragma once

#include <cstdint>
#include <functional>

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/user/user.h"

namespace userdb {

class DB : public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}

  // Creates or completes the users table when this start migrates.
  orm::Status AutoMigrate(bool ok);
  // In one transaction: reads the row with the id under a row lock, applies change, saves the
  // whole row. No such row or a database error: nothing changes and the error is returned.
  orm::Status UpdateUser(std::int64_t id, const std::function<void(user::User&)>& change);
};

}  // namespace userdb
