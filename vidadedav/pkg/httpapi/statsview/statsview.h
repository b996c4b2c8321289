// Runtime charts (/debug/statsview) and profiling (/debug/pprof) of the stream server. Both
// route groups answer loopback peers and the peers of the allowed list only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"
#include "vidadedav/pkg/httpapi/statsview/viewer/viewer.h"

namespace statsview {

struct ViewManager {
  std::shared_ptr<viewer::StatsMgr> Smgr;  // the viewers hold it; kept here so it lives with them
  std::vector<std::unique_ptr<viewer::Viewer>> Views;
};

// Adds both route groups to the router and answers the view manager that serves them. The
// route handlers hold the manager, so its polling task ends with the router.
std::shared_ptr<ViewManager> New(http::RouterGroup& router, std::vector<std::string> allowAddrs);

// The chart page for these charts.
std::string RenderPage(const std::vector<const viewer::LineChart*>& charts);
// The held copy of a chart script by its path under statics/.
std::optional<std::string_view> Asset(std::string_view name);
// /debug/pprof/... on the group.
void AddProfileRoutes(http::RouterGroup& pprof);

}  // namespace statsview
