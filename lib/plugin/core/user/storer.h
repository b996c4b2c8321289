// What the user core needs of the database (the store userdb::DB implements it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // Inserts the group (sort takes the column default) and adds one to its parent's child
  // count, in one transaction; id and sort are read back into g.
  virtual orm::Status InsertGroup(UserGroup& g) = 0;
  // Users counted in the group and all its descendants.
  virtual orm::Result<std::int64_t> CountGroupByPID(std::int64_t id) = 0;
  // Deletes the groups of the subtree of id that count no users, collecting their ids, and
  // takes one from the child count of pid, in one transaction.
  virtual orm::Status DeleteGroupByPID(std::vector<std::int64_t>& ids, std::int64_t id, std::int64_t pid) = 0;
  // Children of pid by sort; the list is untouched when there are none.
  virtual orm::Result<std::int64_t> FindGroups(std::vector<UserGroup>& out, std::int64_t pid, int limit, int offset) = 0;
  // One page of the groups whose name contains name, with the direct parent of each; the
  // total counts the matching groups only.
  virtual orm::Result<std::int64_t> FindGroupsByName(std::vector<UserGroup>& out, const std::string& name, int limit,
                                                     int offset) = 0;
  // Group a takes sort sb and group b takes sa, in one transaction.
  virtual orm::Status UpdateGroupBySort(std::int64_t a, std::int64_t b, std::int64_t sa, std::int64_t sb) = 0;
  // The id that the next insert into the record's table gets.
  virtual orm::Result<std::int64_t> NextSeq(const User& u) = 0;
  virtual orm::Result<std::int64_t> NextSeq(const UserGroup& g) = 0;
  virtual orm::Result<std::int64_t> NextSeq(const Vcode& v) = 0;
  // Sets the named columns of the row with that id in the record's table.
  virtual orm::Status UpdateOne(const User& u, std::int64_t id, const std::map<std::string, orm::Value>& columns) = 0;
  virtual orm::Status UpdateOne(const UserGroup& g, std::int64_t id, const std::map<std::string, orm::Value>& columns) = 0;
  virtual orm::Status UpdateOne(const Vcode& v, std::int64_t id, const std::map<std::string, orm::Value>& columns) = 0;
  virtual orm::Result<bool> FirstOrCreate(User& u) = 0;
  virtual orm::Result<bool> FirstOrCreate(UserGroup& g) = 0;
  virtual orm::Status InsertOne(Vcode& v) = 0;
  virtual orm::Status GetCaptchaByID(Vcode& v, std::int64_t id) = 0;
  // Marks a captcha used unless it already is; true when this call marked it.
  virtual orm::Result<bool> UpdateVcodeUsed(std::int64_t id, const std::string& key) = 0;
};

}  // namespace user
