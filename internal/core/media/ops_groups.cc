// The root of the group tree, user grants and the share-token check.
#include "internal/core/media/core_internal.h"

namespace media {

Status Core::InitGroup() {
  Group root;
  root.ID = 1;
  root.Name = "本域";
  if (auto r = store_->FirstOrCreate(root); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FirstOrCreate(&group)", Text(r.error())));
  return {};
}

Res<std::vector<std::string>> Core::FindUserChannelByUsername(const std::string& username) {
  auto ids = store_->FindUserChannelByUsername(username);
  if (!ids)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindUserChannelByUsername(username)", Text(ids.error())));
  return std::move(*ids);
}

Status Core::EditUserChannel(const EditUserChannelInput& in) {
  std::vector<Channel> channels;
  if (auto r = store_->FindChannelByIDs(channels, in.ChannelIDs); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindChannelByIDs(&channels, in.CIDs)", Text(r.error())));
  if (auto r = store_->DelUserChannelByUserName(in.Username); !r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.DelUserChannelByUserName(in.Username)", Text(r.error())));
  if (channels.empty()) return {};
  std::vector<UserChannel> grants;
  grants.reserve(channels.size());
  for (const auto& c : channels) grants.push_back(UserChannel{in.Username, c.ID, c.DeviceID});
  if (auto r = store_->CreatUserChannel(grants); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.CreatUserChannel(uChannels)", Text(r.error())));
  return {};
}

// Never fails: a store failure is logged and answers false.
Res<bool> Core::CheckChannelInGroup(int64_t groupID, const std::string& channelID) {
  std::vector<GroupWithChannel> links;
  if (auto r = store_->GetGroupChannelByChannelID(links, channelID); !r) {
    log_.Error("err", slog::Err(Text(r.error())));
    return false;
  }
  std::vector<int64_t> ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.push_back(l.GroupID);
  std::vector<Group> found;
  if (auto r = store_->CheckChannelInGroup(found, groupID, ids); !r) {
    log_.Error("err", slog::Err(Text(r.error())));
    return false;
  }
  return !found.empty();
}

}  // namespace media
