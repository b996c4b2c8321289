// The /api/gb routes of the stream server: list the built-in GB28181 server's devices and
// channels, play and stop a channel, refresh catalogs, steer PTZ cameras.
//
//   api::Gb28181Api gb(server.get(), api::OptionsFromConfig(cfg.HttpApiConfig));
//   gb.AddRouter(*engine);   // once per engine (plain and TLS)
#pragma once

#include "platform/http/router.h"
#include "vidadedav/pkg/gb28181/sip/gb_types.h"
#include "vidadedav/pkg/httpapi/api/api.h"

namespace api {

class Gb28181Api {
 public:
  // observer may be null (then every route answers 12001); it must outlive the routes.
  Gb28181Api(gbsip::IGbObserver* observer, HttpApiOptions opt = {}) : observer_(observer), opt_(std::move(opt)) {}
  // Opens the group /api/gb on r, behind the control API's access gate, and registers the routes.
  void AddRouter(http::Router& r);

 private:
  gbsip::IGbObserver* observer_;
  HttpApiOptions opt_;
};

}  // namespace api
