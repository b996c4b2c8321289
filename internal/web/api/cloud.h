// The browser interface under /cloud and the root redirect to it. Registered ahead of the
// global middleware: none of it runs for these routes.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/conf.h"
#include "platform/http/router.h"

namespace api {

// The not-found reply of the router.
void NotFound(http::Context& c);

// Files of www_dir (when set; relative to the working folder) else of the embedded folder,
// for GET and HEAD under "/cloud/"; GET "/" redirects (308) to the live prefix + "/cloud".
void RegisterCloud(http::RouterGroup& r, const conf::Bootstrap* bc, std::string www_dir);

// The gzip step: compresses the answer when the request takes gzip, is no upgrade, does not
// take "text/event-stream", and the path is no .png/.gif/.jpeg/.jpg.
http::HandlerFunc Gzip();
bool GzipWanted(const http::Request& req);
// Whether path names a file (no "..", ".", empty or NUL segment) and where it lies in root;
// "" when it may not be served (outside the folder, a symbolic link out, no regular file).
std::string ResolveUnder(const std::string& root, std::string_view path);

}  // namespace api
