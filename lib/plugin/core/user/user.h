// The user record (table "users"): the columns that the administrator reset changes and what
// they rest on. The rest of the users subsystem adds its columns here.
#pragma once

#include <cstdint>
#include <string>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/orm/value.h"

namespace user {

// JSON document of the column last_login_info: last successful login and current lockout.
struct LastLoginInfo {
  std::string ip;
  std::string mac;
  std::int64_t limited_at = 0;  // end of the lockout, Unix seconds; 0 when none
  std::string time;             // date of the last login, "2006-01-02"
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

struct User {
  std::int64_t id = 0;
  std::string username;
  orm::Bytes password;  // bcrypt hash
  orm::Time created_at;
  LastLoginInfo last_login_info;
  FirstLoginInfo first_login_info;
  std::int64_t password_attempts = 0;

  std::string TableName() const { return "users"; }
  void BeforeCreate() { created_at = orm::Now(); }
};

// The built-in administrator account.
inline constexpr std::int64_t kAdminID = 222;

}  // namespace user

OMB_REFLECT(user::User,
            OMB_FIELD(user::User, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(user::User, username, "Username", R"(json:"username" gorm:"not null;default:'';unique")"),
            OMB_FIELD(user::User, password, "Password", R"(json:"-" gorm:"type:bytea")"),
            OMB_FIELD(user::User, created_at, "CreatedAt", R"(json:"created_at" gorm:"not null")"),
            OMB_FIELD(user::User, last_login_info, "LastLoginInfo",
                      R"(json:"last_login_info" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, first_login_info, "FirstLoginInfo", R"(json:"-" gorm:"type:jsonb;default:'{}'")"),
            OMB_FIELD(user::User, password_attempts, "PasswordAttempts", R"(json:"-" gorm:"not null;default:0")"));
