// Steps of the application's chain after the request log: configured response headers, the
// cross-origin step, and the ETag step of the statistics route.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/context.h"

namespace api {

// Entries "key:value" (or "key" for an empty value); an entry with more than one ":" is skipped.
http::HandlerFunc AddRespHead(std::vector<std::string> entries);

// Same-host and origin-less requests pass; others must be admitted by the allow-list (read on
// every request; a first entry "*" admits all, without credentials) or get 403. Preflights end
// with 204.
http::HandlerFunc Cors(std::function<std::vector<std::string>()> allow_origins);

// Holds the body back, tags it with its SHA-1 and answers 304 to a matching If-None-Match.
http::HandlerFunc EtagHandler();

}  // namespace api
