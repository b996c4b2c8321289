// The user store over the database (SQLite or PostgreSQL). Users are soft-deleted: every
// read, count and update through the user record skips rows whose deleted_at is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/user/storer.h"

namespace userdb {

class DB final : public orm::Engine, public user::Storer {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}

  // Creates or completes the users, user_groups and vcodes tables when this start migrates.
  orm::Status AutoMigrate(bool ok);
  // Deletes every captcha created more than d ago.
  orm::Status ClearVcode(std::chrono::nanoseconds d);

  orm::Status GetUserByID(user::User& u, std::int64_t id) override;
  orm::Status GetUserByUsername(user::User& u, const std::string& username) override;
  orm::Status CreateUser(user::User& u) override;
  orm::Status UpdateUser(user::User& u, std::int64_t id, const std::function<void(user::User&)>& change) override;
  orm::Status UpdateUser2(user::User& u, std::int64_t id, const std::function<void(user::User&)>& change) override;
  orm::Status UpdateUserByUserName(user::User& u, const std::string& username,
                                   const std::function<void(user::User&)>& change) override;
  orm::Status UpdatePasswordAttempts(std::int64_t id, std::int64_t limited_at) override;
  orm::Status DeleteUser(std::int64_t id, std::int64_t group_id) override;
  orm::Status DelUserByUserName(const std::string& username, std::int64_t group_id) override;
  orm::Result<std::int64_t> FindUsers(std::vector<user::User>& out, std::int64_t uid, const user::FindUsersInput& in,
                                      std::int64_t level) override;
  orm::Result<std::int64_t> FindApps(std::vector<user::User>& out, int limit, int offset) override;
  orm::Status DeleteApp(std::int64_t id) override;
  orm::Status GetGroupByID(user::UserGroup& g, std::int64_t id) override;
  orm::Result<bool> FirstOrCreate(user::User& u) override;
  orm::Result<bool> FirstOrCreate(user::UserGroup& g) override;
  orm::Status InsertOne(user::Vcode& v) override;
  orm::Status GetCaptchaByID(user::Vcode& v, std::int64_t id) override;
  orm::Result<bool> UpdateVcodeUsed(std::int64_t id, const std::string& key) override;

 private:
  orm::Status SyncSequence(const char* table);
};

}  // namespace userdb
