// The application's HTTP handler: the router with its global middleware chain, the
// profiling routes and the not-found reply. Both servers serve the same handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/web/api/usecase.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace api {

struct HTTPHandler {
  std::shared_ptr<http::Router> router;  // owns the routes; outlives the servers
  http::Handler handler;
};

// Builds the router once per process (the request counters are published here).
HTTPHandler NewHTTPHandler(Usecase& uc);

// Global middleware.
// Runs the chain and turns an escaped failure into an error answer (400 envelope), logged
// as "panic" with err and stack; a client that went away gets no answer.
http::HandlerFunc Recovery();
// One line per request ("OK" / "Bad") with the trace id that Fail copies into its answer.
http::HandlerFunc Logger(slog::Logger log, const conf::Bootstrap* conf);

// The paths whose bodies the request log never records.
bool SkipBodyLog(std::string_view path);
// The raw query without the values of the token and vaz_secret parameters.
std::string QueryWithoutToken(std::string_view raw);

}  // namespace api
