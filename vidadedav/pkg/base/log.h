// The base package's logger: the default logger with the prefix "base". Lines without a
// prefix go through vorniklog's package functions (the default logger itself).
#pragma once

#include "vidadedav/utils/vorniklog/logger.h"

namespace base {

vorniklog::Logger& Log();

}  // namespace base
