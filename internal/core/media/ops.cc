// Operations of the device API that are not built yet answer "待实现".
#include "internal/core/media/core.h"

namespace media {
namespace {
// The error is built anew on each call and returned by value. Callers wrap it in std::unexpected,
// so the operation ends as a failed Res or Status, and a caller that checks the result takes its
// error branch.
web::Error NotYet() { return web::ErrServer.Msg("待实现"); }
}  // namespace

Res<std::optional<std::string>> Core::GetONVIF(conc::Context, const GetONVIFInput&) { return std::unexpected(NotYet()); }
Res<std::vector<DeviceHost>> Core::Discover() { return std::unexpected(NotYet()); }
void Core::RefreshDeviceList() {}
Res<BatchHandleOutput> Core::SetSubscribes(conc::Context, const SetSubscribesInput&) { return std::unexpected(NotYet()); }
Status Core::RefreshCatalog(conc::Context, const std::string&) { return std::unexpected(NotYet()); }
Res<std::pair<std::vector<DeviceLog>, int64_t>> Core::FindLogs(conc::Context, const FindLogsInput&) {
  return std::unexpected(NotYet());
}
Res<std::pair<std::vector<DeviceLog>, int64_t>> Core::FindChannelLogs(conc::Context, const FindChannelLogsInput&) {
  return std::unexpected(NotYet());
}
// Succeeds with an empty optional instead of failing through NotYet(). A caller has to test the
// optional inside the result before reading the vector: no value here differs from an empty list.
Res<std::optional<std::vector<std::string>>> Core::FindDeviceLogs(conc::Context, const std::string&) {
  return std::optional<std::vector<std::string>>{};
}
Res<DeviceLog> Core::AddDeviceLog(conc::Context, const AddDeviceLogInput&) { return std::unexpected(NotYet()); }
// An empty Status means success, so a caller that checks the result carries on.
Status Core::InitGroup() { return {}; }
Res<std::vector<std::string>> Core::FindUserChannelByUsername(const std::string&) { return std::unexpected(NotYet()); }
Status Core::EditUserChannel(const EditUserChannelInput&) { return std::unexpected(NotYet()); }
Res<bool> Core::CheckChannelInGroup(int64_t, const std::string&) { return std::unexpected(NotYet()); }

}  // namespace media
