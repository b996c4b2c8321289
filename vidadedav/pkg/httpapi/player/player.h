// A browser player page for a stream address (/player?url=...). The player's scripts are
// served from copies held in the program (/player/statics/...), never from outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace player {

struct PlayInfo {
  std::string URL;
  std::string Protocol;  // "FLV", "HLS" or "MP4"
};

// "FLV" for a path ending in ".flv", "HLS" for ".m3u8", "MP4" for anything else (case
// matters); only the path of the address counts. Nothing when the address does not parse.
std::optional<std::string> ProtocolOf(std::string_view url);
std::string RenderPlayerPage(const PlayInfo& info);
// The held copy of a player script or stylesheet, by file name.
std::optional<std::string_view> Asset(std::string_view name);

class ReviewPlayer {
 public:
  void HandlePlayer(http::Context& c);
};

// Adds /player, /favicon.ico and /player/statics/*file at the engine's root.
void NewReviewPlayer(http::RouterGroup& engine);

}  // namespace player
