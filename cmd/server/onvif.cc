#include "cmd/server/onvif.h"

#include <cstdlib>
#include <string_view>

#include "cmd/server/devices.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/system/system.h"

namespace app {

bool OnvifDiscoveryEnabled(bool configured, const char* env) {
  if (!configured) return false;
  if (env == nullptr) return true;
  std::string_view v(env);
  return !(v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False");
}

std::shared_ptr<onvifcms::Client> NewOnvif(const conf::Bootstrap& bc, onvifcms::DeviceQueues& core) {
  onvifcms::ClientOptions o;
  // The configured idle limit, 60 s when the record has none.
  o.maxKeepaliveMs = KeepaliveLimit(bc);
  o.statusCh = core.StatusQueue();
  o.logsCh = core.LogsQueue();
  o.channelCh = core.ChannelQueue();
  o.cmsURL = AppBaseURL(bc);
  o.core.discovery = OnvifDiscoveryEnabled(bc.Server.EnabledOnvifDiscovery, std::getenv("OMBRINO_ONVIF_DISCOVERY"));
  // Snapshots of every profile land beside the program, in a folder made once here.
  o.core.snapshotDir = sys::Executable() + "/temporary/snaps";
  logger::MkdirAll(o.core.snapshotDir, 0777);
  return std::make_shared<onvifcms::Client>(onvifcms::NewClient(std::move(o)));
}

void CloseOnvif(const std::shared_ptr<onvifcms::Client>& c) {
  if (c && c->core) c->core->Close();
}

}  // namespace app
