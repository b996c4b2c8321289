// The records of the users subsystem: accounts (table "users"), user groups ("user_groups"),
// slide-captcha challenges ("vcodes"), the login limiter and the user-list query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/orm/value.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/time_codec.h"
#include "lib/pkg/web/pager.h"

namespace user {

// An int8[] column: PostgreSQL's array text ({1,2}); NULL when absent, {} when empty.
struct Int64Array {
  std::optional<std::vector<std::int64_t>> ids;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// JSON document of the column last_login_info: last successful login and current lockout.
struct LastLoginInfo {
  std::string ip;
  std::string mac;
  std::int64_t limited_at = 0;  // end of the lockout, Unix seconds; 0 when none
  std::string time;             // date of the last login, "2006-01-02"
  std::int64_t tokens_before = 0;  // session tokens issued before it (Unix microseconds) are void
  std::string raw;              // the stored document, so members this program does not know survive

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// JSON document of the column first_login_info.
struct FirstLoginInfo {
  std::string ip;
  std::string mac;
  orm::Time time;
  bool reset_pw = false;  // the user must replace user name and password at the next login
  std::string raw;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);
};

// An allowed IPv4 range, both ends included.
struct IP {
  std::string start;
  std::string end;
};

// Login restrictions of an account; an empty list restricts nothing.
struct Limiter {
  std::vector<std::string> macs;
  std::vector<IP> ips;

  orm::Value DbValue() const;
  orm::Status DbScan(const orm::Value& v);

  // ErrLoginLimiter unless the MAC (upper-cased) is listed.
  std::optional<web::Error> CheckMac(const std::string& mac) const;
  // ErrBadRequest for an address that is not IPv4; ErrLoginLimiter when it lies in no range.
  std::optional<web::Error> CheckIP(const std::string& ip) const;
  std::vector<std::string> IPStartSlice() const;
};

// ErrBadRequest for the first entry that is not six hex pairs; upper-cases each in place.
std::optional<web::Error> VaildMacs(std::vector<std::string>& macs);
// ErrBadRequest for a non-IPv4 end or ends in different first octets; orders each range.
std::optional<web::Error> VaildIPs(std::vector<IP>& ips);
// The four octets of an IPv4 address (also IPv4-mapped IPv6); nothing for anything else.
std::optional<std::uint32_t> ipToUint(const std::string& ip);

struct User {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  orm::Bytes password;  // bcrypt hash
  std::string role;
  orm::Time created_at;
  std::string phone;
  std::string email;
  bool enabled = true;
  std::string wechat = "{}";
  std::string type;  // "dev": application credentials and the developer account
  std::int64_t pid = 0;
  std::string remark;
  LastLoginInfo last_login_info;
  FirstLoginInfo first_login_info;
  Int64Array tree;
  std::int64_t level = 0;
  std::optional<orm::Time> deleted_at;
  Limiter limiter;
  std::int64_t password_attempts = 0;
  std::int64_t group_id = 0;
  Int64Array group_tree;
  std::int64_t grade = 0;
  std::string group_name;  // not stored
  std::string role_name;   // not stored

  std::string TableName() const { return "users"; }
  void BeforeCreate() { created_at = orm::Now(); }
  // Lock duration in minutes for the current count of wrong passwords.
  int CheckPasswordAttempts() const;
};

struct UserGroup {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string name;
  std::int8_t level = 0;
  Int64Array tree;
  std::int64_t sort = 0;
  std::int64_t child_count = 0;
  std::int64_t user_count = 0;
  std::int64_t uid = 0;
  orm::Time created_at;
  orm::Time updated_at;
  bool is_expanded = false;          // not stored: display flag
  bool is_leaf = false;              // not stored; the JSON form computes it from child_count
  std::vector<UserGroup> children;   // not stored: the children of a tree reply

  std::string TableName() const { return "user_groups"; }
  void BeforeCreate() { created_at = updated_at = orm::Now(); }
  void BeforeUpdate() { updated_at = orm::Now(); }
};

struct Vcode {
  std::int64_t id = 0;
  std::string question;
  std::string answer;  // "x,y"
  orm::Time created_at;
  orm::Time expires_at;
  std::optional<orm::Time> used_at;
  std::string remark;
  std::string ip;
  std::string key;

