#include "vidadedav/pkg/httpapi/api/gb28181_api.h"

#include <memory>

#include "vidadedav/pkg/httpapi/api/access.h"
#include "vidadedav/pkg/httpapi/api/response.h"

namespace api {

namespace {

// The body bound into req, then an observer there: false once the refusal is answered.
template <class Req>
bool Ready(http::Context& c, gbsip::IGbObserver* obs, Req* req) {
  if (req && !BindJSON(c, *req).empty()) {
    ResponseError(c, kCodeParamErr);
    return false;
  }
  if (!obs) {
    ResponseError(c, kCodeGbNotStarted);
    return false;
  }
  return true;
}

// Binds the body into a fresh record and answers the code the operation gives.
template <class Req, class Op>
auto Coded(gbsip::IGbObserver* obs, Op op) {
  return [obs, op](http::Context& c) {
    Req req;
    if (Ready(c, obs, &req)) ResponseError(c, op(*obs, req));
  };
}

}  // namespace

void Gb28181Api::AddRouter(http::Router& r) {
  auto gate = std::make_shared<AccessGate>(opt_.allowed_addrs, opt_.allowed_origins, opt_.own_names);
  auto g = r.Group("/api/gb", [gate](http::Context& c) { (*gate)(c); });
  auto* obs = observer_;
  g.GET("/device_infos", [obs](http::Context& c) {
    if (Ready<int>(c, obs, nullptr)) ResponseSuccess(c, obs->GetDeviceInfos());
  });
  g.POST("/start_play", [obs](http::Context& c) {
    gbsip::ReqPlay req;
    if (!Ready(c, obs, &req)) return;
    auto [resp, code] = obs->StartPlay(req);
    if (code == kCodeSuccess) ResponseSuccess(c, resp);
    else if (!resp.Reason.empty()) WriteEnvelope(c, code, Msg(code) + ": " + resp.Reason);
    else ResponseError(c, code);
  });
  g.POST("/stop_play", Coded<gbsip::ReqStop>(obs, [](gbsip::IGbObserver& o, const gbsip::ReqStop& q) { return o.StopPlay(q); }));
  g.POST("/update_all_notify", [obs](http::Context& c) {
    if (Ready<int>(c, obs, nullptr)) ResponseError(c, obs->UpdateAllNotify());
  });
  g.POST("/update_notify", Coded<gbsip::ReqUpdateNotify>(obs, [](gbsip::IGbObserver& o, const gbsip::ReqUpdateNotify& q) {
           return o.UpdateNotify(q.DeviceId);
         }));
  g.POST("/ptz_direction", Coded<gbsip::PtzDirection>(obs, [](gbsip::IGbObserver& o, const gbsip::PtzDirection& q) {
           return o.PtzDirection(q);
         }));
  g.POST("/ptz_zoom", Coded<gbsip::PtzZoom>(obs, [](gbsip::IGbObserver& o, const gbsip::PtzZoom& q) { return o.PtzZoom(q); }));
  g.POST("/ptz_fi", Coded<gbsip::PtzFi>(obs, [](gbsip::IGbObserver& o, const gbsip::PtzFi& q) { return o.PtzFi(q); }));
  g.POST("/ptz_preset",
         Coded<gbsip::PtzPreset>(obs, [](gbsip::IGbObserver& o, const gbsip::PtzPreset& q) { return o.PtzPreset(q); }));
  g.POST("/ptz_stop", Coded<gbsip::PtzStop>(obs, [](gbsip::IGbObserver& o, const gbsip::PtzStop& q) { return o.PtzStop(q); }));
}

}  // namespace api
