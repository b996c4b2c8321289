// The user core: built-in accounts, account rules, login with the slide captcha and the
// lockout, and application credentials. Accounts live in the store; the core keeps in memory
// only the wrong-password counts per account and address and the session state of accounts.
// It is copied freely; every copy shares the store, the captcha, the switches and that state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/vcode/vcode.h"
#include "lib/pkg/web/error.h"
#include "lib/plugin/core/user/login_guard.h"
#include "lib/plugin/core/user/session_table.h"
#include "lib/plugin/core/user/storer.h"
#include "lib/plugin/core/user/user.h"

namespace user {

class UserEventer {
 public:
  virtual ~UserEventer() = default;
  virtual void OnDelUser(const std::string& username) = 0;
};

// The eventer the user core is built with: it hands each deletion on to the core that owns
// the users' shares and grants once that core attaches itself; every deletion is logged.
class UserEventRelay final : public UserEventer {
 public:
  explicit UserEventRelay(slog::Logger log) : log_(std::move(log)) {}
  void Attach(std::shared_ptr<UserEventer> next);
  void OnDelUser(const std::string& username) override;

 private:
  std::mutex mu_;
  std::shared_ptr<UserEventer> next_;
  slog::Logger log_;
};

struct LoginInput {
  bool Debug = false;  // set by the HTTP layer, never from the request
  std::string Username;
  std::string Password;
  std::string Captcha;
  std::int64_t CaptchaID = 0;
  std::string Mac;
  std::string IP;
};

struct CreateCaptchaOutput {
  std::int64_t ID = 0;
  std::string Master;
  std::string Tile;
  int W = 0, H = 0, X = 0, Y = 0;
  int Expired = 0;
};

struct UserInput {
  std::vector<IP> Ips;
  std::vector<std::string> Macs;
  std::string Remark;
};

struct CreateUserInput {
  std::string Name;
  std::string Username;
  std::string Password;
  bool IsAdmin = false;
  std::int64_t GroupID = 0;
  std::string Phone;
  std::string Email;
  bool Enabled = false;
  std::string Remark;
  UserInput In;
};
User ToUser(const CreateUserInput& in);

struct UpdateUserInput {
  std::string UserName;  // from the path
  std::string Name;
  std::string Role;
  std::string Phone;
  std::string Password;
  bool Enabled = false;
  std::string Email;
  std::string Remark;
};

struct DelUserInput {
  std::string UserName;
  std::int64_t GroupID = 0;
};

struct ResetUsernameInput {
  std::string Username;
  std::string Password;
};

struct FindAppsOutput {
  std::int64_t ID = 0;
  std::string AppID;
  std::vector<std::string> Ips;
  orm::Time CreatedAt;
};

// Longest accepted user name and password texts (a client sends a 64-character digest).
inline constexpr std::size_t kMaxUsername = 64;
inline constexpr std::size_t kMaxPassword = 128;
struct Bound {
  const char* name;
  const std::string* value;
  std::size_t max;
};
// ErrBadRequest "字段过长" naming the first field over its bound.
std::optional<web::Error> CheckBounds(std::initializer_list<Bound> fields);

// Trims the name and refuses white space and punctuation other than "_".
std::expected<std::string, web::Error> CheckName(const std::string& name);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Runs the after-login update; the default queues it on the blocking pool.
using Spawner = std::function<void(std::function<void()>)>;

class Core;
using Option = std::function<void(Core&)>;
// The configuration's captcha switch, read through the pointer at every use.
Option WithDisabledCaptcha(const std::optional<bool>* disabled);
Option WithClock(Clock clock);
Option WithSpawner(Spawner spawn);
// The developer account's password (an upper-case UUID text).
Option WithDeveloperPassword(std::string password);

class Core {
 public:
  Core(std::shared_ptr<Storer> store, slog::Logger log, std::shared_ptr<UserEventer> ue,
       std::shared_ptr<const vcode::SlideCaptcha> vc, std::vector<Option> opts = {});

  Storer& Store() const { return *store_; }

  // Root group and built-in accounts, each made once when its id is missing.
  std::optional<web::Error> Init(const std::string& group_name, const std::string& username, const std::string& password) const;

