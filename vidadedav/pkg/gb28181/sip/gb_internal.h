// Helpers shared by the built-in GB28181 server's source files (not part of its interface).
#pragma once

#include <string>

#include "lib/gbsdk/pkg/gosip/s/models.h"
#include "lib/gbsdk/pkg/gosip/s/text.h"
#include "vidadedav/pkg/gb28181/sip/gb_server.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace gbsip {

// The package logger (prefix "sip").
vorniklog::Logger& Log();
// n random decimal digits.
std::string Digits(size_t n);
// 1..64 letters and digits; exact (not 0) also fixes the length.
bool ValidId(const std::string& id, size_t exact = 0);
// The message text with its Authorization header blanked.
std::string Redacted(const sip::Message& m);
// Local time as YYYY-MM-DDThh:mm:ss.
std::string LocalDate(Time t);

}  // namespace gbsip
