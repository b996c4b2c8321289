#include "vidadedav/pkg/httpapi/api/response.h"

#include <map>

namespace api {

namespace {

const std::map<ResCode, std::string>& CodeTable() {
  static const std::map<ResCode, std::string> t{
      {kCodeSuccess, "success"},
      {kCodeParamErr, "请求参数错误"},
      {kCodeBusy, "服务繁忙"},
      {kCodeGroupNotFound, "group不存在"},
      {kCodeSessionNotFound, "session不存在"},
      {kCodeRelayPullFail, "relay pull 失败"},
      {kCodeGbNotStarted, "gb 服务没有启动"},
      {kCodeDeviceNotRegistered, "设备未注册"},
      {kCodeGbPlayErr, "gb播放错误"},
      {kCodeGbStopErr, "gb停止错误"},
      {kCodeGbPtzErr, "gb ptz操作错误"},
  };
  return t;
}

}  // namespace

const std::string& Msg(ResCode code) {
  const auto& t = CodeTable();
  auto it = t.find(code);
  return it != t.end() ? it->second : t.at(kCodeBusy);
}

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("api");
  return l;
}

void WriteEnvelope(http::Context& c, ResCode code, std::string_view msg, std::string_view data_json) {
  std::string out = "{\"code\":";
  jsonx::AppendInt(out, code);
  out += ",\"msg\":";
  jsonx::AppendString(out, msg);
  if (!data_json.empty()) {
    out += ",\"data\":";
    out += data_json;
  }
  out += '}';
  c.JSONText(200, out);
}

void ResponseError(http::Context& c, ResCode code) { WriteEnvelope(c, code, Msg(code)); }

void PlainFail(http::Context& c, std::string_view text) {
  std::string out = "{\"msg\":";
  jsonx::AppendString(out, text);
  out += '}';
  c.JSONText(400, out);
}

namespace detail {
void AppendPlusValue(std::string& out, std::string_view s) { out += s; }
void AppendPlusValue(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendPlusValue(std::string& out, bool v) { out += v ? "true" : "false"; }
}  // namespace detail

}  // namespace api