  std::string TableName() const { return "vcodes"; }
  void BeforeCreate() { created_at = orm::Now(); }
};

struct FindUsersInput {
  std::string username;
  std::int64_t role_id = 0;
  std::string enabled;
  std::int64_t group_id = 0;
  std::int64_t level = 0;
  web::PagerFilter pager;
};

// The built-in accounts and the root group.
inline constexpr std::int64_t kRootGroupID = 111;
inline constexpr std::int64_t kAdminID = 222;
inline constexpr std::int64_t kDeveloperID = 223;
inline constexpr std::int64_t kAPIAdminID = 224;

}  // namespace user

// Written as a list of numbers, or null when absent.
template <>
struct jsonx::Codec<user::Int64Array> {
  static void Encode(std::string& out, const user::Int64Array& a) {
    if (!a.ids) return out.append("null"), void();
    out += '[';
    for (std::size_t i = 0; i < a.ids->size(); ++i) {
      if (i) out += ',';
      jsonx::AppendInt(out, (*a.ids)[i]);
    }
    out += ']';
  }
  static void Decode(const nlohmann::json& j, user::Int64Array& a, jsonx::DecodeState& st) {
    if (jsonx::detail::KindOf(j) == jsonx::detail::Kind::Null) return a.ids.reset(), void();
    std::vector<std::int64_t> v;
    jsonx::Decode(j, v, st);
    a.ids = std::move(v);
  }
};

// Keys in a fixed order; is_leaf follows child_count, whatever the in-memory flag says.
template <>
struct jsonx::Codec<user::UserGroup> {
  static void Encode(std::string& out, const user::UserGroup& g);
};

OMB_REFLECT(user::LastLoginInfo,
            OMB_FIELD(user::LastLoginInfo, ip, "IP", R"(json:"ip")"),
            OMB_FIELD(user::LastLoginInfo, mac, "Mac", R"(json:"mac")"),
            OMB_FIELD(user::LastLoginInfo, limited_at, "LimitedAt", R"(json:"limited_at")"),
            OMB_FIELD(user::LastLoginInfo, time, "Time", R"(json:"time")"));
OMB_REFLECT(user::FirstLoginInfo,
            OMB_FIELD(user::FirstLoginInfo, ip, "IP", R"(json:"ip")"),
            OMB_FIELD(user::FirstLoginInfo, mac, "Mac", R"(json:"mac")"),
            OMB_FIELD(user::FirstLoginInfo, time, "Time", R"(json:"time")"),
            OMB_FIELD(user::FirstLoginInfo, reset_pw, "ResetPW", R"(json:"reset_pw")"));
OMB_REFLECT(user::IP, OMB_FIELD(user::IP, start, "Start", R"(json:"start")"),
            OMB_FIELD(user::IP, end, "End", R"(json:"end")"));
OMB_REFLECT(user::Limiter, OMB_FIELD(user::Limiter, macs, "Macs", R"(json:"macs")"),
            OMB_FIELD(user::Limiter, ips, "IPs", R"(json:"ips")"));

OMB_REFLECT(user::User,
            OMB_FIELD(user::User, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(user::User, name, "Name", R"(json:"name" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, username, "Username", R"(json:"username" gorm:"not null;default:'';unique")"),
            OMB_FIELD(user::User, password, "Password", R"(json:"-" gorm:"type:bytea")"),
            OMB_FIELD(user::User, role, "Role", R"(json:"role" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, created_at, "CreatedAt", R"(json:"created_at" gorm:"not null")"),
            OMB_FIELD(user::User, phone, "Phone", R"(json:"phone" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, email, "Email", R"(json:"email" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, enabled, "Enabled", R"(json:"enabled" gorm:"not null;default:true")"),
            OMB_FIELD(user::User, wechat, "Wechat", R"(json:"-" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, type, "Type", R"(json:"type" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, pid, "PID", R"(json:"pid" gorm:"not null;default:0")"),
            OMB_FIELD(user::User, remark, "Remark", R"(json:"remark" gorm:"not null;default:''")"),
            OMB_FIELD(user::User, last_login_info, "LastLoginInfo",
                      R"(json:"last_login_info" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, first_login_info, "FirstLoginInfo", R"(json:"-" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, tree, "Tree", R"(json:"-" gorm:"type:int8[]")"),
            OMB_FIELD(user::User, level, "Level", R"(json:"level" gorm:"not null;default:0")"),
            OMB_FIELD(user::User, deleted_at, "DeletedAt", R"(json:"-" gorm:"index")"),
            OMB_FIELD(user::User, limiter, "Limiter", R"(json:"limiter" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, password_attempts, "PasswordAttempts", R"(json:"-" gorm:"not null;default:0")"),
            OMB_FIELD(user::User, group_id, "GroupID", R"(json:"group_id" gorm:"not null;default:0")"),
            OMB_FIELD(user::User, group_tree, "GroupTree", R"(json:"-" gorm:"type:int8[]")"),
            OMB_FIELD(user::User, grade, "Grade", R"(json:"grade" gorm:"not null;default:0")"),
            OMB_FIELD(user::User, group_name, "GroupName", R"(json:"group_name" gorm:"-")"),
            OMB_FIELD(user::User, role_name, "RoleName", R"(json:"role_name" gorm:"-")"));

OMB_REFLECT(user::UserGroup,
            OMB_FIELD(user::UserGroup, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(user::UserGroup, pid, "PID", R"(json:"pid" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, name, "Name", R"(json:"name" gorm:"not null;default:''")"),
            OMB_FIELD(user::UserGroup, level, "Level", R"(json:"level" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, tree, "Tree", R"(json:"-" gorm:"type:int8[];not null")"),
            OMB_FIELD(user::UserGroup, sort, "Sort", R"(json:"-" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, child_count, "ChildCount", R"(json:"-" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, user_count, "UserCount", R"(json:"-" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, uid, "UID", R"(json:"-" gorm:"not null;default:0")"),
            OMB_FIELD(user::UserGroup, created_at, "CreatedAt", R"(json:"created_at" gorm:"not null;default:CURRENT_TIMESTAMP")"),
            OMB_FIELD(user::UserGroup, updated_at, "UpdatedAt", R"(json:"updated_at" gorm:"not null;default:CURRENT_TIMESTAMP")"));

OMB_REFLECT(user::Vcode,
            OMB_FIELD(user::Vcode, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(user::Vcode, question, "Question", R"(json:"question" gorm:"not null;default:''")"),
            OMB_FIELD(user::Vcode, answer, "Answer", R"(json:"answer" gorm:"not null;default:''")"),
            OMB_FIELD(user::Vcode, created_at, "CreatedAt", R"(json:"created_at" gorm:"not null;default:CURRENT_TIMESTAMP")"),
            OMB_FIELD(user::Vcode, expires_at, "ExpiresAt", R"(json:"expires_at" gorm:"not null;default:CURRENT_TIMESTAMP")"),
            OMB_FIELD(user::Vcode, used_at, "UsedAt", R"(json:"column:used_at")"),
            OMB_FIELD(user::Vcode, remark, "Remark", R"(json:"remark" gorm:"not null;default:''")"),
            OMB_FIELD(user::Vcode, ip, "IP", R"(json:"ip" gorm:"not null;default:''")"),
            OMB_FIELD(user::Vcode, key, "Key", R"(json:"key" gorm:"not null;default:''")"));

OMB_REFLECT(user::FindUsersInput,
            OMB_FIELD(user::FindUsersInput, username, "Username", R"(form:"username" json:"username")"),
            OMB_FIELD(user::FindUsersInput, role_id, "RoleID", R"(form:"role_id" json:"role_id")"),
            OMB_FIELD(user::FindUsersInput, enabled, "Enabled", R"(form:"enabled" json:"enabled")"),
            OMB_FIELD(user::FindUsersInput, group_id, "GroupID", R"(form:"group_id" json:"group_id")"),
            OMB_FIELD(user::FindUsersInput, level, "Level", R"(form:"level" json:"level")"),
            OMB_FIELD(user::FindUsersInput, pager, "", ""));
