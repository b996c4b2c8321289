// API errors: a reason code, an operator-facing message and optional details. Values are
// never changed; With, Withf and Msg return new ones, so the registered values are shared.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace web {

// What Fail recognises as an API error.
class Errorer {
 public:
  virtual ~Errorer() = default;
  virtual std::vector<std::string> Details() const = 0;
  virtual int HTTPCode() const = 0;
  virtual std::string Message() const = 0;
  virtual std::string Reason() const = 0;
};

class Error final : public Errorer {
 public:
  Error() = default;
  Error(std::string reason, std::string msg, std::vector<std::string> details = {})
      : reason_(std::move(reason)), msg_(std::move(msg)), details_(std::move(details)) {}

  std::vector<std::string> Details() const override { return details_; }
  // 200 without a reason, 401 for ErrUnauthorizedToken's reason, else 400.
  int HTTPCode() const override;
  std::string Message() const override { return msg_; }
  std::string Reason() const override { return reason_; }
  // The error's text: the message, then ";" and each detail.
  std::string Text() const;
  // {"msg": message, "reason": reason}
  std::map<std::string, std::string> Map() const { return {{"msg", msg_}, {"reason", reason_}}; }

  template <class... S>
    requires(std::is_constructible_v<std::string, S> && ...)
  web::Error With(S&&... details) const {
    web::Error e = *this;
    (e.details_.emplace_back(std::forward<S>(details)), ...);
    return e;
  }
  web::Error With(const std::vector<std::string>& details) const {
    web::Error e = *this;
    e.details_.insert(e.details_.end(), details.begin(), details.end());
    return e;
  }
  // One more detail, formatted ({} placeholders).
  template <class... A>
  web::Error Withf(fmt::format_string<A...> f, A&&... args) const {
    web::Error e = *this;
    e.details_.push_back(fmt::format(f, std::forward<A>(args)...));
    return e;
  }
  web::Error Msg(std::string msg) const {
    web::Error e = *this;
    e.msg_ = std::move(msg);
    return e;
  }
  // Same reason (the identity of an API error).
  bool Is(const web::Error& other) const { return reason_ == other.reason_; }

 private:
  std::string reason_;
  std::string msg_;
  std::vector<std::string> details_;
};

// Registers reason -> msg; a reason registered twice aborts with
// "错误码 %s 已经存在，请更换一个".
Error NewError(std::string reason, std::string msg);
// The registered message of a reason, or "" when unknown.
std::string ReasonMessage(std::string_view reason);

// Registered in this order, before anything else runs.
inline const Error UnKnow = NewError("UnKnow", "未知错误");
inline const Error ErrBadRequest = NewError("ErrBadRequest", "请求参数有误");
inline const Error ErrStore = NewError("ErrStore", "数据发生错误");
inline const Error ErrServer = NewError("ErrServer", "服务器发生错误");
inline const Error ErrUnauthorizedToken = NewError("ErrUnauthorizedToken", "用户已过期或错误");
inline const Error ErrUnmarshal = NewError("ErrUnmarshal", "JSON 编解码出错");
inline const Error ErrNotFound = NewError("ErrNotFound", "资源未找到");
inline const Error ErrUsedLogic = NewError("ErrUsedLogic", "使用逻辑错误");
inline const Error ErrLoginLimiter = NewError("ErrLoginLimiter", "触发登录限制");
inline const Error ErrPermissionDenied = NewError("ErrPermissionDenied", "没有该资源的权限");
inline const Error ErrTimeout = NewError("ErrTimeout", "请求超时");
inline const Error ErrDevice = NewError("ErrDevice", "设备异常");
inline const Error ErrDeviceOffline = NewError("ErrDeviceOffline", "设备离线");
inline const Error ErrAddNewDevice = NewError("ErrAddNewDevice", "请重新添加此设备");
inline const Error ErrNameOrPasswd = NewError("ErrNameOrPasswd", "用户名或密码错误");
inline const Error ErrCaptchaWrong = NewError("ErrCaptchaWrong", "验证码错误");
inline const Error ErrAccountDisabled = NewError("ErrAccountDisabled", "登录限制");

}  // namespace web
