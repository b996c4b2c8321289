#include "lib/plugin/userapi/userapi.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/access.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"
#include "pkg/web/auth.h"

namespace userapi {
namespace {

struct CaptchaInput {
  std::string username;
};
struct LoginUserOutput {
  std::int64_t id = 0;
  std::string username;
  std::int64_t rgroup_id = 0;
  std::string name;
  std::string role;
  std::int64_t level = 0;
};
struct LoginOutput {
  std::string token;
  std::int64_t expires = 0;
  LoginUserOutput user;
  bool is_reset_account = false;
};
struct PasswordInput {
  std::string password;
  std::string new_password;
};
struct AppInput {
  std::string app_id;
  std::vector<std::string> ips;
};
struct ResetUsernameOutput {
  std::int64_t user_id = 0;
};
struct AppListInput {
  int page = 0;
  int size = 0;
  std::string sort;
};

}  // namespace
}  // namespace userapi

OMB_REFLECT(userapi::CaptchaInput, OMB_FIELD(userapi::CaptchaInput, username, "Username", R"(json:"username")"));
OMB_REFLECT(userapi::LoginUserOutput, OMB_FIELD(userapi::LoginUserOutput, id, "ID", R"(json:"id")"),
            OMB_FIELD(userapi::LoginUserOutput, username, "Username", R"(json:"username")"),
            OMB_FIELD(userapi::LoginUserOutput, rgroup_id, "RGroupID", R"(json:"rgroup_id")"),
            OMB_FIELD(userapi::LoginUserOutput, name, "Name", R"(json:"name")"),
            OMB_FIELD(userapi::LoginUserOutput, role, "Role", R"(json:"role")"),
            OMB_FIELD(userapi::LoginUserOutput, level, "Level", R"(json:"level")"));
OMB_REFLECT(userapi::LoginOutput, OMB_FIELD(userapi::LoginOutput, token, "Token", R"(json:"token")"),
            OMB_FIELD(userapi::LoginOutput, expires, "Expires", R"(json:"expires")"),
            OMB_FIELD(userapi::LoginOutput, user, "User", R"(json:"user")"),
            OMB_FIELD(userapi::LoginOutput, is_reset_account, "IsResetAccount", R"(json:"is_reset_account")"));
OMB_REFLECT(userapi::PasswordInput, OMB_FIELD(userapi::PasswordInput, password, "Password", R"(json:"password")"),
            OMB_FIELD(userapi::PasswordInput, new_password, "NewPassword", R"(json:"new_password")"));
OMB_REFLECT(userapi::AppInput, OMB_FIELD(userapi::AppInput, app_id, "AppID", R"(json:"app_id")"),
            OMB_FIELD(userapi::AppInput, ips, "Ips", R"(json:"ips")"));
OMB_REFLECT(userapi::ResetUsernameOutput,
            OMB_FIELD(userapi::ResetUsernameOutput, user_id, "UserID", R"(json:"user_id")"));
OMB_REFLECT(userapi::AppListInput, OMB_FIELD(userapi::AppListInput, page, "Page", R"(json:"page" form:"page")"),
            OMB_FIELD(userapi::AppListInput, size, "Size", R"(json:"size" form:"size")"),
            OMB_FIELD(userapi::AppListInput, sort, "Sort", R"(json:"sort" form:"sort")"));
