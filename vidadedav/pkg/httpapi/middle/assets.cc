/*
 * Answers a route's file parameter with what the lookup function finds under that name; a name not
 * ending in .css is sent as JavaScript.
 */
#include "vidadedav/pkg/httpapi/middle/assets.h"

namespace middle {

http::HandlerFunc ServeAssets(AssetLookup lookup) {
  return [lookup](http::Context& c) {
    std::string_view name = c.Param("file");
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    auto a = lookup(name);
    if (!a) {
      c.Status(404);
      return;
    }
    bool css = name.ends_with(".css");
    c.Data(200, css ? "text/css; charset=utf-8" : "application/javascript; charset=utf-8", *a);
  };
}

}  // namespace middle
