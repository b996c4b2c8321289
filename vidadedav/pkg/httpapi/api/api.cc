#include "vidadedav/pkg/httpapi/api/api.h"

#include <memory>

#include "lib/pkg/web/middleware.h"
#include "vidadedav/pkg/httpapi/api/access.h"
#include "vidadedav/pkg/httpapi/api/handlers.h"
#include "vidadedav/pkg/logic/config.h"

namespace api {

HttpApiOptions OptionsFromConfig(const logic::HttpApiConfig& c) {
  HttpApiOptions o;
  o.allowed_addrs = c.AllowedAddrs;
  o.allowed_origins = c.AllowedOrigins;
  o.storage_roots = {c.StorageRoot.empty() ? std::string(::storage::kDefaultPath) : c.StorageRoot};
  return o;
}

HttpApiServer::HttpApiServer(IApiObserver& observer, HttpApiOptions opt) : observer_(observer), opt_(std::move(opt)) {}

void HttpApiServer::AddRouter(http::Router& r) {
  using namespace handlers;
  Env e{observer_, opt_};
  auto gate = std::make_shared<AccessGate>(opt_.allowed_addrs, opt_.allowed_origins, opt_.own_names);
  // No login of its own: the gate keeps the API to the host and the configured peers.
  auto g = r.Group("/api", [gate](http::Context& c) { (*gate)(c); });
  auto h = [e](void (*fn)(const Env&, http::Context&)) { return [e, fn](http::Context& c) { fn(e, c); }; };
  // Recording files are for browsers too: a signed address or a stream token admits them past
  // the gate.
  auto recordGate = [e, gate](http::Context& c) {
    if (RecordTokenValid(e, c)) {
      c.Next();
      return;
    }
    (*gate)(c);
  };

  g.GET("/morvo.html", h(webUIHandler));
  g.GET("/stat/group", h(statGroupHandler));
  g.GET("/stat/frame_info", h(statFrameInfoHandler));
  g.GET("/stat/all_group", h(statAllGroupHandler));
  g.GET("/stat/info", h(statMorvoInfoHandler));
  g.GET("/groups", h(statAllGroupHandler));
  g.PUT("/settings", settings(e));
  g.GET("/groups/:streamName", h(statGroupHandler2));
  g.POST("/ctrl/start_rtp_pub", h(ctrlStartRtpPubHandler));
  g.DELETE("/ctrl/stop_rtp_pub", h(ctrlStopRtpPubHandler));
  g.POST("/ctrl/start_pull_rtp", h(ctrlStartPullRtpHandler));
  g.POST("/ctrl/rtp_relay", h(relayRTP));
  g.DELETE("/ctrl/rtp_relay", h(delRelayRTP));
  g.GET("/list", apiList);
  g.GET("/ctrl/rtp_dump", h(rtpDump));
  g.GET("/groups/:streamName/snapshot", h(snapshot));
  g.POST("/records/notify", recordsNotify(e));
  g.GET("/records", findRecords(e));
  g.GET("/records/months", findRecordsMonth(e));
  r.GET("/api/records/hls/*filepath", recordGate, web::CacheControlMaxAge(10), recordCors, h(recordFile));
  // A page on another origin asks first; the answer names no file.
  r.OPTIONS("/api/records/hls/*filepath", recordCors, [](http::Context& c) { c.AbortWithStatus(204); });
  g.GET("/groups/records", getRecords(e));
  g.DELETE("/groups/:streamName/records", delRecords(e));
  g.GET("/configs", getConfig(e));
  g.PUT("/configs", setConfig(e));
  g.GET("/stat/list_groups", h(statListGroupsHandler));
  g.GET("/stat/group_in_details", h(statGroupInDetailsHandler));
  g.GET("/stat/group_out_details", h(statGroupOutDetailsHandler));
  g.POST("/ctrl/start_relay_pull", h(ctrlStartRelayPullHandler));
  g.POST("/ctrl/stop_relay_pull", h(ctrlStopRelayPullHandler));
  g.POST("/ctrl/kick_session", h(ctrlKickSessionHandler));
  g.POST("/ctrl/start_relay_push", h(ctrlStartRelayPushHandler));
  g.POST("/ctrl/del_relay_push", h(ctrlDelRelayPushHandler));
}

}  // namespace api
