// Guarded debug routes under "/debug": a few process pages under /debug/pprof/ (index,
// cmdline, status, threads and the named pages, read from /proc) and /debug/vars (every
// process variable as one JSON object). Only peers whose address equals an entry of the
// allow-list get in; the list is read on every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"

namespace web {

// allowlist() returns the current list (the caller guards it).
void SetupPProf(http::RouterGroup& r, std::function<std::vector<std::string>()> allowlist);
// The list is read through the pointer on every request; the caller keeps it alive and
// does not change it while requests run.
void SetupPProf(http::RouterGroup& r, const std::vector<std::string>* allowlist);

// The command line as /debug/pprof/cmdline answers it: the arguments joined by NUL, without
// the NUL that ends /proc/self/cmdline (pprof takes the text before the first NUL as the
// program; a program started without arguments would otherwise be named with a NUL in it,
// which breaks pprof's shell command).
std::string CmdlineText(std::string_view proc_cmdline);

// The access step alone.
http::HandlerFunc PProfAccess(std::function<std::vector<std::string>()> allowlist);

}  // namespace web
