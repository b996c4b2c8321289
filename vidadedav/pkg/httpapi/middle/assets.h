// Serves files held in the program by the "*file" parameter of a route.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/context.h"

namespace middle {

using AssetLookup = std::optional<std::string_view> (*)(std::string_view name);

// 404 for a name the lookup does not know; the content type follows the extension.
http::HandlerFunc ServeAssets(AssetLookup lookup);

}  // namespace middle
