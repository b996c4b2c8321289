// The local recording folders: one folder "<device>_<channel>" per channel under the
// record folder.
#include <map>
#include <set>
#include <system_error>

#include "lib/pkg/logger/slog.h"
#include "lib/recording/core/record/core.h"

namespace record {
namespace {

namespace fs = std::filesystem;

// Splits at every '_'.
std::vector<std::string> SplitUnderscore(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find('_', from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

std::expected<std::pair<std::vector<FindRecordChannelOutput>, std::int64_t>, std::variant<web::Error, std::string>>
Core::FindRecordChannel(const FindRecordChannelInput& in) const {
  std::vector<FindRecordChannelOutput> items;
  std::error_code ec;
  fs::directory_iterator it(recordDir_, ec);
  if (ec) {
    slog::Error("Error opening directory", slog::Err(ec));
    return std::pair{std::move(items), std::int64_t{0}};
  }
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(ec.message());

  const std::size_t limit = static_cast<std::size_t>(in.pager.Limit());
  if (in.GrantedTo) return GrantedRecordChannels(names, *in.GrantedTo, limit, in.pager.Offset());
  const std::size_t offset = std::min(static_cast<std::size_t>(std::max(in.pager.Offset(), 0)), names.size());
  std::map<std::string, std::vector<std::string>> keysByDevice;
  for (std::size_t i = offset; i < names.size() && i < offset + limit; ++i) {
    auto parts = SplitUnderscore(names[i]);
    if (parts.size() < 2) {
      slog::Warn("存在不规范的命名文件", slog::Strings("FileName", parts));
      continue;
    }
    keysByDevice[parts[0]].push_back(parts[1]);
  }
  for (const auto& [device, keys] : keysByDevice) {
    std::vector<FindRecordChannelOutput> found;
    if (auto st = Store->FindRecordChannel(found, device, keys); !st)
      return std::unexpected(web::ErrStore.Withf("err[{}] := c.Store.FindRecordChannel", st.error().message()));
    for (auto& c : found) items.push_back(std::move(c));
  }
  return std::pair{std::move(items), static_cast<std::int64_t>(names.size())};
}

// An ordinary user's page: its granted channels that have a folder, matched as the listing
// matches a folder name (device id, then the key up to the next '_'); the total counts those.
std::expected<std::pair<std::vector<FindRecordChannelOutput>, std::int64_t>, std::variant<web::Error, std::string>>
Core::GrantedRecordChannels(const std::vector<std::string>& names, const std::string& username, std::size_t limit,
                            std::int64_t offset) const {
  std::set<std::pair<std::string, std::string>> folders;
  for (const auto& name : names) {
    auto parts = SplitUnderscore(name);
    if (parts.size() >= 2) folders.emplace(parts[0], parts[1]);
  }
  std::vector<FindRecordChannelOutput> granted;
  if (auto st = Store->FindGrantedRecordChannel(granted, username); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.Store.FindGrantedRecordChannel", st.error().message()));
  std::vector<FindRecordChannelOutput> kept;
  for (auto& c : granted)
    if (folders.contains({c.DeviceID, c.BID})) kept.push_back(std::move(c));
  const auto total = static_cast<std::int64_t>(kept.size());
  const std::size_t from = std::min(static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)), kept.size());
  std::vector<FindRecordChannelOutput> items(std::make_move_iterator(kept.begin() + from),
                                             std::make_move_iterator(kept.begin() + std::min(kept.size(), from + limit)));
  return std::pair{std::move(items), total};
}

Status Core::DelRecordChannel(const DelRecordChannelInput& in) const {
  // The device part may not hold '_': the folder name is split at its first '_', so
  // "a_b" + "c" would otherwise name the folder of device "a", channel "b_c".
  const bool ok = ValidID(in.DeviceID) && ValidID(in.ChannelID) &&
                  in.DeviceID.find_first_of("._") == std::string::npos && in.ChannelID.find('.') == std::string::npos;
  if (!ok) return std::unexpected(web::ErrBadRequest.Msg("ID不能包含特殊字符"));
  const fs::path target = recordDir_ / (in.DeviceID + "_" + in.ChannelID);
  std::error_code ec;
  // The name is one plain path element, so target lies directly in the record folder; a
  // symbolic link there is removed itself, never what it points to.
  if (target.parent_path() != recordDir_ || target.filename() != in.DeviceID + "_" + in.ChannelID)
    return std::unexpected(web::ErrBadRequest.Msg("ID不能包含特殊字符"));
  auto st = fs::symlink_status(target, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(web::ErrBadRequest.Withf("err[{}] := os.RemoveAll(filePath)", ec.message()));
  if (st.type() == fs::file_type::symlink) fs::remove(target, ec);
  else fs::remove_all(target, ec);
  if (ec) return std::unexpected(web::ErrBadRequest.Withf("err[{}] := os.RemoveAll(filePath)", ec.message()));
  return {};
}

}  // namespace record
