// Pieces shared by the configuration loaders (not part of the package's interface).
#pragma once

#include <string>
#include <vector>

#include "vidadedav/pkg/logic/config.h"

namespace logic {

// The loaders' logger: the default logger with the prefix "logic".
vorniklog::Logger& ConfigLog();
// CheckSessionDisposeInterval 0 -> 10, UpdateSessionStateInterval 0 -> 5, ManagerChanSize < 1000 -> 2048.
void ApplyIntervalDefaults(Config& cfg);
// A switched-on HTTP output without the settings it is served by logs one error naming every
// missing key; DASH without its route or its folder is switched off. Returns the keys.
std::vector<std::string> CheckSwitchedOnOutputs(Config& cfg);
// "initial log failed. err=..." on standard error, then exit status 1.
[[noreturn]] void ExitLogInitFailed(const vornikerrors::Error& err);

}  // namespace logic
