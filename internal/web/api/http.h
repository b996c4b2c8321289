// The application's HTTP handler: the router with its global middleware chain, the
// profiling routes and the not-found reply. Both servers serve the same handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/web/api/usecase.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace api {

struct HTTPHandler {
  std::shared_ptr<http::Router> router;  // owns the routes; outlives the servers
  http::Handler handler;
  // Where the application's routes live (the public prefix group, else the root), with the
  // global chain: a route added here later runs it too.
  std::optional<http::RouterGroup> routes;
};

// Builds the router once per process (the request counters are published here).
HTTPHandler NewHTTPHandler(Usecase& uc);

// Global middleware.
// Runs the chain and turns an escaped failure into an error answer (400 envelope), logged
// as "panic" with err and stack; a client that went away gets no answer.
http::HandlerFunc Recovery();
// One line per request ("OK" / "Bad") with the trace id that Fail copies into its answer.
http::HandlerFunc Logger(slog::Logger log, const conf::Bootstrap* conf);

// The text of a process variable ("version", "app_name") without its JSON quotes.
std::string ProcVar(std::string_view name);

// The paths whose bodies the request log never records.
bool SkipBodyLog(std::string_view path);
// The raw query without the values of the token and vaz_secret parameters.
std::string QueryWithoutToken(std::string_view raw);

}  // namespace api
