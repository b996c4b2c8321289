/*
 * Puts the engine behind HTTP routes and lays out the task list as indented JSON. Each handler
 * takes the key from the path, calls one engine method and turns its error text into a 400 reply;
 * success gives 200 with the key or a short message. The listing is built compact from TaskJSON
 * pieces first and indented in one pass at the end.
 */
#include <string>

#include "lib/crontab/crontab.h"
#include "lib/crontab/indent.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/response.h"
#include "platform/http/router.h"

namespace crontab {

// Walks the text once without parsing it, so the input must already be valid JSON. Whitespace
// between tokens is dropped and replaced by its own; with indent "  ", {"a":[1]} puts "a" two
// spaces in and 1 four spaces in.
std::string IndentJSON(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      out += c;
      // A backslash shields just the next character, so the escaped quote in "a\"b" does not end
      // the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // empty: stays on one line
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

void Fail400(http::Context& c, const std::string& msg) {
  std::string body = "{\"msg\":";
  jsonx::AppendString(body, msg);
  body += '}';
  c.JSONText(400, body);
}

void KeyReply(http::Context& c, std::string_view key) {
  std::string body = "{\"key\":";
  jsonx::AppendString(body, key);
  body += '}';
  c.JSONText(200, body);
}

}  // namespace

void RegisterAPI(http::RouterGroup& group, Engine& engine) {
  // The handlers keep this pointer, so the engine must outlive the router.
  Engine* e = &engine;
  group.GET("/crontab", [e](http::Context& c) {
    std::string items = "[";
    auto tasks = e->Tasks();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (i) items += ',';
      items += TaskJSON(tasks[i]);
    }
    items += ']';
    c.JSONText(200, IndentJSON("{\"items\":" + items + "}", "    "));
  });
  group.POST("/crontab/reload", [e](http::Context& c) {
    if (auto r = e->Reload(); !r) return Fail400(c, r.error());
    c.JSONText(200, R"({"msg":"ok"})");
  });
  group.POST("/crontab/:key/exec", [e](http::Context& c) {
    std::string key(c.Param("key"));
    if (auto r = e->Exec(key); !r) return Fail400(c, r.error());
    KeyReply(c, key);
  });
  group.DELETE("/crontab/:key", [e](http::Context& c) {
    std::string key(c.Param("key"));
    if (auto r = e->Stop(key); !r) return Fail400(c, r.error());
    KeyReply(c, key);
  });
  group.POST("/crontab/:key", [e](http::Context& c) {
    std::string key(c.Param("key"));
    if (auto r = e->Start(key); !r) return Fail400(c, r.error());
    KeyReply(c, key);
  });
}

void RegisterAPI(http::RouterGroup& group) { RegisterAPI(group, Default()); }

}  // namespace crontab
