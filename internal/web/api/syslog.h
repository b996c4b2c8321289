// The endpoint that reads and sets the application logger's level at run time.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/context.h"

namespace api {

// GET: {"level": name}; PUT: sets it from the form field or the JSON body {"level": name}.
void SystemLogLevel(http::Context& c);
// The logger's scale of a level name, in lower case or in capitals; nullopt when unknown.
std::optional<int> LevelByName(std::string_view name);

}  // namespace api
