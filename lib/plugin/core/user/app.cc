// Application credentials: accounts of type "dev" with a generated secret.
#include <set>

#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/password.h"

namespace user {
namespace {

constexpr std::size_t kSecretLen = 24;

std::expected<std::vector<IP>, web::Error> Ranges(const std::vector<std::string>& ips) {
  std::vector<IP> out;
  std::set<std::string> seen;
  for (const auto& ip : ips) {
    if (ip.empty() || !seen.insert(ip).second) continue;
    out.push_back(IP{ip, ip});
  }
  if (auto e = VaildIPs(out)) return std::unexpected(*e);
  return out;
}

}  // namespace

std::optional<web::Error> Core::OperatorCheck(std::int64_t operator_uid) const {
  User op;
  if (auto st = store_->GetUserByID(op, operator_uid); !st) {
    if (st.error() == orm::ErrRecordNotFound) return web::ErrNotFound.With("用户不存在");
    return web::ErrStore.With("ResetSecret->GetUserByID", st.error().message());
  }
  if (op.type == "dev") return web::ErrPermissionDenied.With("开发者用户不允许操作");
  return std::nullopt;
}

std::optional<web::Error> Core::TargetCheck(std::int64_t id) const {
  User t;
  if (auto st = store_->GetUserByID(t, id); !st || t.type != "dev") return web::ErrNotFound.With("用户不存在");
  return std::nullopt;
}

std::expected<std::string, web::Error> Core::CreateApp(const std::string& app_id, const std::vector<std::string>& ips) const {
  if (auto e = CheckBounds({{"app_id", &app_id, kMaxUsername}})) return std::unexpected(*e);
  if (ips.size() > 64) return std::unexpected(web::ErrBadRequest.Msg("字段过长").With("ips 最多 64 个"));
  auto name = CheckName(app_id);
  if (!name) return std::unexpected(name.error());
  auto ranges = Ranges(ips);
  if (!ranges) return std::unexpected(ranges.error());
  std::string secret = generateRandomString(kSecretLen);
  auto h = HashPassword(secret);
  if (!h) return std::unexpected(web::ErrServer.With(h.error()));
  User u;
  u.username = *name;
  u.type = "dev";
  u.level = 1;
  u.enabled = true;
  u.remark = "开发者账户";
  u.limiter.ips = std::move(*ranges);
  u.password = std::move(*h);
  if (auto st = store_->CreateUser(u); !st) {
    if (st.error() == orm::ErrDuplicatedKey) return std::unexpected(web::ErrBadRequest.Msg("AppID 重复"));
    return std::unexpected(web::ErrStore.With(st.error().message()));
  }
  return secret;
}

std::optional<web::Error> Core::EditApp(std::int64_t operator_uid, std::int64_t id, const std::vector<std::string>& ips) const {
  if (ips.size() > 64) return web::ErrBadRequest.Msg("字段过长").With("ips 最多 64 个");
  if (auto e = OperatorCheck(operator_uid)) return e;
  auto ranges = Ranges(ips);
  if (!ranges) return ranges.error();
  if (auto e = TargetCheck(id)) return e;
  User x;
  if (auto st = store_->UpdateUser(x, id, [&](User& v) { v.limiter.ips = *ranges; }); !st)
    return web::ErrStore.With(st.error().message());
  return std::nullopt;
}

std::expected<std::string, web::Error> Core::ResetSecret(std::int64_t id, std::int64_t operator_uid) const {
  std::string secret = generateRandomString(kSecretLen);
  if (auto e = OperatorCheck(operator_uid)) return std::unexpected(*e);
  if (auto e = TargetCheck(id)) return std::unexpected(*e);
  auto h = HashPassword(secret);
  if (!h) return std::unexpected(web::ErrServer.With(h.error()));
  User x;
  auto st = store_->UpdateUser(x, id, [&](User& v) {
    v.password = *h;
    v.password_attempts = 0;
    v.last_login_info.limited_at = 0;
  });
  if (!st) return std::unexpected(web::ErrStore.With(st.error().message()));
  return secret;
}

std::optional<web::Error> Core::DeleteApp(std::int64_t id, std::int64_t operator_uid) const {
  if (auto e = OperatorCheck(operator_uid)) return e;
  if (auto st = store_->DeleteApp(id); !st)
    return web::ErrStore.With("err[" + st.error().message() + "] := c.Store.DeleteApp(targetUID)");
  sessions_->Forget(id);
  return std::nullopt;
}

std::expected<std::pair<std::vector<FindAppsOutput>, std::int64_t>, web::Error> Core::FindApps(int limit, int offset) const {
  std::vector<User> users;
  auto total = store_->FindApps(users, limit, offset);
  if (!total)
    return std::unexpected(web::ErrStore.With("total, err[" + total.error().message() + "] := c.Store.FindApps(&users, limit, offset)"));
  std::vector<FindAppsOutput> out;
  for (auto& u : users) out.push_back(FindAppsOutput{u.id, u.username, u.limiter.IPStartSlice(), u.created_at});
  return std::make_pair(std::move(out), *total);
}

}  // namespace user
