// The group tree, its channel links, shares with users, user grants and the share-token check.
#include <unordered_map>

#include "internal/core/media/core_internal.h"

namespace media {

// The root is given the fixed id 1, which the rest of this code compares with kRootGroup; the two
// must stay equal. PID and Level keep their defaults of 0, so groups directly below the root get
// level 1. The call may be repeated: an existing group 1 keeps its data.
Status Core::InitGroup() {
  Group root;
  root.ID = 1;
  root.Name = "本域";
  if (auto r = store_->FirstOrCreate(root); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FirstOrCreate(&group)", Text(r.error())));
  return {};
}

// Answers from the index in memory while the entry is in force, otherwise reads the store and
// keeps the result for the next call. The store is read without holding the lock, so a slow query
// does not stall other users. The result is shared and const: a caller may go on using it after
// the index has dropped it.
Res<std::shared_ptr<const Core::UserGrants>> Core::GrantsOf(const std::string& username) {
  auto index = grants_;
  std::uint64_t gen = 0;
  // One reading of the clock serves both the check of the cached entry and the query, so both
  // judge expiry by the same second. A clock set in shared_ takes precedence over the system
  // clock.
  const auto at = shared_ && shared_->now ? shared_->now() : std::chrono::system_clock::now();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  if (index) {
    std::lock_guard lk(index->mu);
    if (auto it = index->users.find(username); it != index->users.end()) {
      // until is the first second in which the entry no longer holds, and 0 means no end. With
      // until 1800000060 it is served at 1800000059 and dropped at 1800000060.
      if (it->second->until == 0 || now < it->second->until) return it->second;
      index->users.erase(it);  // a share has expired since the read
    }
    // Taken under the same lock as the failed lookup, so a forgetGrants that comes later is
    // noticed below.
    gen = index->gen;
  }
  int64_t next = 0;
  auto rows = store_->FindUserGrants(username, now, next);
  if (!rows) return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindUserGrants(username)", Text(rows.error())));
  auto held = std::make_shared<UserGrants>();
  held->until = next;
  // Sets absorb repeats: two granted channels of one device give two channel ids and one device
  // id.
  for (const auto& g : *rows) {
    held->channels.insert(g.CID);
    held->devices.insert(g.DID);
  }
  if (index) {
    std::lock_guard lk(index->mu);
    // Rows read before a change must not be kept after it. If gen was 5 at the lookup and
    // forgetGrants made it 6 meanwhile, the result is returned but not stored, and the next call
    // reads again. The counter is common to all users, so a change for someone else costs an extra
    // read too.
    if (index->gen == gen) {
      // A full index is emptied as a whole rather than entry by entry. Results already handed out
      // stay alive through their shared pointers.
      if (index->users.size() >= GrantIndex::kMaxUsers) index->users.clear();
      index->users[username] = held;
    }
  }
  return held;
}

Res<std::vector<std::string>> Core::ChannelIDsOfDevice(const std::string& deviceID) {
  auto ids = store_->FindChannelIDByDeviceID(deviceID);
  if (!ids)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindChannelIDByDeviceID(deviceID)", Text(ids.error())));
  return std::move(*ids);
}

// Has to run after the store was changed. Run before, it would let a concurrent GrantsOf read the
// old rows under the new gen and keep them.
void Core::forgetGrants(const std::string& username) {
  if (!grants_) return;
  std::lock_guard lk(grants_->mu);
  // Raised even if the user has no entry, because a GrantsOf may be between its read and its
  // insert.
  ++grants_->gen;
  grants_->users.erase(username);
}

Res<std::vector<std::string>> Core::FindUserChannelByUsername(const std::string& username) {
  auto ids = store_->FindUserChannelByUsername(username);
  if (!ids)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindUserChannelByUsername(username)", Text(ids.error())));
  return std::move(*ids);
}

// One transaction: a failure keeps the user's old grants.
Status Core::EditUserChannel(const EditUserChannelInput& in) {
  std::vector<Channel> channels;
  // Ids without a channel drop out here, since the grants are built from the channels found. If
  // none is found, the user ends up with no grants.
  if (auto r = store_->FindChannelByIDs(channels, in.ChannelIDs); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindChannelByIDs(&channels, in.CIDs)", Text(r.error())));
  std::vector<UserChannel> grants;
  grants.reserve(channels.size());
  // The device id comes from the channel, not from the caller, so a grant names the device its
  // channel belongs to.
  for (const auto& c : channels) grants.push_back(UserChannel{in.Username, c.ID, c.DeviceID});
  auto replaced = store_->ReplaceUserChannels(in.Username, grants);
  // Comes before the result is checked, so it runs on failure as well; that costs no more than one
  // further read.
  forgetGrants(in.Username);
  if (auto& r = replaced; !r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.ReplaceUserChannels(in.Username, uChannels)", Text(r.error())));
  return {};
}

// Never fails: a store failure is logged and answers false.
Res<bool> Core::CheckChannelInGroup(int64_t groupID, const std::string& channelID) {
  // Works upwards from the channel: first the groups it is linked to, then whether one of them is
  // groupID or lies below it. A channel linked to a11 under a1 under a is therefore found in a,
  // while one linked to a1 is not found in a11.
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

namespace {

constexpr int64_t kRootGroup = 1;
// The root has level 0, so four levels fit below it.
constexpr int64_t kMaxGroupLevel = 4;
// Ancestors shared along with a group.
constexpr int kMaxShareParents = 5;

// Returns the error to answer with, or nullopt if both texts fit. size() counts bytes, so a name
// in Chinese, at three bytes for a common character in UTF-8, reaches the limit with fewer
// characters than a Latin one.
std::optional<web::Error> CheckGroupTexts(const std::string& name, const std::string& customID) {
  if (name.size() > kMaxGroupName) return web::ErrBadRequest.Msg("分组名称过长");
  if (customID.size() > kMaxGroupName) return web::ErrBadRequest.Msg("分组ID过长");
  return std::nullopt;
}

// A missing group and a failed read are both ErrStore; just the message differs, so callers cannot
// tell them apart by the error kind.
web::Error GroupReadError(const orm::Error& e) {
  auto err = web::ErrStore.Withf("err[{}] := c.store.GetGroupByID(&group, id)", Text(e));
  return NotFound(e) ? err.Msg("分组不存在") : err;
}

}  // namespace

// The parent has to exist, so a PID of 0 is refused and no second root can be made this way. An id
// in the input is not used.
Res<Group> Core::AddGroup(const AddGroupsInput& in) {
  if (auto e = CheckGroupTexts(in.Name, in.CustomID)) return std::unexpected(*e);
  Group parent;
  if (auto r = store_->GetGroupByID(parent, in.PID); !r) {
    auto err = web::ErrStore.Withf("err[{}] := c.store.GetGroupByID(&parent, in.PID)", Text(r.error()));
    return std::unexpected(NotFound(r.error()) ? err.Msg("父分组不存在") : err);
  }
  Group g;
  g.CustomID = in.CustomID;
  g.Name = in.Name;
  g.PID = in.PID;
  // The level follows from the stored parent. Under a parent of level 3 the group gets 4 and is
  // accepted; under one of level 4 it would get 5 and is refused before anything is written.
  g.Level = parent.Level + 1;
  if (g.Level > kMaxGroupLevel) return std::unexpected(web::ErrBadRequest.Msg("分组层级不能超过4层"));
  if (auto r = store_->AddGroup(g); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.AddGroup(&group)", Text(r.error())));
  return g;
}

Res<Group> Core::EditGroup(const EditGroupInput& in) {
  // A rename leaves the custom ID alone, so an empty text stands in for it in the check.
  if (auto e = CheckGroupTexts(in.Name, {})) return std::unexpected(*e);
  Group g;
  // An empty or absent name keeps the stored one: a group is never left without a name.
  auto apply = [&](Group& x) {
    if (!in.Name.empty()) x.Name = in.Name;
  };
  if (auto r = store_->UpdateGroup(g, in.ID, apply); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.UpdateGroup(&group, in.ID)", Text(r.error())));
  return g;
}

Res<std::vector<int64_t>> Core::DelGroup(const DelGroupInput& in) {
  // Deleting the root would take the whole tree with it.
  if (in.ID == kRootGroup) return std::unexpected(web::ErrBadRequest.Msg("根分组不能删除"));
  Group g;
  // Read just to answer with a clear message when the group is missing; g is not used further.
  if (auto r = store_->GetGroupByID(g, in.ID); !r) return std::unexpected(GroupReadError(r.error()));
  std::vector<Group> tree;
  // The tree includes the group itself, so ids covers it as well as its descendants.
  if (auto r = store_->FindGroupByPidWithChildren(tree, in.ID); !r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindGroupByPidWithChildren(&gs, in.ID)", Text(r.error())));
  std::vector<int64_t> ids;
  ids.reserve(tree.size());
  for (const auto& t : tree) ids.push_back(t.ID);
  // One transaction: the groups and their channel links go together.
  if (auto r = store_->DelGroupsWithChannels(ids); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.DelGroupsWithChannels(ids)", Text(r.error())));
  return ids;
}

Res<std::vector<GetGroupShareOutput>> Core::GetGroups(const GetGroupsInput& in) {
  std::vector<Group> groups;
  if (auto r = store_->FindGroupByPID(groups, in.ID, in.Username, in.Level); !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindGroupByPID(&groups, in.ID)", Text(r.error())));
  // The counts of every child but the root come from one statement, not one per child.
  std::vector<int64_t> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups)
    if (g.ID != kRootGroup) ids.push_back(g.ID);
  struct Counts {
    int64_t online = 0, all = 0;
  };
  std::unordered_map<int64_t, Counts> counts;
  // A failed count is kept rather than returned: the loop below logs it and leaves out the child
  // groups, while the channel rows are still listed.
  std::optional<std::string> countErr;
  if (!ids.empty()) {
    std::vector<GroupChannelStatusOutput> rows;
    if (auto r = store_->GroupChannelStatusCounts(rows, ids, in.Level, in.Username); !r) {
      countErr = Text(r.error());
    } else {
      for (const auto& row : rows) {
        // Rows are split by status, so a group may have more than one. Two online and one offline
        // channel arrive as 2 and 1 and add up to all = 3 and online = 2.
        auto& c = counts[row.GroupID];
        c.all += row.Count;
        if (row.Status) c.online += row.Count;
      }
    }
  }
  std::vector<GetGroupShareOutput> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    Counts c;
    // The root's totals cover the links of the whole tree, so it has a count query of its own.
    if (g.ID == kRootGroup) {
      std::vector<GroupChannelStatusOutput> rows;
      if (auto r = store_->GroupChannelStatusCount(rows, g.ID, in.Level, in.Username); !r) {
        log_.Error("err[%s] := c.store.GroupChannelStatusCount(&gcs, %d)", slog::Any("!BADKEY", Text(r.error())),
                   slog::Any("!BADKEY", g.ID));
        continue;
      }
      for (const auto& row : rows) {
        c.all += row.Count;
        if (row.Status) c.online += row.Count;
      }
    } else if (countErr) {
      log_.Error("err[%s] := c.store.GroupChannelStatusCount(&gcs, %d)", slog::Any("!BADKEY", *countErr),
                 slog::Any("!BADKEY", g.ID));
      continue;
    } else if (auto it = counts.find(g.ID); it != counts.end()) {
      c = it->second;
    }
    GetGroupShareOutput o;
    o.ID = g.ID;
    o.CustomID = g.CustomID;
    o.Name = g.Name;
    o.PID = g.PID;
    o.Level = g.Level;
    o.OnlineSubCount = c.online;
    o.SubCountDevice = c.all;
    out.push_back(std::move(o));
  }
  std::vector<GetGroupShareOutput> channels;
  // Unlike a failed count, a failure here fails the whole call, and the group rows gathered so far
  // are lost.
  if (auto r = store_->FindGroupChannelByPidList(channels, {in.ID}, in.Level, in.Username); !r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindGroupChannelByPidList(&gChannel, g.ID)", Text(r.error())));
  for (auto& ch : channels) {
    ch.ID = ch.PID;  // the store reads the link's group into pid; the row names its group by id
    ch.PID = 0;
    ch.Level = 0;
    ch.OnlineSubCount = ch.SubCountDevice = 0;
    out.push_back(std::move(ch));
  }
  return out;
}

// Replaces the links of the group as a whole; an empty channel list removes them all.
Res<std::vector<GroupWithChannel>> Core::BindChannelWithGroups(const BindChannelWithGroupsInput& in) {
  Group g;
  if (auto r = store_->GetGroupByID(g, in.ID); !r) return std::unexpected(GroupReadError(r.error()));
  // One transaction: every channel is read before the old links go, and a failure keeps them.
  std::vector<GroupWithChannel> links;
  if (auto r = store_->ReplaceGroupChannels(in.ID, in.Channels, links); !r) {
    // The group was found above, so a missing row here is taken to be a channel.
    if (NotFound(r.error()))
      return std::unexpected(web::ErrStore.Msg("通道不存在")
                                 .Withf("err[{}] := err := c.store.GetChannel(&channel, channelID)", Text(r.error())));
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.ReplaceGroupChannels(in.ID, in.Channels)", Text(r.error())));
  }
  return links;
}

// Two lists are gathered and applied in one step: shares names the groups the user gets to see,
// ids the groups whose channels are granted. Parents go into shares alone, so the path down to the
// group shows up without opening the ancestors' own channels.
Res<GroupShare> Core::UpdateGroupShare(const ShareGroupInput& in) {
  Group g;
  if (auto r = store_->GetGroupByID(g, in.GroupID); !r) return std::unexpected(GroupReadError(r.error()));
  std::vector<GroupShare> shares{GroupShare{.GroupID = g.ID, .UserName = in.Username}};
  std::vector<int64_t> ids{g.ID};
  if (in.IncludeParents) {
    int64_t pid = g.PID;
    // The walk normally ends when a PID has no row, as the root's 0 does. From a group of level 4
    // it adds levels 3, 2, 1 and the root, and the fifth lookup stops it. The bound also ends a
    // walk through parents that form a cycle.
    for (int i = 0; i < kMaxShareParents; ++i) {
      Group p;
      if (auto r = store_->GetGroupByID(p, pid); !r) {
        if (NotFound(r.error())) break;
        return std::unexpected(GroupReadError(r.error()));
      }
      shares.push_back(GroupShare{.GroupID = p.ID, .UserName = in.Username});
      pid = p.PID;
    }
  }
  if (in.IncludeChildren) {
    std::vector<Group> tree;
    if (auto r = store_->FindGroupByPidWithChildren(tree, in.GroupID); !r)
      return std::unexpected(
          web::ErrStore.Withf("err[{}] := c.store.FindGroupByPidWithChildren(&gs, in.GroupID)", Text(r.error())));
    // The tree contains in.GroupID again, so that group stands twice in both lists; the store
    // still ends up with one share for it.
    for (const auto& t : tree) {
      ids.push_back(t.ID);
      shares.push_back(GroupShare{.GroupID = t.ID, .UserName = in.Username});
    }
  }
  // One transaction: the shares and the grants of their channels change together.
  auto applied = store_->ApplyGroupShare(in.IsShare, shares, ids, in.Username);
  // As in EditUserChannel, the cached grants go whether or not the change succeeded.
  forgetGrants(in.Username);
  if (auto& r = applied; !r)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.ApplyGroupShare(in.IsShare, &gShares, ids)",
                                               Text(r.error())));
  // Built from the request, not read back, so other fields such as CreatedAt stay empty.
  return GroupShare{.GroupID = g.ID, .UserName = in.Username};
}

// The parameter type needs its namespace, because plain FindShareGroupUser names this method here.
Res<std::pair<std::vector<GroupShare>, int64_t>> Core::FindShareGroupUser(const media::FindShareGroupUser& in) {
  std::vector<GroupShare> shares;
  auto total = store_->FindShareGroupUser(in, shares);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindShareGroupUser(in, &gs)", Text(total.error())));
  return std::pair{std::move(shares), *total};
}

// The second value is the total over all pages, not the number of rows returned.
Res<std::pair<std::vector<GroupShare>, int64_t>> Core::FindGroupShares(const FindGroupShareInput& in) {
  std::vector<GroupShare> shares;
  auto total = store_->FindGroupShareList(shares, in);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindGroupShareList(&gs, in)", Text(total.error())));
  if (*total == 0) shares.clear();
  return std::pair{std::move(shares), *total};
}

// The share is found by group and user together; a user with a share of another group does not
// match.
Res<GroupShare> Core::EditGroupShare(const EditGroupShareInput& in) {
  GroupShare s;
  if (auto r = store_->UpdateGroupShare(s, in.GroupID, in.Username, [&](GroupShare& x) { x.ExpireTime = in.ExpireTime; });
      !r) {
    auto err = web::ErrStore.Withf("err[{}] := c.store.UpdateGroupShare(&share, in.GroupID, in.Username)",
                                   Text(r.error()));
    return std::unexpected(NotFound(r.error()) ? err.Msg("分组共享不存在") : err);
  }
  // The new expiry decides what the user holds from now on.
  forgetGrants(in.Username);
  return s;
}

// Runs the same store query as FindUserChannelByUsername; the two differ in the text of the error.
// Neither uses the index that GrantsOf keeps.
Res<std::vector<std::string>> Core::FindUserChannel(const std::string& username) {
  auto ids = store_->FindUserChannelByUsername(username);
  if (!ids)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.FindUserChannelByUsername(in.Username)", Text(ids.error())));
  return std::move(*ids);
}

}  // namespace media