OMB_REFLECT(user::LoginInput, OMB_FIELD(user::LoginInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(user::LoginInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(user::LoginInput, Captcha, "Captcha", R"(json:"captcha")"),
            OMB_FIELD(user::LoginInput, CaptchaID, "CaptchaID", R"(json:"captcha_id")"),
            OMB_FIELD(user::LoginInput, Mac, "Mac", R"(json:"mac")"),
            OMB_FIELD(user::LoginInput, IP, "IP", R"(json:"ip")"));
OMB_REFLECT(user::CreateCaptchaOutput, OMB_FIELD(user::CreateCaptchaOutput, ID, "ID", R"(json:"captcha_id")"),
            OMB_FIELD(user::CreateCaptchaOutput, Master, "Master", R"(json:"master")"),
            OMB_FIELD(user::CreateCaptchaOutput, Tile, "Tile", R"(json:"tile")"),
            OMB_FIELD(user::CreateCaptchaOutput, W, "W", R"(json:"w")"),
            OMB_FIELD(user::CreateCaptchaOutput, H, "H", R"(json:"h")"),
            OMB_FIELD(user::CreateCaptchaOutput, X, "X", R"(json:"x")"),
            OMB_FIELD(user::CreateCaptchaOutput, Y, "Y", R"(json:"y")"),
            OMB_FIELD(user::CreateCaptchaOutput, Expired, "Expired", R"(json:"expired")"));
OMB_REFLECT(user::UserInput, OMB_FIELD(user::UserInput, Ips, "Ips", R"(json:"ips")"),
            OMB_FIELD(user::UserInput, Macs, "Macs", R"(json:"macs")"));
OMB_REFLECT(user::CreateUserInput, OMB_FIELD(user::CreateUserInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(user::CreateUserInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(user::CreateUserInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(user::CreateUserInput, IsAdmin, "IsAdmin", R"(json:"is_admin")"),
            OMB_FIELD(user::CreateUserInput, GroupID, "GroupID", R"(json:"group_id")"),
            OMB_FIELD(user::CreateUserInput, Phone, "Phone", R"(json:"phone")"),
            OMB_FIELD(user::CreateUserInput, Email, "Email", ""),
            OMB_FIELD(user::CreateUserInput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(user::CreateUserInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(user::CreateUserInput, In, "", ""));
OMB_REFLECT(user::UpdateUserInput, OMB_FIELD(user::UpdateUserInput, UserName, "UserName", R"(json:"-")"),
            OMB_FIELD(user::UpdateUserInput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(user::UpdateUserInput, Role, "Role", R"(json:"role")"),
            OMB_FIELD(user::UpdateUserInput, Phone, "Phone", R"(json:"phone")"),
            OMB_FIELD(user::UpdateUserInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(user::UpdateUserInput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(user::UpdateUserInput, Email, "Email", R"(json:"email")"),
            OMB_FIELD(user::UpdateUserInput, Remark, "Remark", R"(json:"remark")"));
OMB_REFLECT(user::ResetUsernameInput, OMB_FIELD(user::ResetUsernameInput, Username, "Username", R"(json:"username")"),
            OMB_FIELD(user::ResetUsernameInput, Password, "Password", R"(json:"password")"));
OMB_REFLECT(user::FindAppsOutput, OMB_FIELD(user::FindAppsOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(user::FindAppsOutput, AppID, "AppID", R"(json:"app_id")"),
            OMB_FIELD(user::FindAppsOutput, Ips, "Ips", R"(json:"ips")"),
            OMB_FIELD(user::FindAppsOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"));

// Address ranges come in JSON bodies only, never in a query.
template <>
struct web::form::FormCodec<user::IP> {
  static std::optional<std::string> Parse(std::string_view, user::IP&) { return std::string("ip: not a query value"); }
};

namespace userapi {
namespace {

using namespace std::chrono_literals;
template <class T>
using Out = std::expected<T, web::Error>;

// Longest user name, password, captcha and MAC texts a login takes; longer ones are refused
// before anything reaches the store or bcrypt.
constexpr std::size_t kMaxField = 256;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decodes the JSON body whatever its declared length (the self-binding routes).
template <class T>
std::optional<web::Error> DecodeBody(http::Context& c, T& in, bool with_type = true) {
  if (web::JSONBodyTooLarge(c)) return web::ErrBadRequest.With(std::string(web::kBodyTooLarge));
  if (auto r = jsonx::Unmarshal(c.Body(), in); !r) {
    web::BindError be{r.error(), {}};
    std::string msg = web::HanddleJSONErr(be).value_or("");
    if (!with_type) return web::ErrBadRequest.With(msg);
    return web::ErrBadRequest.With(msg, "请检查请求类型 " + std::string(c.GetHeader("Content-Type")));
  }
  return std::nullopt;
}

std::int64_t PathID(http::Context& c) {
  std::string s(c.Param("id"));
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return (s.empty() || *end != '\0') ? 0 : v;
}

Out<LoginOutput> MakeToken(std::int64_t uid, std::int64_t group, const std::string& username, const std::string& secret,
                           const std::string& role, std::int64_t level, std::chrono::seconds life) {
  auto t = web::NewToken(uid, static_cast<int>(group), 0, username, secret, role, static_cast<int>(level), life);
  if (!t) {
    slog::Error("NewToken", slog::String("err", t.error()));
    return std::unexpected(web::ErrServer);
  }
  LoginOutput out;
  out.token = *t;
  out.expires = UnixNow() + life.count();
  return out;
}

}  // namespace

void RegisterUser(http::RouterGroup& r, const bool* debug, std::string secret, http::HandlerFunc auth, user::Core core) {
  r.POST("/captcha", web::Public(), [core](http::Context& c) {
    CaptchaInput in;
    if (auto e = DecodeBody(c, in, false)) return web::Fail(c, *e);
    auto out = core.CreateCaptcha(in.username.substr(0, kMaxField), c.ClientIP());
    if (!out) return web::Fail(c, out.error());
    web::Success(c, *out);
  });

  r.POST("/login", web::Public(), web::WarpH([core, debug, secret](http::Context& c, user::LoginInput* in) -> Out<LoginOutput> {
    in->Debug = debug && *debug;
    in->IP = c.ClientIP();
    if (in->Username.size() > kMaxField || in->Password.size() > kMaxField || in->Captcha.size() > kMaxField ||
        in->Mac.size() > kMaxField)
      return std::unexpected(web::ErrBadRequest.With("参数过长"));
    auto u = core.Login(*in);
    if (!u) return std::unexpected(u.error());
    user::UserGroup g;
    if (auto st = core.Store().GetGroupByID(g, u->group_id); !st) return std::unexpected(web::ErrStore.Msg(st.error().message()));
    auto life = in->Debug ? std::chrono::seconds(5 * 24h) : std::chrono::seconds(6h);
    auto out = MakeToken(u->id, u->group_id, u->username, secret, u->role, u->level, life);
    if (!out) return out;
    out->user = LoginUserOutput{u->id, u->username, 0, u->name, u->role, u->level};
    out->is_reset_account = u->first_login_info.reset_pw && u->level == 1;
    return out;
  }));

  // Needs no token; a valid one that comes along ends, with every older one of its account.
  r.POST("/logout", web::Public(), [core, secret](http::Context& c) {
    if (std::string token = pkgweb::BearerToken(c); !token.empty())
      if (auto claims = web::ParseToken(token, secret); claims && claims->UID != 0 && claims->Valid())
        core.EndSessions(claims->UID, web::IssuedMicros(*claims));
    c.JSON(200, {{"url", "/cloud"}});
  });

  r.POST("/refresh-token", auth, web::WarpH([secret](http::Context& c, user::LoginInput*) -> Out<LoginOutput> {
    const std::string* name = c.GetAs<std::string>("username");
    const std::string* role = c.GetAs<std::string>("role");
    return MakeToken(web::GetUID(c), web::IntValue(c, "groupID"), name ? *name : "", secret, role ? *role : "",
                     web::IntValue(c, "level"), 6h);
  }));

  auto users = r.Group("/users", auth);
  users.GET("", web::WarpH([core](http::Context& c, user::FindUsersInput* in) -> Out<nlohmann::json> {
    in->group_id = user::kRootGroupID;
    auto out = core.FindUsers(web::GetUID(c), *in);
    if (!out) return std::unexpected(out.error());
    return nlohmann::json{{"total", out->second}, {"items", nlohmann::json::parse(jsonx::Marshal(jsonx::Array<user::User>(out->first)))}};
  }));
  users.POST("", web::AuthLevel(2), web::WarpH([core](http::Context& c, user::CreateUserInput* in) -> Out<user::User> {
    in->GroupID = user::kRootGroupID;
    return core.CreateUser(*in, web::GetUID(c));
  }));

  // Application credentials (registered before the account routes they share "/users" with).
  users.POST("/apps", web::AuthLevel(1), [core](http::Context& c) {
    AppInput in;
    if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
    if (in.app_id.size() < 5) return web::Fail(c, web::ErrBadRequest.Msg("AppID 长度不能小于 5 "));
    auto s = core.CreateApp(in.app_id, in.ips);
    if (!s) return web::Fail(c, s.error());
    c.JSON(200, {{"secret", *s}});
  });
  users.PUT("/apps/:id/reset", web::AuthLevel(1), [core](http::Context& c) {
    auto s = core.ResetSecret(PathID(c), web::GetUID(c));
    if (!s) return web::Fail(c, s.error());
    c.JSON(200, {{"secret", *s}});
  });
  users.PUT("/apps/:id", web::AuthLevel(1), [core](http::Context& c) {
    AppInput in;
    if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
    std::int64_t id = PathID(c);
    if (auto e = core.EditApp(web::GetUID(c), id, in.ips)) return web::Fail(c, *e);
    c.JSON(200, {{"id", id}});
  });
  users.GET("/apps", web::AuthLevel(1), [core](http::Context& c) {
    AppListInput in;
    if (auto e = web::form::Bind(c.Queries(), in))
      return web::Fail(c, web::ErrBadRequest.With(*e, "请检查请求类型 " + std::string(c.GetHeader("Content-Type"))));
    int limit = in.size < 2 ? 10 : in.size > 10000 ? 10000 : in.size;
    int offset = in.size * ((in.page < 1 ? 1 : in.page) - 1);
    auto out = core.FindApps(limit, offset < 0 ? 0 : offset);
    if (!out) return web::Fail(c, out.error());
    c.JSONText(200, "{\"items\":" + jsonx::Marshal(jsonx::Array<user::FindAppsOutput>(out->first)) +
                        ",\"total\":" + std::to_string(out->second) + "}");
  });
  users.DELETE("/apps/:id", web::AuthLevel(1), [core](http::Context& c) {
    std::int64_t id = PathID(c);
    if (id == user::kDeveloperID) return web::Fail(c, web::ErrPermissionDenied.Msg("此账号不允许操作"));
    if (auto e = core.DeleteApp(id, web::GetUID(c))) return web::Fail(c, *e);
    c.JSON(200, {{"id", id}});
  });

  users.PUT("/:username", web::WarpH([core](http::Context& c, user::UpdateUserInput* in) -> Out<nlohmann::json> {
    in->UserName = std::string(c.Param("username"));
    if (auto e = core.UpdateUser(web::GetUID(c), *in)) return std::unexpected(*e);
    in->Password.clear();
    return nlohmann::json{{"name", in->Name}, {"role", in->Role},       {"phone", in->Phone}, {"password", ""},
                          {"enabled", in->Enabled}, {"email", in->Email}, {"remark", in->Remark}};
  }));
  users.DELETE("/:username", [core](http::Context& c) {
    user::DelUserInput in{std::string(c.Param("username")), user::kRootGroupID};
    if (auto e = core.DelUser(web::GetUID(c), in)) return web::Fail(c, *e);
    c.JSON(200, in.UserName);
  });
  users.PUT("/:username/reset-password", [core](http::Context& c) {
    PasswordInput in;
    if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
    std::vector<std::string> details;
    if (in.password.empty()) details.push_back("password 不能为空");
    else if (in.password.size() < 8) details.push_back("password 长度不能小于8");
    if (in.new_password.size() < 8) details.push_back("new_password 长度不能小于8");
    if (!details.empty()) return web::Fail(c, web::ErrBadRequest.With(details));
    std::string name(c.Param("username"));
    if (auto e = core.ResetPassword(name, in.password, in.new_password, c.ClientIP())) return web::Fail(c, *e);
    c.JSON(200, {{"id", name}});
  });
  users.PUT("/:username/reset-account", web::WarpH([core](http::Context& c, user::ResetUsernameInput* in) -> Out<ResetUsernameOutput> {
    std::string s(c.Param("username"));
    char* end = nullptr;
    long long id = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') return std::unexpected(web::ErrBadRequest.Msg("请输入正确的用户ID"));
    if (id != web::GetUID(c)) return std::unexpected(web::ErrBadRequest.Msg("没有操作资源的权限"));
    if (auto e = core.ResetUsername(id, *in)) return std::unexpected(*e);
    return ResetUsernameOutput{id};
  }));
}

}  // namespace userapi
