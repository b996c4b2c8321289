#include "lib/plugin/core/user/core.h"

#include <map>

#include "lib/pkg/conc/go.h"
#include "lib/plugin/core/user/password.h"

namespace user {

Option WithDisabledCaptcha(const std::optional<bool>* disabled) {
  return [disabled](Core& c) { c.disabled_captcha_ = disabled; };
}
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Core& c) { c.clock_ = clock; };
}
Option WithSpawner(Spawner spawn) {
  return [spawn = std::move(spawn)](Core& c) { c.spawn_ = spawn; };
}
Option WithDeveloperPassword(std::string password) {
  return [password = std::move(password)](Core& c) { c.developer_password_ = password; };
}

Core::Core(std::shared_ptr<Storer> store, slog::Logger log, std::shared_ptr<UserEventer> ue,
           std::shared_ptr<const vcode::SlideCaptcha> vc, std::vector<Option> opts)
    : store_(std::move(store)), vc_(std::move(vc)), log_(std::move(log)), ue_(std::move(ue)),
      sessions_(std::make_shared<SessionTable>(store_)) {
  clock_ = [] { return std::chrono::system_clock::now(); };
  spawn_ = [](std::function<void()> fn) { conc::Go(std::move(fn), "user.Login"); };
  for (auto& o : opts) o(*this);
}

User ToUser(const CreateUserInput& in) {
  User u;
  u.first_login_info.reset_pw = true;
  u.name = in.Name;
  u.username = in.Username;
  if (auto h = HashPassword(in.Password)) u.password = std::move(*h);
  u.phone = in.Phone;
  u.email = in.Email;
  u.enabled = in.Enabled;
  u.remark = in.Remark;
  u.limiter.macs = in.In.Macs;
  u.limiter.ips = in.In.Ips;
  u.created_at = orm::Now();
  u.group_id = in.GroupID;
  return u;
}

namespace {

std::string Text(const orm::Error& e) { return e.message(); }

User BuiltIn(std::int64_t id, std::string username, std::string name) {
  User u;
  u.id = id;
  u.username = std::move(username);
  u.name = std::move(name);
  u.role = "admin";
  u.enabled = true;
  u.remark = "系统创建";
  u.level = 1;
  u.grade = 1;
  u.group_id = kRootGroupID;
  u.group_tree.ids = std::vector<std::int64_t>{1};
  u.tree.ids = std::vector<std::int64_t>{};
  return u;
}

}  // namespace

std::optional<web::Error> CheckBounds(std::initializer_list<Bound> fields) {
  for (const auto& f : fields)
    if (f.value->size() > f.max)
      return web::ErrBadRequest.Msg("字段过长").With(std::string(f.name) + " 最长 " + std::to_string(f.max) + " 字节");
  return std::nullopt;
}

static std::optional<web::Error> CheckBounds(const CreateUserInput& in) {
  if (auto e = CheckBounds({{"username", &in.Username, kMaxUsername}, {"name", &in.Name, 64}, {"password", &in.Password, kMaxPassword},
                            {"phone", &in.Phone, 32}, {"email", &in.Email, 128}, {"remark", &in.Remark, 256}}))
    return e;
  if (in.In.Macs.size() > 32 || in.In.Ips.size() > 64) return web::ErrBadRequest.Msg("字段过长").With("macs 最多 32 个, ips 最多 64 个");
  return std::nullopt;
}

