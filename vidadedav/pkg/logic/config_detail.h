// Pieces shared by the configuration loaders (not part of the package's interface).
#pragma once

#include "vidadedav/pkg/logic/config.h"

namespace logic {

// The loaders' logger: the default logger with the prefix "logic".
vorniklog::Logger& ConfigLog();
// CheckSessionDisposeInterval 0 -> 10, UpdateSessionStateInterval 0 -> 5, ManagerChanSize < 1000 -> 2048.
void ApplyIntervalDefaults(Config& cfg);
// "initial log failed. err=..." on standard error, then exit status 1.
[[noreturn]] void ExitLogInitFailed(const vornikerrors::Error& err);

}  // namespace logic
