#include <cctype>

#include "internal/core/media/core.h"

namespace media {

std::expected<Core::Bridge, std::string> Core::Factory(std::string_view protocol) const {
  std::string p(protocol);
  for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (p == "GB28181") return Bridge(GB28181);
  if (p == "ONVIF") return Bridge(ONVIF);
  if (p == "PUSH") return Bridge(PUSH);
  if (p == "PULL") return Bridge(PULL);
  return std::unexpected(kErrUnsupported);
}

void DoBatchHandle(BatchHandleOutput& out, const std::string& id, const std::function<Status()>& fn) {
  auto r = fn();
  std::string msg;
  if (!r) {
    slog::Error("批量操作失败", slog::Err(r.error().Text()));
    msg = r.error().Message();
    ++out.Failure;
  } else {
    ++out.Success;
  }
  BatchHandle h;
  h.ID = id;
  h.Error = std::move(msg);
  out.Result.push_back(std::move(h));
}

}  // namespace media
