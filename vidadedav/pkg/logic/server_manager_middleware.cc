// The three steps every request of the manager's engines passes: Cors, RequestLogger,
// Recovery.
#include <cctype>
#include <chrono>
#include <system_error>

#include "internal/conf/duration.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"

namespace logic {

namespace {

// Request line and headers, no body; credentials are not written out.
std::string DumpRequest(const http::Request& r) {
  std::string out = r.method + " " + r.target + " " + r.proto + "\r\n";
  for (const auto& [k, v] : r.header.All()) {
    bool secret = http::EqualFold(k, "Authorization") || http::EqualFold(k, "Cookie") || http::EqualFold(k, "Access-Token");
    out += k + ": " + (secret ? std::string("***") : v) + "\r\n";
  }
  return out;
}

bool IsBrokenConnection(const std::system_error& e) {
  std::string t = e.what();
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.find("broken pipe") != std::string::npos || t.find("connection reset by peer") != std::string::npos;
}

}  // namespace

http::HandlerFunc Cors() {
  return [](http::Context& c) {
    std::string_view origin = c.GetHeader("Origin");
    c.Header("Access-Control-Allow-Origin", origin.empty() ? std::string_view("*") : origin);
    c.Header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
    c.Header("Access-Control-Allow-Headers", "Content-Type,Access-Token");
    c.Header("Cross-Origin-Resource-Policy", "cross-origin");
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

http::HandlerFunc RequestLogger() {
  return [](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    std::string path(c.Path());
    // A stream secret in the query stays out of the log.
    std::string query = base::RedactSecretParam(c.Req().raw_query);
    c.Next();
    std::string errors;
    if (const auto* errs = c.GetAs<std::vector<std::string>>("errors"))
      for (const auto& e : *errs) errors += (errors.empty() ? "" : "; ") + e;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    base::Log().Infof("Path:{} ,method:{} ,path:{}.query:{},user-agent:{},errors:{},cost:{},status:{}", c.Path(),
                      c.Method(), path, query, c.GetHeader("User-Agent"), errors, conf::FormatDuration(ns),
                      c.Writer().Status());
  };
}

http::HandlerFunc Recovery() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (const std::system_error& e) {
      if (IsBrokenConnection(e)) {
        base::Log().Errorf("Path:{} error:{}  request:{}", c.Path(), e.what(), DumpRequest(c.Req()));
        std::vector<std::string> errs;
        if (const auto* old = c.GetAs<std::vector<std::string>>("errors")) errs = *old;
        errs.emplace_back(e.what());
        c.Set("errors", std::move(errs));
        c.Abort();
        return;
      }
      base::Log().Errorf("[Recovery from panic] error:{}  request:{} stack:{}", e.what(), DumpRequest(c.Req()),
                         base::StackText());
      c.AbortWithStatus(500);
    } catch (const std::exception& e) {
      base::Log().Errorf("[Recovery from panic] error:{}  request:{} stack:{}", e.what(), DumpRequest(c.Req()),
                         base::StackText());
      c.AbortWithStatus(500);
    } catch (...) {
      base::Log().Errorf("[Recovery from panic] error:{}  request:{} stack:{}", "unknown failure", DumpRequest(c.Req()),
                         base::StackText());
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace logic
