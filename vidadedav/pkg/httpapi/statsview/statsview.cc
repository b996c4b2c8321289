#include "vidadedav/pkg/httpapi/statsview/statsview.h"

#include "vidadedav/pkg/httpapi/middle/allow_peers.h"
#include "vidadedav/pkg/httpapi/middle/assets.h"

namespace statsview {

std::shared_ptr<ViewManager> New(http::RouterGroup& router, std::vector<std::string> allowAddrs) {
  auto vm = std::make_shared<ViewManager>();
  vm->Views = viewer::NewViewers();
  vm->Smgr = std::make_shared<viewer::StatsMgr>();
  for (auto& v : vm->Views) v->SetStatsMgr(vm->Smgr);

  auto pprof = router.Group("/debug/pprof", middle::AllowPeers(allowAddrs));
  AddProfileRoutes(pprof);

  auto sv = router.Group("/debug/statsview", middle::AllowPeers(std::move(allowAddrs)));
  std::vector<const viewer::LineChart*> charts;
  for (auto& v : vm->Views) {
    charts.push_back(&v->View());
    viewer::Viewer* raw = v.get();
    sv.GET("/view/" + v->Name(), [vm, raw](http::Context& c) { raw->Serve(c); });
  }
  auto page = std::make_shared<const std::string>(RenderPage(charts));
  sv.GET("/", [page](http::Context& c) { c.Data(200, "text/html; charset=utf-8", *page); });
  sv.GET("/statics/*file", middle::ServeAssets(&Asset));
  return vm;
}

}  // namespace statsview
