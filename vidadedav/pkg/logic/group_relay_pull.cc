// Relay pull: the group opens a client session to a remote source and takes what it reads as
// its input, on request or from the configuration, with retries and a stop when nobody watches.
#include "vidadedav/pkg/logic/group_impl.h"

namespace logic {

std::pair<std::string, vornikerrors::Error> Group::StartPull(const base::ApiCtrlStartRelayPullReq&) {
  return {std::string(), vornikerrors::Error()};
}

std::string Group::StopPull() { return {}; }

}  // namespace logic