std::optional<web::Error> Core::Init(const std::string& group_name, const std::string& username,
                                     const std::string& password) const {
  UserGroup root;
  root.id = kRootGroupID;
  root.name = group_name;
  root.level = 1;
  root.tree.ids = std::vector<std::int64_t>{kRootGroupID};
  root.sort = 1;
  root.user_count = 1;
  root.uid = 1;
  if (auto r = store_->FirstOrCreate(root); !r) return web::ErrStore.With(Text(r.error()));

  User admin = BuiltIn(kAdminID, username, "系统管理员");
  admin.first_login_info.reset_pw = true;
  User dev = BuiltIn(kDeveloperID, "administrator", "开发者");
  dev.type = "dev";
  dev.limiter.ips = {IP{"127.0.0.1", "127.0.0.1"}};
  User api = BuiltIn(kAPIAdminID, "api_admin", "接口调用");
  const std::string dev_password = developer_password_.empty() ? generateRandomString(36) : developer_password_;
  struct Seed {
    User* u;
    std::string password;
  } seeds[] = {{&admin, password}, {&dev, dev_password}, {&api, generateRandomString(20)}};
  for (auto& s : seeds) {
    // The hash is made only for an account that is missing: a second start costs no bcrypt.
    User existing;
    auto st = store_->GetUserByID(existing, s.u->id);
    if (st) continue;
    if (st.error() != orm::ErrRecordNotFound) return web::ErrStore.With(Text(st.error()));
    auto h = HashServerPassword(s.password);
    if (!h) return web::ErrServer.With(h.error());
    s.u->password = std::move(*h);
    if (auto r = store_->FirstOrCreate(*s.u); !r) return web::ErrStore.With(Text(r.error()));
  }
  return std::nullopt;
}

std::expected<User, web::Error> Core::CreateUser(const CreateUserInput& in_raw, std::int64_t creator) const {
  if (auto e = CheckBounds(in_raw)) return std::unexpected(*e);
  auto checked = CheckName(in_raw.Username);
  if (in_raw.Username.size() < 7)
    return std::unexpected(web::ErrBadRequest.Msg("账号长度不能小于 7 位").With("user[" + in_raw.Username + "]"));
  if (!checked) return std::unexpected(checked.error());
  CreateUserInput in = in_raw;
  in.Username = *checked;
  if (auto e = VaildMacs(in.In.Macs)) return std::unexpected(*e);
  if (auto e = VaildIPs(in.In.Ips)) return std::unexpected(*e);
  User u = ToUser(in);
  if (u.password.empty()) return std::unexpected(web::ErrServer.With("bcrypt"));
  UserGroup g;
  if (auto st = store_->GetGroupByID(g, in.GroupID); !st) {
    if (st.error() == orm::ErrRecordNotFound)
      return std::unexpected(web::ErrBadRequest.Msg("用户组不存在").With("groupID:" + std::to_string(in.GroupID) + " 不存在", Text(st.error())));
    return std::unexpected(web::ErrStore.With(Text(st.error())));
  }
  u.group_tree = g.tree;
  User parent;
  if (auto st = store_->GetUserByID(parent, creator); !st)
    return std::unexpected(web::ErrUsedLogic.With(Text(st.error()), "c.store.GetUserByID(&pUser, pUID[" + std::to_string(creator) + "])"));
  if (!parent.enabled) return std::unexpected(web::ErrUnauthorizedToken.Msg("用户已被禁用"));
  if (parent.grade >= 12) return std::unexpected(web::ErrUsedLogic.Msg("不允许创建，超出最大层级"));
  u.grade = parent.grade + 1;
  u.pid = parent.id;
  u.level = in.IsAdmin ? 2 : 3;
  std::vector<std::int64_t> tree = parent.tree.ids.value_or(std::vector<std::int64_t>{});
  tree.push_back(parent.id);
  u.tree.ids = std::move(tree);
  if (auto st = store_->CreateUser(u); !st) {
    if (st.error() == orm::ErrDuplicatedKey)
      return std::unexpected(web::ErrBadRequest.Msg("用户名重复").With("username[" + u.username + "]"));
    return std::unexpected(web::ErrStore.With("err[" + Text(st.error()) + "] := c.Store.CreateUser(&user)"));
  }
  return u;
}

