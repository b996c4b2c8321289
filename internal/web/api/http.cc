#include "internal/web/api/http.h"

#include <execinfo.h>
#include "lib/pkg/xcrypto/random.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/core/media/core.h"
#include "internal/web/api/alarm.h"
#include "internal/web/api/app.h"
#include "internal/web/api/cloud.h"
#include "internal/web/api/middleware.h"
#include "internal/web/api/service.h"
#include "lib/recording/recordapi/recordapi.h"
#include "internal/web/api/syslog.h"
#include "internal/web/api/device/device.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/system/system.h"
#include "platform/expvar/expvar.h"
#include "lib/crontab/crontab.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/pprof.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/writer.h"
#include "lib/plugin/plugin/log.h"
#include "lib/plugin/userapi/userapi.h"
#include "pkg/web/auth.h"

#ifdef OMBRINO_E2E_ROUTES
#include "internal/web/api/e2e_routes.h"
#endif

namespace api {
namespace {

std::string NewUUID() { return xcrypto::NewUUID(); }

std::string StackText() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) {
      out += syms[i];
      out += '\n';
    }
    std::free(syms);
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Routes whose request or answer carries a password, a secret or a token.
bool Sensitive(std::string_view path) {
  for (std::string_view p : {"/captcha", "/login", "/logout", "/refresh-token", "/users", "/configs", "/app/ntd",
                             "/cascades"}) {
    if (path == p || HasPrefix(path, std::string(p) + "/")) return true;
  }
  return false;
}

// The path as the routes name it: the public prefix, when the request carries it, taken off.
std::string_view RoutePath(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || prefix == "/" || !HasPrefix(path, prefix)) return path;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty()) return "/";
  return rest.front() == '/' ? rest : path;
}

}  // namespace

bool SkipBodyLog(std::string_view path) {
  static constexpr std::string_view kSkip[] = {
      "/health", "/captcha", "/events", "/records/hls/index.m3u8", "/records/download/index.mp4", "/records/timeline",
      "/channels/records/download", "/records/download", "/debug/pprof/", "/records/cloud/download/record.mp4",
      "/vaz/groups", "/chat/events"};
  for (auto p : kSkip)
    if (path == p) return true;
  return HasPrefix(path, "/cloud") || HasPrefix(path, "/records/cloud/download") || HasPrefix(path, "/gbrecords/");
}

std::string QueryWithoutToken(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (!out.empty()) out += '&';
    auto eq = part.find('=');
    // The stream token of the record routes is as secret as the login token.
    std::string_view key = part.substr(0, eq);
    if ((key == "token" || key == "vaz_secret") && eq != std::string_view::npos) part = part.substr(0, eq + 1);
    out += part;
  }
  return out;
}

