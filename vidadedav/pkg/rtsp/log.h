#pragma once

#include "vidadedav/utils/vorniklog/logger.h"

namespace rtsp {

// The package logger ("rtsp").
vorniklog::Logger& Log();

}  // namespace rtsp
