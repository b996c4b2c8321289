// The control API's reply forms: the envelope with its code table, the plain form and the
// JSON binding of the envelope routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/jsonx.h"
#include "platform/http/context.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace api {

using ResCode = int64_t;

inline constexpr ResCode kCodeSuccess = 0;
inline constexpr ResCode kCodeParamErr = 10001;
inline constexpr ResCode kCodeBusy = 10002;
inline constexpr ResCode kCodeGroupNotFound = 11001;
inline constexpr ResCode kCodeSessionNotFound = 11002;
inline constexpr ResCode kCodeRelayPullFail = 11003;
inline constexpr ResCode kCodeGbNotStarted = 12001;
inline constexpr ResCode kCodeDeviceNotRegistered = 12002;
inline constexpr ResCode kCodeGbPlayErr = 12003;
inline constexpr ResCode kCodeGbStopErr = 12004;
inline constexpr ResCode kCodeGbPtzErr = 12005;

// The code's message; the message of 10002 for a code the table lacks.
const std::string& Msg(ResCode code);

// The API's logger (prefix "api").
vorniklog::Logger& Log();

// Envelope {"code","msg","data"}; data_json empty leaves "data" out. Status 200.
void WriteEnvelope(http::Context& c, ResCode code, std::string_view msg, std::string_view data_json = {});
// The envelope with code and its message, no data.
void ResponseError(http::Context& c, ResCode code);
// code 0, "success" and the value as data.
template <class T>
void ResponseSuccess(http::Context& c, const T& v) {
  WriteEnvelope(c, kCodeSuccess, Msg(kCodeSuccess), jsonx::Marshal(v));
}
inline void ResponseSuccessRaw(http::Context& c, std::string_view data_json) {
  WriteEnvelope(c, kCodeSuccess, Msg(kCodeSuccess), data_json);
}

// Plain form: 400 with {"msg": text}.
void PlainFail(http::Context& c, std::string_view text);

// The router's JSON binding: an empty body is an error ("EOF"), as are syntax and type
// errors; the error text, or empty on success.
template <class T>
std::string BindJSON(http::Context& c, T& v) {
  if (c.BodyTooLarge()) return "http: request body too large";
  auto r = jsonx::Unmarshal(c.Body(), v);
  return r ? std::string() : r.error().Error();
}

// Go's %+v of a described record: {Name:value Other:value}.
std::string PlusV(const auto& rec);

namespace detail {
void AppendPlusValue(std::string& out, std::string_view s);
void AppendPlusValue(std::string& out, int64_t v);
void AppendPlusValue(std::string& out, bool v);
}  // namespace detail

std::string PlusV(const auto& rec) {
  std::string out = "{";
  bool first = true;
  fn::ForEachField(rec, [&](const auto& fd, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if (!first) out += ' ';
    first = false;
    if (!fd.embedded()) {
      out += fd.name;
      out += ':';
    }
    if constexpr (fn::Reflected<M>) {
      out += PlusV(m);
    } else if constexpr (std::is_same_v<M, std::string>) {
      detail::AppendPlusValue(out, std::string_view(m));
    } else if constexpr (std::is_same_v<M, bool>) {
      detail::AppendPlusValue(out, m);
    } else if constexpr (std::is_integral_v<M>) {
      detail::AppendPlusValue(out, static_cast<int64_t>(m));
    } else if constexpr (jsonx::detail::IsVector<M>::value) {
      out += '[';
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ' ';
        detail::AppendPlusValue(out, std::string_view(m[i]));
      }
      out += ']';
    }
  });
  return out + "}";
}

}  // namespace api
