// What the user core needs of the database (the store userdb::DB implements it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/pkg/orm/value.h"
#include "lib/plugin/core/user/user.h"

namespace user {

class Storer {
 public:
  virtual ~Storer() = default;
  // Single-row reads: ErrRecordNotFound when no live row matches.
  virtual orm::Status GetUserByID(User& u, std::int64_t id) = 0;
  virtual orm::Status GetUserByUsername(User& u, const std::string& username) = 0;
  // Inserts the user and counts it in its group, in one transaction.
  virtual orm::Status CreateUser(User& u) = 0;
  // Locked read, change, save of the whole row, in one transaction.
  virtual orm::Status UpdateUser(User& u, std::int64_t id, const std::function<void(User&)>& change) = 0;
  virtual orm::Status UpdateUser2(User& u, std::int64_t id, const std::function<void(User&)>& change) = 0;
  virtual orm::Status UpdateUserByUserName(User& u, const std::string& username,
                                           const std::function<void(User&)>& change) = 0;
  // Adds one wrong password; when limited_at > 0 also stamps the lockout end.
  virtual orm::Status UpdatePasswordAttempts(std::int64_t id, std::int64_t limited_at) = 0;
  virtual orm::Status DeleteUser(std::int64_t id, std::int64_t group_id) = 0;
  virtual orm::Status DelUserByUserName(const std::string& username, std::int64_t group_id) = 0;
  virtual orm::Result<std::int64_t> FindUsers(std::vector<User>& out, std::int64_t uid, const FindUsersInput& in,
                                              std::int64_t level) = 0;
  virtual orm::Result<std::int64_t> FindApps(std::vector<User>& out, int limit, int offset) = 0;
  virtual orm::Status DeleteApp(std::int64_t id) = 0;
  virtual orm::Status GetGroupByID(UserGroup& g, std::int64_t id) = 0;
  virtual orm::Result<bool> FirstOrCreate(User& u) = 0;
  virtual orm::Result<bool> FirstOrCreate(UserGroup& g) = 0;
  virtual orm::Status InsertOne(Vcode& v) = 0;
  virtual orm::Status GetCaptchaByID(Vcode& v, std::int64_t id) = 0;
  // Marks a captcha used unless it already is; true when this call marked it.
  virtual orm::Result<bool> UpdateVcodeUsed(std::int64_t id, const std::string& key) = 0;
};

}  // namespace user