http::HandlerFunc Recovery() {
  return [](http::Context& c) {
    std::exception_ptr ep;
    try {
      c.Next();
      return;
    } catch (...) {
      ep = std::current_exception();
    }
    std::string text = "unknown failure";
    const web::Errorer* api_err = nullptr;
    bool bad_input = false;
    try {
      std::rethrow_exception(ep);
    } catch (const web::Error& e) {
      text = e.Text();
      api_err = &e;
      c.Abort();
      if (!c.Writer().Written()) web::FailErrorer(c, *api_err, {});
      return;
    } catch (const nlohmann::json::exception& e) {
      text = e.what();
      bad_input = true;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    c.Abort();
    std::string low = Lower(text);
    if (low.find("broken pipe") != std::string::npos || low.find("connection reset by peer") != std::string::npos) {
      c.Set("recovered", text);
      return;  // the client is gone: nobody to answer
    }
    std::string stack = StackText();
    std::fprintf(stderr, "[Recovery] %s panic recovered:\n%s\n%s\n",
                 logger::FormatTS(std::chrono::system_clock::now()).c_str(), text.c_str(), stack.c_str());
    slog::Error("panic", slog::String("err", text), slog::String("stack", stack));
    if (c.Writer().Written()) return;
    if (bad_input) {
      web::Fail(c, web::ErrBadRequest.With(text));
      return;
    }
    // A failure of the server, not of the request: 500 with the envelope and the trace id.
    nlohmann::json body = nlohmann::json::object();
    if (const auto* id = c.GetAs<std::string>(web::kTraceIDKey)) body["trace_id"] = *id;
    body["reason"] = web::ErrServer.Reason();
    body["msg"] = web::ErrServer.Message();
    c.Set(std::string(web::kResponseErrKey), text);
    c.AbortWithStatusJSON(500, body);
  };
}

http::HandlerFunc Logger(slog::Logger log, const conf::Bootstrap* conf) {
  return [log, conf](http::Context& c) {
    std::string path(c.Path());
    // Under a public prefix the skip list and the secret-bearing routes are matched without it.
    std::string_view route = RoutePath(path, conf ? std::string_view(conf->Server.PublicPrefix) : std::string_view());
    bool record = conf && conf->Debug && !SkipBodyLog(path) && !SkipBodyLog(route) && !Sensitive(route);
    http::ResponseWriter& original = c.Writer();
    std::optional<web::BufferWriter> capture;
    std::string req_body;
    if (record) {
      req_body = c.Body().substr(0, 100);
      capture.emplace(original, 100);
      c.SetWriter(*capture);
    }
    // The capture writer lives on this frame: put the original back on every way out.
    struct Restore {
      http::Context& c;
      http::ResponseWriter& w;
      ~Restore() { c.SetWriter(w); }
    } restore{c, original};
    auto start = std::chrono::steady_clock::now();
    web::SetTraceID(c, NewUUID());
    // A failure that escapes the handlers is logged here as the 500 it becomes, then goes
    // on to the recovery step: every request gets its line.
    auto emit = [&](bool failed) {

      std::vector<slog::Attr> attrs;
      if (const std::any* uid = c.Get("uid")) {
        if (auto* s = std::any_cast<std::string>(uid)) attrs.push_back(slog::String("uid", *s));
        else if (auto* i = std::any_cast<int>(uid)) attrs.push_back(slog::Int("uid", *i));
        else if (auto* l = std::any_cast<std::int64_t>(uid)) attrs.push_back(slog::Int("uid", *l));
        else attrs.push_back(slog::String("uid", ""));
      } else {
        attrs.push_back(slog::String("uid", ""));
      }
      int status = failed ? 500 : c.Writer().Status();
      attrs.push_back(slog::String("method", c.Method()));
      attrs.push_back(slog::String("path", path));
      attrs.push_back(slog::String("query", QueryWithoutToken(c.Req().raw_query)));
      attrs.push_back(slog::String("remoteaddr", c.ClientIP()));
      attrs.push_back(slog::Int("statuscode", status));
      attrs.push_back(slog::Int(
          "since", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
      attrs.push_back(slog::String("trace_id", web::MustTraceID(c)));
      if (record) {
        attrs.push_back(slog::String("request_body", req_body));
        attrs.push_back(slog::String("response_body", capture->body));
      }
      if (status >= 200 && status < 400) {
        log.Emit(slog::Level::kInfo, slog::Msg("OK"), attrs);
        return;
      }
      if (failed) attrs.push_back(slog::String("err", "panic"));
      else if (status != 404 && status != 401) {
        const std::string* err = c.GetAs<std::string>(web::kResponseErrKey);
        attrs.push_back(slog::String("err", err ? *err : ""));
      }
      log.Emit(slog::Level::kWarn, slog::Msg("Bad"), attrs);
    };
    try {
      c.Next();
    } catch (...) {
      emit(true);
      throw;
    }
    emit(false);
  };
}

std::string ProcVar(std::string_view name) {
  auto v = expvar::Get(name);
  if (!v) return {};
  std::string text = v->Text();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

namespace {

// Start-up steps, the browser interface, the global chain and the route table, in that order:
// a route runs only the steps installed before it.
http::RouterGroup setupRouter(http::Router& root, Usecase& uc) {
  conf::Bootstrap* bc = uc.Conf;
  const std::string prefix = bc ? bc->Server.PublicPrefix : std::string();
  auto group = [&]() -> http::RouterGroup {
    if (prefix.empty()) return root;
    return root.Group(prefix);
  };
  // Built-in accounts, the root group and the persisted settings before any route serves;
  // a failure stops start-up.
  if (uc.User) {
    if (auto e = uc.User->Init("admin", bc ? bc->Server.DefaultUsername : "admin", bc ? bc->Server.DefaultPassword : ""))
      throw std::runtime_error("user.Init: " + e->Text());
  }
  if (uc.Device) {
    if (auto st = uc.Device->InitGroup(); !st) throw std::runtime_error("InitGroup: " + st.error().Text());
  }
  if (uc.Persistence) {
    const std::string name = ProcVar("app_name");
    if (auto st = uc.Persistence->InitConfigs(name); !st) throw std::runtime_error("InitConfigs: " + st.error().message());
    conf::Plugin plugin = bc ? bc->Plugin : conf::Plugin{};
    if (auto st = uc.Persistence->InitPlugin(plugin); !st) throw std::runtime_error("InitPlugin: " + st.error().message());
    if (auto st = uc.Persistence->InitSystem({ProcVar("version"), name}); !st)
      throw std::runtime_error("InitSystem: " + st.error().message());
  }
  // The browser interface and the root redirect come before the global chain.
  {
    http::RouterGroup www = group();
    RegisterCloud(www, bc, bc ? bc->Server.WWWDir : std::string());
  }
  // The global chain goes where the routes live: the prefix group, else the root.
  http::RouterGroup base = group();
  http::RouterGroup& chain = prefix.empty() ? static_cast<http::RouterGroup&>(root) : base;
  chain.Use(Recovery(), web::Mertics(), Logger(uc.Log, bc));
  if (bc) {
    chain.Use(AddRespHead(bc->Server.HTTP.RespHead));
    // Whether the step exists is decided now; the list itself is read on every request.
    if (!bc->Server.HTTP.AllowOrigins.empty()) chain.Use(Cors([bc] { return bc->Server.HTTP.AllowOrigins; }));
  }
  http::RouterGroup routes = prefix.empty() ? http::RouterGroup(root) : base;
  pkgweb::AuthOptions auth_opts;
  if (bc) {
    auth_opts.secret = bc->Server.HTTP.JwtSecret;
    auth_opts.third_auth_url = bc->Server.HTTP.ThirdAuthURL;
    auth_opts.failed_redirect = bc->Server.HTTP.AuthFailedRedirect;
  }
  if (uc.User) {
    auth_opts.basic = pkgweb::NewBasicLookup(*uc.User);
    auth_opts.session = pkgweb::NewSessionCheck(*uc.User);
  }
  auth_opts.log = uc.Log;
  // Marked as the sign-in step: every route's chain then declares who may call it.
  http::HandlerFunc auth = web::SignedIn(pkgweb::AuthMiddleware(std::move(auth_opts)));
  routes.GET("/health", web::Public(), [bc](http::Context& c) { healthcheck(c, bc); });
  // Any signed-in caller reads the log level; setting it is for administrators.
  routes.GET("/system/logs", auth, SystemLogLevel);
  for (auto m : {"POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    routes.Handle(m, "/system/logs", auth, web::AuthLevel(2), SystemLogLevel);
  auto app = NewApp(uc);
  registerApp(routes, app, {auth});
  registerConfig(routes, bc, uc, app, auth);
  // Cron routes under /ext run and stop server tasks: administrators only, by token or by
  // application credential.
  auto ext = routes.Group("/ext", auth, web::AuthLevel(1));
  crontab::RegisterAPI(ext);
  // Operation logs tell who did what: administrators read them.
  if (uc.User && uc.Bzlog) plugin::RegisterLog(routes, uc.Bzlog, auth, web::AuthLevel(2));
  registerAlarm(routes, uc, auth);
  if (uc.Record)
    recordapi::RegisterPlans(routes, *uc.Record, std::make_shared<recordapi::LogerOf<plugin::Log>>(plugin::Log(uc.Bzlog)),
                             {auth}, DeviceGrants(uc.Device));
  if (uc.User) userapi::RegisterUser(routes, bc ? &bc->Debug : nullptr, bc ? bc->Server.HTTP.JwtSecret : "", auth, *uc.User);
  registerDevice(routes, uc, {auth});
  registerService(routes, uc, {auth});
#ifdef OMBRINO_E2E_ROUTES
  RegisterE2ERoutes(routes, uc);
#endif
  return routes;
}

}  // namespace

HTTPHandler NewHTTPHandler(Usecase& uc) {
  conf::Bootstrap* bc = uc.Conf;
  // Generated record playlists live 12 hours in their own store.
  if (!uc.RecordPlaylists)
    uc.RecordPlaylists = std::make_shared<finder::Engine>(sys::Executable() + "/temporary/pastm3u8", std::chrono::hours(12),
                                                          finder::Options{});
  auto router = std::make_shared<http::Router>();
  router->NoRoute(NotFound);
  if (bc) {
    std::vector<std::string> bad;
    router->SetTrustedProxies(http::TrustedProxies::Parse(bc->Server.HTTP.TrustedProxies, &bad));
    for (const auto& b : bad) uc.Log.Warn("TrustedProxies: not an address or network", slog::String("entry", b));
  }
  if (bc && bc->Server.HTTP.Pprof.Enabled) {
    // Registered ahead of the global middleware; the allow-list is read on every request.
    web::SetupPProf(*router, [bc] { return bc->Server.HTTP.Pprof.AccessIps; });
  }
  // The bridges are plugged into the device core by the wiring before this runs.
  HTTPHandler h;
  h.routes = setupRouter(*router, uc);
  h.router = router;
  h.handler = router->AsHandler();
  return h;
}

}  // namespace api
