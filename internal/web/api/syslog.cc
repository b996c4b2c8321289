#include "internal/web/api/syslog.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/pkg/logger/logger.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/response.h"

namespace api {

struct LevelBody {
  std::optional<std::string> Level;
};

}  // namespace api

OMB_REFLECT(api::LevelBody, OMB_FIELD(api::LevelBody, Level, "Level", R"(json:"level")"));

namespace api {
namespace {

constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

// Go's %q of a short text.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

void Error(http::Context& c, int status, std::string text) { c.JSON(status, nlohmann::json{{"error", std::move(text)}}); }

void Answer(http::Context& c) { c.JSON(200, nlohmann::json{{"level", std::string(logger::LevelText())}}); }

}  // namespace

std::optional<int> LevelByName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    std::string upper(kNames[i]);
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    if (name == kNames[i] || name == upper) return static_cast<int>(i) - 1;
  }
  return std::nullopt;
}

void SystemLogLevel(http::Context& c) {
  if (c.Method() == "GET") return Answer(c);
  if (c.Method() != "PUT") return Error(c, 405, "Only GET and PUT are supported.");
  if (web::JSONBodyTooLarge(c)) return Error(c, 413, std::string(web::kBodyTooLarge));
  std::string name;
  if (c.GetHeader("Content-Type") == "application/x-www-form-urlencoded") {
    http::Values form = http::ParseQuery(c.Body());
    auto v = form.Get("level");
    if (!v || v->empty()) return Error(c, 400, "must specify logging level");
    name = std::string(*v);
  } else {
    LevelBody in;
    if (auto r = jsonx::Unmarshal(c.Body(), in); !r) return Error(c, 400, "malformed request body: " + r.error().Error());
    if (!in.Level) return Error(c, 400, "must specify logging level");
    name = in.Level->empty() ? "info" : *in.Level;
  }
  auto level = LevelByName(name);
  if (!level) return Error(c, 400, "unrecognized level: " + Quoted(name));
  logger::SetLevelValue(*level);
  Answer(c);
}

}  // namespace api
