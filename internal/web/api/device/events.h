// Who may follow the event streams of GET /events, and the addresses the server hands out for
// them. A signed-in caller follows any stream with its own token (header, or the "token"
// query value for event sources, which cannot set headers); an address made for one stream
// carries a token of its own that opens that stream only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/conf/conf.h"
#include "platform/http/context.h"
#include "platform/http/router.h"

namespace api {

inline constexpr auto kStreamTokenLifetime = std::chrono::hours(2);

// base "/events?stream=" name "&token=" a token for that stream alone, made for the caller
// (its "uid"); without a token secret the address has no token.
std::string EventURL(const http::Context& c, const conf::Bootstrap* bc, const std::string& base,
                     const std::string& stream);

// The steps that guard GET /events: a stream token for the named stream lets the request
// through; else the authentication chain decides.
std::vector<http::HandlerFunc> EventsAccess(const conf::Bootstrap* bc, std::vector<http::HandlerFunc> chain);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string QueryEscape(std::string_view s);

}  // namespace api
