// The brand table: the application name fixed at build time selects the displayed name
// and, for one brand, other defaults of a newly written config.toml.
#pragma once

#include <string>
#include <string_view>

#include "internal/conf/conf.h"

namespace brand {

// Returns the displayed name and changes bc's defaults where the brand says so.
std::string Apply(std::string_view app_name, conf::Bootstrap& defaults);

}  // namespace brand