  std::expected<CreateCaptchaOutput, web::Error> CreateCaptcha(const std::string& username, const std::string& ip) const;
  std::expected<bool, web::Error> CheckCaptcha(std::int64_t id, const std::string& answer) const;
  std::expected<User, web::Error> Login(const LoginInput& in) const;

  std::expected<User, web::Error> CreateUser(const CreateUserInput& in, std::int64_t creator) const;
  std::optional<web::Error> UpdateUser(std::int64_t caller, const UpdateUserInput& in) const;
  std::optional<web::Error> DelUser(std::int64_t caller, const DelUserInput& in) const;
  std::expected<User, web::Error> GetUserByUsername(const std::string& username) const;
  // The old password is checked as a login's is: counted and locked per account and the
  // caller's address ip.
  std::optional<web::Error> ResetPassword(const std::string& username, const std::string& password,
                                          const std::string& new_password, const std::string& ip) const;

  // The password of u given from ip, with the lockout of the login: a locked pair is refused
  // before the comparison, a wrong password counts and may lock it, a right one clears it.
  std::optional<web::Error> CheckPassword(const User& u, const std::string& password, const std::string& ip) const;
  // HTTP Basic credentials: an enabled level-1 account, its password (counted as above) and,
  // when the account lists addresses, the client among them. The account id, or why not.
  std::expected<std::int64_t, web::Error> CheckBasic(const std::string& username, const std::string& password,
                                                     const std::string& ip) const;

  // Whether a session token of uid issued at `issued` (Unix microseconds) still stands.
  bool SessionValid(std::int64_t uid, std::int64_t issued) const { return sessions_->Valid(uid, issued); }
  // Logout: the token of uid issued at `issued` (Unix microseconds) ends, with every older one.
  void EndSessions(std::int64_t uid, std::int64_t issued) const { sessions_->EndBefore(uid, issued + 1); }
  std::optional<web::Error> ResetUsername(std::int64_t uid, const ResetUsernameInput& in) const;
  std::expected<std::pair<std::vector<User>, std::int64_t>, web::Error> FindUsers(std::int64_t caller,
                                                                                  const FindUsersInput& in) const;

  // Fills group_name of each record with its group path, leaf first, joined by "/".
  void SetUsersGroupName(std::vector<User>& users) const;
  // A new, empty group record; nothing is stored.
  std::expected<UserGroup, web::Error> CreateGroup(std::int64_t pid, std::int64_t uid, const std::string& name) const;
  std::expected<std::string, web::Error> CreateApp(const std::string& app_id, const std::vector<std::string>& ips) const;
  std::optional<web::Error> EditApp(std::int64_t operator_uid, std::int64_t id, const std::vector<std::string>& ips) const;
  std::expected<std::string, web::Error> ResetSecret(std::int64_t id, std::int64_t operator_uid) const;
  std::optional<web::Error> DeleteApp(std::int64_t id, std::int64_t operator_uid) const;
  std::expected<std::pair<std::vector<FindAppsOutput>, std::int64_t>, web::Error> FindApps(int limit, int offset) const;

  // Applies an option after construction.
  friend Option WithDisabledCaptcha(const std::optional<bool>* disabled);
  friend Option WithClock(Clock clock);
  friend Option WithSpawner(Spawner spawn);
  friend Option WithDeveloperPassword(std::string password);

 private:
  bool CaptchaDisabled() const { return disabled_captcha_ && disabled_captcha_->value_or(false); }
  std::chrono::system_clock::time_point Now() const { return clock_(); }
  std::int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  std::int64_t NowMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
  }
  std::optional<web::Error> OperatorCheck(std::int64_t operator_uid) const;
  std::optional<web::Error> TargetCheck(std::int64_t id) const;

  std::shared_ptr<Storer> store_;
  std::shared_ptr<const vcode::SlideCaptcha> vc_;
  slog::Logger log_;
  std::shared_ptr<UserEventer> ue_;
  const std::optional<bool>* disabled_captcha_ = nullptr;
  Clock clock_;
  Spawner spawn_;
  std::string developer_password_;
  std::shared_ptr<LoginGuard> guard_ = std::make_shared<LoginGuard>();
  std::shared_ptr<SessionTable> sessions_;
};

}  // namespace user
