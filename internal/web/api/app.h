// The application routes (/app: logs, restart, upgrade, version, help desk, cloud
// networking), the public /health and /chat/events, the "stats" feed and the link builder.
// Restart, upgrade and cloud networking are carried out by the supervising daemon (-daemon);
// without one they refuse.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/web/api/usecase.h"
#include "lib/pkg/web/error.h"
#include "platform/http/router.h"

namespace ai {
class AI;
}
namespace h3client {
class Client;
}

namespace api {

// The configuration lock: parameter summary, IP, profiling and stream-server edits, the
// whole-file edit, the GB28181 settings edit and the daemon's restart request. Defined with
// the device routes (deviceapi), which this library builds on.
std::mutex& ConfigMutex();

inline constexpr std::int64_t kMaxUpgradeBytes = 209715200;  // 200 MiB

struct AppOptions {
  std::chrono::milliseconds daemon_limit{std::chrono::seconds(25)};  // per daemon request
  std::string work_dir;  // where upgrade.bin goes and logs are found; empty: the current folder
};

class AppAPI {
 public:
  // The daemon's client trusts the system's authorities and DaemonCA of uc.Conf, as set now.
  AppAPI(Usecase& uc, std::shared_ptr<ai::AI> desk, AppOptions o = {});

  Usecase& uc() { return *uc_; }
  const std::shared_ptr<ai::AI>& desk() const { return ai_; }
  const AppOptions& options() const { return opts_; }

  // A daemon counts as configured when its address has at least two characters.
  bool DaemonConfigured() const;
  // POST over HTTP/3 to "https://" DaemonAddr path; the daemon's "msg" (else its status line)
  // on refusal, the transport's text when there was no answer.
  std::expected<void, web::Error> CallDaemon(const std::string& path, const std::string& body);
  // Takes the daemon lock, then the configuration lock, and asks for a restart.
  std::expected<void, web::Error> processReboot();
  std::mutex& DaemonMutex() { return daemon_mu_; }

 private:
  Usecase* uc_;
  std::shared_ptr<ai::AI> ai_;
  AppOptions opts_;
  std::mutex daemon_mu_;
  std::shared_ptr<h3client::Client> daemon_;
};

// The help desk from the configuration, and the record the routes share.
std::shared_ptr<AppAPI> NewApp(Usecase& uc);

// /app behind auth, /chat/events, GET /stats; starts the "stats" feed when the events server
// exists.
void registerApp(http::RouterGroup& r, const std::shared_ptr<AppAPI>& app, std::vector<http::HandlerFunc> auth);
// GET /health.
void healthcheck(http::Context& c, const conf::Bootstrap* bc);
// /configs behind auth and the level-1 gate.
void registerConfig(http::RouterGroup& r, conf::Bootstrap* cfg, Usecase& uc, const std::shared_ptr<AppAPI>& app,
                    http::HandlerFunc auth);

// The base of every absolute link the API hands out. The configured public address (Domain,
// with its scheme or the request's) when there is one, else the server's LAN address with
// the port the request came to; the request's Host only when neither is known. A Host
// header never decides where a link points.
std::string generateLink(const http::Context& c, const conf::Bootstrap& bc);
// For callers that know only the domain: the domain when set, else the request's own base.
std::string generateLink(const http::Context& c, const std::string& domain);

}  // namespace api
