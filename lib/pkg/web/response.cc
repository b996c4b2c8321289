#include "lib/pkg/web/response.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

namespace web {

namespace {
void PutTraceID(const http::Context& c, nlohmann::json& body) {
  if (const auto* id = c.GetAs<std::string>(kTraceIDKey)) body["trace_id"] = *id;
}
}  // namespace

void FailErrorer(http::Context& c, const Errorer& err, const std::vector<BodyAdjuster>& adjust) {
  nlohmann::json body = nlohmann::json::object();
  PutTraceID(c, body);
  body["reason"] = err.Reason();
  body["msg"] = err.Message();
  auto details = err.Details();
  if (!details.empty()) body["details"] = details;
  for (const auto& a : adjust)
    if (a) a(body);
  std::string text = err.Message();
  for (const auto& d : details) text += ";" + d;
  c.Set(std::string(kResponseErrKey), std::move(text));
  c.AbortWithStatusJSON(err.HTTPCode(), body);
}

void FailPlain(http::Context& c, std::string_view text) {
  nlohmann::json body = nlohmann::json::object();
  PutTraceID(c, body);
  c.Set(std::string(kResponseErrKey), std::string(text));
  c.AbortWithStatusJSON(400, body);
}

void SuccessJSON(http::Context& c, const nlohmann::json& v) { c.JSON(200, v); }

void Success(http::Context& c, jsonx::Raw&& result) {
  if (result.text.empty()) return c.JSONText(200, "null");
  auto& w = c.Writer();
  if (w.Headers().Get("Content-Type").empty()) w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  auto text = std::make_shared<const std::string>(std::move(result.text));
  std::string_view view(*text);
  (void)w.WriteShared(view, std::move(text));
}

void SetTraceID(http::Context& c, std::string id) { c.Set(std::string(kTraceIDKey), std::move(id)); }

std::string MustTraceID(const http::Context& c) {
  const auto* id = c.GetAs<std::string>(kTraceIDKey);
  if (!id) {
    std::fprintf(stderr, "web: no trace id in the request\n");
    std::abort();
  }
  return *id;
}

std::optional<std::string> HanddleJSONErr(const std::optional<BindError>& err) {
  if (!err) return std::nullopt;
  if (!err->json) return err->text;
  const jsonx::DecodeError& e = *err->json;
  switch (e.kind) {
    case jsonx::DecodeError::kSyntax: return "格式错误 (位于 " + std::to_string(e.offset) + ")";
    case jsonx::DecodeError::kUnexpectedEOF: return "格式错误";
    case jsonx::DecodeError::kType: {
      if (e.field.empty()) return "正文包含不正确的格式类型 (位于 " + std::to_string(e.offset) + ")";
      std::string q = "\"";
      for (char ch : e.field) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
      }
      return "正文包含不正确的格式类型 " + q + "\"";
    }
    case jsonx::DecodeError::kEOF: return "正文不能为空";
    case jsonx::DecodeError::kInvalidTarget:
      std::fprintf(stderr, "%s\n", e.Error().c_str());
      std::abort();
  }
  return e.Error();
}

}  // namespace web
