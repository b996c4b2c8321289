// The browser interface embedded in the executable (the folder ombrinowww).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace www {

// The file's bytes by its path below the folder ("index.html", "assets/app.js").
std::optional<std::string_view> Find(std::string_view name);
// Every embedded path, sorted.
std::vector<std::string_view> Names();

}  // namespace www