std::optional<web::Error> Core::UpdateUser(std::int64_t caller, const UpdateUserInput& in) const {
  if (auto e = CheckBounds({{"name", &in.Name, 64}, {"role", &in.Role, 32}, {"password", &in.Password, kMaxPassword},
                            {"phone", &in.Phone, 32}, {"email", &in.Email, 128}, {"remark", &in.Remark, 256}}))
    return e;
  User p;
  if (auto st = store_->GetUserByID(p, caller); !st)
    return web::ErrUsedLogic.With(Text(st.error()), "c.store.GetUserByID(&pUser, pUID[" + std::to_string(caller) + "])");
  if (p.role != "admin") return web::ErrPermissionDenied;
  std::optional<orm::Bytes> hash;
  if (!in.Password.empty()) {
    auto h = HashPassword(in.Password);
    if (!h) return web::ErrServer.With(h.error());
    hash = std::move(*h);
  }
  User u;
  auto st = store_->UpdateUserByUserName(u, in.UserName, [&](User& x) {
    x.name = in.Name;
    x.role = in.Role;
    x.phone = in.Phone;
    x.email = in.Email;
    x.enabled = in.Enabled;
    x.remark = in.Remark;
    if (hash) x.password = *hash;
  });
  if (!st) return web::ErrStore.With(Text(st.error()));
  // A disabled account's tokens end, also for when it is enabled again.
  if (!in.Enabled) sessions_->EndBefore(u.id, NowMicros() + 1);
  sessions_->Forget(u.id);
  return std::nullopt;
}

std::optional<web::Error> Core::DelUser(std::int64_t caller, const DelUserInput& in) const {
  User p;
  if (auto st = store_->GetUserByID(p, caller); !st)
    return web::ErrUsedLogic.With(Text(st.error()), "c.store.GetUserByID(&pUser, pUID[" + std::to_string(caller) + "])");
  User u;
  if (auto st = store_->GetUserByUsername(u, in.UserName); !st)
    return web::ErrUsedLogic.Msg("用户不存在").With(Text(st.error()), "c.store.GetUserByUsername(&u,in.UserName)");
  if (p.role != "admin" || p.level >= u.level) return web::ErrPermissionDenied;
  if (auto st = store_->DelUserByUserName(in.UserName, in.GroupID); !st) return web::ErrStore.With(Text(st.error()));
  sessions_->Forget(u.id);
  if (ue_) ue_->OnDelUser(in.UserName);
  return std::nullopt;
}

void UserEventRelay::Attach(std::shared_ptr<UserEventer> next) {
  std::lock_guard lock(mu_);
  next_ = std::move(next);
}

void UserEventRelay::OnDelUser(const std::string& username) {
  std::shared_ptr<UserEventer> next;
  {
    std::lock_guard lock(mu_);
    next = next_;
  }
  log_.Info("OnDelUser", slog::String("username", username));
  if (next) next->OnDelUser(username);
}

void Core::SetUsersGroupName(std::vector<User>& users) const {
  std::map<std::int64_t, std::optional<std::string>> names;  // for this call only
  for (auto& u : users) {
    std::vector<std::string> path;
    for (std::int64_t id : u.group_tree.ids.value_or(std::vector<std::int64_t>{})) {
      auto it = names.find(id);
      if (it == names.end()) {
        UserGroup g;
        auto found = store_->GetGroupByID(g, id);
        it = names.emplace(id, found ? std::optional<std::string>(g.name) : std::nullopt).first;
      }
      if (it->second) path.push_back(*it->second);
    }
    std::string joined;
    for (auto name = path.rbegin(); name != path.rend(); ++name) joined += (joined.empty() ? "" : "/") + *name;
    u.group_name = std::move(joined);
  }
}

std::expected<UserGroup, web::Error> Core::CreateGroup(std::int64_t, std::int64_t, const std::string&) const {
  return UserGroup{};
}

