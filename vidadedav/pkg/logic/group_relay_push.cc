// Relay push: static pushes of an RTMP or RTSP publisher to the configured servers, and the
// pushes that the control API adds and removes by session id.
#include "vidadedav/pkg/logic/group_impl.h"

namespace logic {

bool Group::AddRelayPushSessionManage(const std::string&, const std::string&, int) { return true; }

void Group::DelRelayPushSessionManage(std::optional<std::vector<std::string>>) {}

}  // namespace logic
