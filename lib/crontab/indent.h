// The task list's JSON layout: the cron routes answer indented JSON.
#pragma once

#include <string>
#include <string_view>

namespace crontab {

// Go's json.Indent of compact JSON text.
std::string IndentJSON(std::string_view compact, std::string_view indent);

}  // namespace crontab
