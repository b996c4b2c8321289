/*
 * Builds an HTML page that plays one stream address. HandlePlayer refuses an empty or unparsable
 * address with 400, ProtocolOf picks the protocol from the path's extension, and RenderPlayerPage
 * puts both into the page's script, which chooses the plugin. The address is only parsed here;
 * fetching the stream is left to the browser.
 */
#include "vidadedav/pkg/httpapi/player/player.h"

#include <boost/url/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/httpapi/middle/assets.h"
#include "vidadedav/pkg/httpapi/middle/script_text.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace player {

namespace {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("player");
  return l;
}

// The text from the last "." of the path's last element; "" when there is none.
std::string_view Ext(std::string_view path) {
  // Scanning backwards ends at the last slash, so /live.flv/a has no extension.
  for (size_t i = path.size(); i > 0; --i) {
    char ch = path[i - 1];
    if (ch == '/') return {};
    if (ch == '.') return path.substr(i - 1);
  }
  return {};
}


constexpr const char* kPageHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,maximum-scale=1,user-scalable=no">
<title>Player</title>
<link rel="stylesheet" href="/player/statics/xgplayer.min.css">
<style>html,body{margin:0;padding:0;width:100%;height:100%;background:#000}#mse{width:100%;height:100%}</style>
</head>
<body>
<div id="mse"></div>
<script src="/player/statics/xgplayer.min.js"></script>
<script src="/player/statics/xgplayer-flv.min.js"></script>
<script src="/player/statics/xgplayer-hls.min.js"></script>
<script>
var playUrl = )";

constexpr const char* kPageMid = R"(;
var protocol = )";

// The names compared here must match what ProtocolOf returns; "MP4" adds no plugin. If a plugin
// script did not load, pluginOf gives null, which filter(Boolean) removes before the player sees
// the list.
constexpr const char* kPageTail = R"(;
function pluginOf(ns, name) {
  if (!ns) return null;
  return ns[name] || ns["default"] || ns;
}
var plugins = [];
if (protocol === "FLV") plugins.push(pluginOf(window.FlvPlayer, "FlvPlugin"));
if (protocol === "HLS") plugins.push(pluginOf(window.HlsPlayer, "HlsPlugin"));
window.player = new Player({
  id: "mse",
  url: playUrl,
  isLive: true,
  playsinline: true,
  autoplay: true,
  autoplayMuted: true,
  fluid: true,
  plugins: plugins.filter(Boolean)
});
</script>
</body>
</html>
)";

// Addresses are read as leniently as browsers write them: bytes that a URI may not hold
// unescaped (blanks, quotes, angle brackets, non-ASCII) are escaped first; control bytes
// still make the address invalid.
boost::system::result<boost::urls::url> ParseLenient(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(url.size());
  for (unsigned char ch : url) {
    // Escaping these would let them through the parser, so they are refused first.
    if (ch < 0x20 || ch == 0x7f) return boost::system::error_code(boost::urls::error::bad_pct_hexdig);
    // The percent sign is not in the set, so existing escapes survive; escaping it would turn %20
    // into %2520. A blank, 0x20, becomes %20 from its two half bytes.
    if (ch >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(ch)) != std::string_view::npos) {
      text += '%';
      text += kHex[ch >> 4];
      text += kHex[ch & 15];
    } else {
      text += static_cast<char>(ch);
    }
  }
  auto v = boost::urls::parse_uri_reference(text);
  if (!v) return v.error();
  // The parse result is a view into text, which dies with this call, so an owning url is returned.
  return boost::urls::url(*v);
}

}  // namespace

std::optional<std::string> ProtocolOf(std::string_view url) {
  auto u = ParseLenient(url);
  if (!u) return std::nullopt;
  // The decoded path is used, so %2Eflv counts as .flv. It needs a local of its own because ext
  // points into it.
  std::string path = u->path();
  std::string_view ext = Ext(path);
  if (ext == ".flv") return "FLV";
  if (ext == ".m3u8") return "HLS";
  return "MP4";
}

std::string RenderPlayerPage(const PlayInfo& info) {
  return std::string(kPageHead) + middle::ScriptString(info.URL) + kPageMid + middle::ScriptString(info.Protocol) + kPageTail;
}

void ReviewPlayer::HandlePlayer(http::Context& c) {
  std::string url = c.Query("url");
  if (url.empty()) {
    Log().Errorf("invalid url: {}", c.Req().target);
    c.Status(400);
    return;
  }
  auto u = ParseLenient(url);
  if (!u) {
    Log().Errorf("parse url failed, err:{}", u.error().message());
    c.Status(400);
    return;
  }
  // The same text parsed just above, so the optional holds a value and may be dereferenced.
  auto protocol = ProtocolOf(url);
  Log().Infof("protocol: {}", *protocol);
  // The page gets the address as it came from the query, not the escaped form made for parsing.
  c.Data(200, "text/html", RenderPlayerPage({.URL = url, .Protocol = *protocol}));
}

void NewReviewPlayer(http::RouterGroup& engine) {
  auto p = std::make_shared<ReviewPlayer>();
  // The captured pointer keeps the player alive after this function returns.
  engine.GET("/player", [p](http::Context& c) { p->HandlePlayer(c); });
  engine.GET("/favicon.ico", [](http::Context& c) { c.Status(200); });
  engine.GET("/player/statics/*file", middle::ServeAssets(&Asset));
}

}  // namespace player
