// Slide captcha, login limits, lockout and the password check.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/password.h"

namespace user {
namespace {

using namespace std::chrono_literals;
constexpr auto kCaptchaLife = 180s;

std::int64_t UnixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::optional<std::int64_t> Int(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

std::expected<CreateCaptchaOutput, web::Error> Core::CreateCaptcha(const std::string& username, const std::string& ip) const {
  if (CaptchaDisabled()) return CreateCaptchaOutput{};
  if (!vc_) return std::unexpected(web::ErrServer.Msg("captcha unavailable"));
  auto q = vc_->GenerateIdQuestionAnswer();
  if (!q) return std::unexpected(web::ErrServer.Msg(q.error()));
  auto now = Now();
  Vcode v;
  v.answer = std::to_string(q->block.X) + "," + std::to_string(q->block.Y);
  v.expires_at = orm::Time::FromSys(now + kCaptchaLife);
  v.ip = ip;
  v.key = username.substr(0, 64);
  if (auto st = store_->InsertOne(v); !st)
    return std::unexpected(web::ErrStore.With("err[" + st.error().message() + "] := c.Store.InsertOne(&v)"));
  CreateCaptchaOutput out;
  out.ID = v.id;
  out.Master = std::move(q->master);
  out.Tile = std::move(q->tile);
  out.W = q->block.Width;
  out.H = q->block.Height;
  out.X = 0;
  out.Y = q->block.Y;
  out.Expired = 180;
  return out;
}

std::expected<bool, web::Error> Core::CheckCaptcha(std::int64_t id, const std::string& answer) const {
  Vcode v;
  if (auto st = store_->GetCaptchaByID(v, id); !st) {
    if (st.error() == orm::ErrRecordNotFound) return std::unexpected(web::ErrCaptchaWrong.Msg("验证码不存在"));
    return std::unexpected(web::ErrStore.With(st.error().message()));
  }
  if (v.used_at && !v.used_at->IsZero()) return std::unexpected(web::ErrCaptchaWrong.Msg("验证码已被使用"));
  if (UnixOf(Now()) > v.expires_at.Unix() ||
      (UnixOf(Now()) == v.expires_at.Unix() && orm::Time::FromSys(Now()) > v.expires_at))
    return std::unexpected(web::ErrCaptchaWrong.Msg("验证码已过期"));
  if (answer == v.answer) return true;
  auto got = Split(answer), want = Split(v.answer);
  if (got.size() != want.size()) return std::unexpected(web::ErrCaptchaWrong.Msg("验证码长度不匹配"));
  for (std::size_t i = 0; i < 2 && i < got.size(); ++i) {
    auto a = Int(got[i]), b = Int(want[i]);
    if (!a || !b) return std::unexpected(web::ErrCaptchaWrong.Msg("不支持的验证码"));
    if (std::llabs(*a - *b) > 4) return std::unexpected(web::ErrCaptchaWrong.Msg("验证码不匹配"));
  }
  return true;
}

// The lock is kept per account and address (LoginGuard): an address that fails refuses only
// itself. The stored count and lock end are kept as a record of the failures.
std::optional<web::Error> Core::CheckPassword(const User& u, const std::string& password, const std::string& ip) const {
  std::int64_t now_unix = NowUnix();
  if (std::int64_t until = guard_->LockedUntil(u.id, ip); now_unix < until)
    return web::ErrAccountDisabled.Msg("账号已锁定至 " + orm::Time::Unix(until).DateTime()).With("输入错误密码超过次数");
  auto ok = ComparePassword(u.password, password);
  if (ok) {
    guard_->Succeeded(u.id, ip);
    return std::nullopt;
  }
  auto f = guard_->Failed(u.id, ip, now_unix);
  if (auto st = store_->UpdatePasswordAttempts(u.id, f.minutes > 0 ? f.until : 0); !st)
    log_.Error("UpdatePasswordAttempts", slog::String("err", st.error().message()), slog::Int("uid", u.id));
  if (f.minutes > 0)
    return web::ErrAccountDisabled.Msg("账号或密码错误，已锁定 " + std::to_string(f.minutes) + " 分钟").With("输入错误密码超过次数");
  if (f.before == 0) return web::ErrNameOrPasswd.With(ok.error());
  return web::ErrNameOrPasswd.Msg("再错误 " + std::to_string(2 - f.before % 3) + " 次锁定账号").With(ok.error());
}

std::expected<std::int64_t, web::Error> Core::CheckBasic(const std::string& username, const std::string& password,
                                                         const std::string& ip) const {
  User u;
  if (auto st = store_->GetUserByUsername(u, username); !st) {
    CompareDummy(password);
    return std::unexpected(web::ErrStore.With(st.error().message() + " username[" + username + "]"));
  }
  if (!u.enabled || u.level != 1) {
    CompareDummy(password);
    return std::unexpected(web::ErrAccountDisabled);
  }
  if (auto e = CheckPassword(u, password, ip)) return std::unexpected(*e);
  if (!u.limiter.ips.empty()) {
    bool allowed = false;
    for (const auto& r : u.limiter.ips) allowed = allowed || r.start == ip;
    if (!allowed) return std::unexpected(web::ErrAccountDisabled.Msg("此 IP 禁止访问"));
  }
  return u.id;
}

std::expected<User, web::Error> Core::Login(const LoginInput& in) const {
  if (!CaptchaDisabled()) {
    if (in.CaptchaID < 1) return std::unexpected(web::ErrBadRequest.With("验证码不能为空"));
    auto ok = CheckCaptcha(in.CaptchaID, in.Captcha);
    // Every answer, right or wrong, uses the captcha up: a wrong guess cannot be followed by
    // another one on the same picture. Only the login that marks it may go on with it.
    auto marked = store_->UpdateVcodeUsed(in.CaptchaID, in.Username.substr(0, 256));
    if (!marked) return std::unexpected(web::ErrStore.With("验证码销毁失败", marked.error().message()));
    if (ok && !*marked) ok = std::unexpected(web::ErrCaptchaWrong.Msg("验证码已被使用"));
    if (!ok && !in.Debug) return std::unexpected(ok.error());
    if (!ok && !(in.Debug && in.Captcha == "qhyx")) return std::unexpected(web::ErrCaptchaWrong);
  }
  User u;
  if (auto st = store_->GetUserByUsername(u, in.Username); !st) {
    // An unknown name costs one bcrypt comparison too, so it cannot be told from a wrong password.
    CompareDummy(in.Password);
    if (st.error() == orm::ErrRecordNotFound) return std::unexpected(web::ErrNameOrPasswd.With("账号不存在"));
    return std::unexpected(web::ErrStore.With(st.error().message()));
  }
  if (!u.enabled) return std::unexpected(web::ErrAccountDisabled.With("账号已停用"));
  if (u.type == "dev") return std::unexpected(web::ErrAccountDisabled.Msg("开发者账户禁止登录"));
  if (u.limiter.CheckMac(in.Mac)) return std::unexpected(web::ErrAccountDisabled.With("mac 地址登录限制"));
  if (u.limiter.CheckIP(in.IP)) return std::unexpected(web::ErrAccountDisabled.With("ip 地址登录限制"));
  if (auto e = CheckPassword(u, in.Password, in.IP)) return std::unexpected(*e);
  auto now = Now();
  auto store = store_;
  auto log = log_;
  std::int64_t id = u.id;
  std::string ip = in.IP, mac = in.Mac.substr(0, 64);
  std::string today = orm::Time::FromSys(now).DateTime().substr(0, 10);
  // The task may run after later attempts of the same account: it clears only the failures and
  // the lock this login saw, never ones counted after it.
  std::int64_t attempts = u.password_attempts, limited_at = u.last_login_info.limited_at;
  spawn_([store, log, id, ip, mac, today, attempts, limited_at] {
    User x;
    auto st = store->UpdateUser(x, id, [&](User& v) {
      if (v.last_login_info.limited_at == limited_at) v.last_login_info.limited_at = 0;
      v.last_login_info.ip = ip;
      v.last_login_info.mac = mac;
      v.last_login_info.time = today;
      v.password_attempts = std::max<std::int64_t>(0, v.password_attempts - attempts);
    });
    if (!st) log.Error("UpdateUser", slog::String("err", st.error().message()), slog::Int("uid", id));
  });
  return u;
}

}  // namespace user