std::expected<User, web::Error> Core::GetUserByUsername(const std::string& username) const {
  User u;
  if (auto st = store_->GetUserByUsername(u, username); !st)
    return std::unexpected(
        web::ErrStore.Msg("用户不存在").With("err[" + Text(st.error()) + "] := c.Store.GetUserByID(&hUser, handleUID)"));
  return u;
}

std::optional<web::Error> Core::ResetPassword(const std::string& username, const std::string& password,
                                              const std::string& new_password, const std::string& ip) const {
  if (auto e = CheckBounds({{"password", &password, kMaxPassword}, {"new_password", &new_password, kMaxPassword}})) return e;
  if (new_password.size() < 8) return web::ErrBadRequest.Msg("密码不合法");
  User u;
  if (auto st = store_->GetUserByUsername(u, username); !st)
    return web::ErrStore.Msg("用户不存在").With("err[" + Text(st.error()) + "] := c.Store.GetUserByID(&hUser, handleUID)");
  if (!u.enabled) return web::ErrUnauthorizedToken;
  if (auto e = CheckPassword(u, password, ip)) return e;
  auto h = HashPassword(new_password);
  if (!h) return web::ErrServer.With(h.error());
  User x;
  auto st = store_->UpdateUserByUserName(x, username, [&](User& v) {
    v.password = *h;
    v.password_attempts = 0;
    v.last_login_info.limited_at = 0;
  });
  if (!st) {
    if (st.error() == orm::ErrRecordNotFound) return web::ErrNotFound.With("用户不存在");
    return web::ErrStore.With(Text(st.error()));
  }
  return std::nullopt;
}

std::optional<web::Error> Core::ResetUsername(std::int64_t uid, const ResetUsernameInput& in) const {
  if (auto e = CheckBounds({{"username", &in.Username, kMaxUsername}, {"password", &in.Password, kMaxPassword}})) return e;
  if (in.Username.size() < 7) return web::ErrBadRequest.Msg("账号长度不能小于 7 位").With("user[" + in.Username + "]");
  if (in.Password.size() < 12) return web::ErrBadRequest.Msg("密码过于简单，不能小于 12 位");
  auto h = HashPassword(in.Password);
  if (!h) return web::ErrServer.With(h.error());
  User x;
  auto st = store_->UpdateUser2(x, uid, [&](User& v) {
    v.password = *h;
    v.username = in.Username;
    v.password_attempts = 0;
    v.last_login_info.limited_at = 0;
    v.first_login_info.reset_pw = false;
  });
  if (!st) {
    if (st.error() == orm::ErrRecordNotFound) return web::ErrNotFound.With("用户不存在");
    return web::ErrStore.With("UpdateUser2 err[" + Text(st.error()) + "]");
  }
  return std::nullopt;
}

std::expected<std::pair<std::vector<User>, std::int64_t>, web::Error> Core::FindUsers(std::int64_t caller,
                                                                                      const FindUsersInput& in) const {
  UserGroup g;
  if (auto st = store_->GetGroupByID(g, in.group_id); !st) {
    if (st.error() == orm::ErrRecordNotFound)
      return std::unexpected(web::ErrNotFound.Msg("用户组不存在").With(
          "err[" + Text(st.error()) + "] := c.Store.GetGroupByID(&group, in.GroupID[" + std::to_string(in.group_id) + "])"));
    return std::unexpected(web::ErrStore.With("err[" + Text(st.error()) + "]"));
  }
  User u;
  if (auto st = store_->GetUserByID(u, caller); !st)
    return std::unexpected(web::ErrStore.With("err[" + Text(st.error()) + "] := c.Store.GetUserByID(&u, hUID[" + std::to_string(caller) + "])"));
  if (in.level != 0 && u.level >= in.level) return std::unexpected(web::ErrPermissionDenied);
  std::vector<User> out;
  auto total = store_->FindUsers(out, caller, in, u.level);
  if (!total) return std::unexpected(web::ErrStore.With(Text(total.error())));
  return std::make_pair(std::move(out), *total);
}

}  // namespace user
