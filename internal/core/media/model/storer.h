// What the device core needs of the database (the store devicedb implements it). Every
// operation returns the database error as it comes; single-row reads give
// orm::ErrRecordNotFound when nothing matches; "first" is the smallest key among the matches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/media/model/model.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/query.h"
#include "lib/pkg/web/pager.h"

namespace media {

// Device-log entries, each call under the caller's context.
class DeviceLogStorer {
 public:
  virtual ~DeviceLogStorer() = default;
  virtual orm::Status Add(const conc::Context& ctx, media::DeviceLog& entry) = 0;
  // At least one condition is required.
  virtual orm::Status Del(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) = 0;
  // Locked read of the first match, change, save, in one transaction.
  virtual orm::Status Edit(const conc::Context& ctx, media::DeviceLog& entry,
                           const std::function<void(media::DeviceLog&)>& change, const orm::Options& opts) = 0;
  // Counts, then reads the page (rows only when the count is above 0).
  virtual orm::Result<std::int64_t> Find(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                         const web::PagerFilter& pager, const orm::Options& opts) = 0;
  // First match; at least one condition is required.
  virtual orm::Status Get(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) = 0;
};

// The home page's counts: every device, the online ones, every channel, and the online
// channels of online devices.
struct StoreCounts {
  std::int64_t Devices = 0, OnlineDevices = 0, Channels = 0, OnlineChannels = 0;
  friend bool operator==(const StoreCounts&, const StoreCounts&) = default;
};

class Storer {
 public:
  using DeviceChange = std::function<void(media::Device&)>;
  using ChannelChange = std::function<void(media::Channel&)>;

  virtual ~Storer() = default;

  // The counts as the store keeps them; nullopt when it keeps none (the caller counts rows).
  virtual std::optional<StoreCounts> Counts() { return std::nullopt; }

  virtual orm::Status AddGroup(media::Group& g) = 0;
  virtual orm::Status AddGroupChannel(media::GroupWithChannel& link) = 0;
  // One transaction: find or insert each share by (group_id, username).
  virtual orm::Status AddGroupShare(std::vector<media::GroupShare>& shares) = 0;
  // The groups of the subtree of groupID whose id is in ids.
  virtual orm::Status CheckChannelInGroup(std::vector<media::Group>& out, std::int64_t groupID,
                                          const std::vector<std::int64_t>& ids) = 0;
  // One transaction: find or insert each grant by (username, cid).
  virtual orm::Status CreatUserChannel(std::vector<media::UserChannel>& grants) = 0;
  virtual orm::Status CreateDevice(media::Device& d) = 0;
  virtual orm::Status CreateLog(media::DeviceLog& entry) = 0;
  // Several logs at once: every entry that can be written is, and the first failure is given
  // back. A store that has no faster way writes them one by one.
  virtual orm::Status CreateLogs(std::vector<std::shared_ptr<media::DeviceLog>>& entries) {
    orm::Status first;
    for (auto& e : entries)
      if (auto r = CreateLog(*e); !r && first) first = r;
    return first;
  }
  virtual orm::Status DelGroupByIDs(const std::vector<std::int64_t>& ids) = 0;
  virtual orm::Status DelGroupChannelByGroupPIDs(const std::vector<std::int64_t>& groupIDs) = 0;
  virtual orm::Status DelGroupShare(const std::vector<media::GroupShare>& shares) = 0;
  virtual orm::Status DelGroupShareByUserName(const std::string& username) = 0;
  virtual orm::Status DelUserChannelByUserName(const std::string& username) = 0;
  virtual orm::Status DelUserChannelByUserNameAndCIDs(const std::string& username,
                                                      const std::vector<std::string>& cids) = 0;
  // Deletes the device's channels whose id is not in keep; an empty device id does nothing.
  virtual orm::Status DeleteChannel(const std::string& deviceID, const std::vector<std::string>& keep) = 0;
  // One transaction: the device, its channels, then op (which must not touch the database);
  // any error undoes all.
  virtual orm::Status DeleteDevice(const std::string& id, const std::function<orm::Status()>& op) = 0;
  virtual std::shared_ptr<DeviceLogStorer> DeviceLog() = 0;
  virtual orm::Status FindChannelByIDs(std::vector<media::Channel>& out, const std::vector<std::string>& ids) = 0;
  virtual orm::Result<std::vector<std::string>> FindChannelIDByDeviceID(const std::string& deviceID) = 0;
  virtual orm::Result<std::int64_t> FindChannels(std::vector<media::Channel>& out, const FindChannelsInput& in) = 0;
  virtual orm::Result<std::int64_t> FindDevices(std::vector<media::Device>& out, const FindDevicesInput& in) = 0;
  // Children of pid; above level 1 only the groups shared with username.
  virtual orm::Status FindGroupByPID(std::vector<media::Group>& out, std::int64_t pid, const std::string& username,
                                     std::int64_t level) = 0;
  // The group and all its descendants.
  virtual orm::Status FindGroupByPidWithChildren(std::vector<media::Group>& out, std::int64_t id) = 0;
  virtual orm::Status FindGroupChannelByPidList(std::vector<GetGroupShareOutput>& out,
                                                const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                                const std::string& username) = 0;
  virtual orm::Result<std::int64_t> FindGroupShareList(std::vector<media::GroupShare>& out,
                                                       const FindGroupShareInput& in) = 0;
  virtual orm::Result<std::int64_t> FindLogs2(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                              const web::PagerFilter& pager, const orm::Options& opts) = 0;
  virtual orm::Result<std::int64_t> FindShareGroupUser(const media::FindShareGroupUser& in,
                                                       std::vector<media::GroupShare>& out) = 0;
  virtual orm::Result<std::vector<std::string>> FindUserChannelByUsername(const std::string& username) = 0;
  // The user's grant rows in force at now (Unix seconds; channel and device of each), and in
  // nextExpiry the earliest expiry after now among the user's shares (0: none).
  virtual orm::Result<std::vector<media::UserChannel>> FindUserGrants(const std::string& username, std::int64_t now,
                                                                      std::int64_t& nextExpiry) = 0;
  // Reads the row with the record's key (the first row when the key is unset) or inserts the
  // record; true when it inserted.
  virtual orm::Result<bool> FirstOrCreate(media::Group& g) = 0;
  virtual orm::Status GetChannel(media::Channel& c, const std::string& id) = 0;
  virtual orm::Status GetChannelByBID(media::Channel& c, const std::string& deviceID, const std::string& bid) = 0;
  // Empty text and no error when no channel matches.
  virtual orm::Result<std::string> GetChannelIDByBID(const std::string& deviceID, const std::string& bid) = 0;
  virtual orm::Result<std::int64_t> GetCountForChannel(const std::string& deviceID) = 0;
  virtual orm::Status GetDevice(media::Device& d, const std::string& id) = 0;
  virtual orm::Status GetGroupByID(media::Group& g, std::int64_t id) = 0;
  virtual orm::Status GetGroupChannelByChannelID(std::vector<media::GroupWithChannel>& out,
                                                 const std::string& channelID) = 0;
  // Channel links counted by online state; group 1 (the root) counts every group but 0.
  virtual orm::Status GroupChannelStatusCount(std::vector<GroupChannelStatusOutput>& out, std::int64_t groupID,
                                              std::int64_t level, const std::string& username) = 0;
  // Writes every column of the row with the channel's id, inserting it when there is none.
  virtual orm::Status SaveChannel(media::Channel& c) = 0;
  // SaveChannel for a whole catalog in one transaction; one failing row undoes all.
  virtual orm::Status SaveChannels(std::vector<media::Channel>& channels) = 0;
  // One transaction: locked read, change, save; a missing device is changed and inserted.
  virtual orm::Status SaveDevice(media::Device& d, const std::string& id, const DeviceChange& change) = 0;
  // Locked read, change, save of the whole row; ErrRecordNotFound when there is none.
  virtual orm::Status UpdateChannel(media::Channel& c, const std::string& id, const ChannelChange& change) = 0;
  // The status of every channel of a device; a store that has no faster way updates them one
  // by one.
  virtual orm::Status UpdateChannelsStatus(const std::string& deviceID, bool status) {
    auto ids = FindChannelIDByDeviceID(deviceID);
    if (!ids) return std::unexpected(ids.error());
    for (const auto& id : *ids) {
      media::Channel ch;
      if (auto r = UpdateChannel(ch, id, [status](media::Channel& c) { c.Status = status; }); !r) return r;
    }
    return {};
  }
  // Sets only the transport of the device's channels; returns them as they now stand.
  virtual orm::Result<std::vector<media::Channel>> UpdateChannelMediaTransport(const std::string& deviceID,
                                                                              const std::string& transport) = 0;
  virtual orm::Status UpdateChannelPTZType(const std::string& channelID, std::int64_t ptzType) = 0;
  virtual orm::Status UpdateDevice(media::Device& d, const std::string& id, const DeviceChange& change) = 0;
  virtual orm::Status UpdateGroup(media::Group& g, const std::string& id,
                                  const std::function<void(media::Group&)>& change) = 0;
  // One transaction: the share (group_id, username) read with a row lock, changed, saved;
  // ErrRecordNotFound when there is none.
  virtual orm::Status UpdateGroupShare(media::GroupShare& s, std::int64_t groupID, const std::string& username,
                                       const std::function<void(media::GroupShare&)>& change) = 0;

  // ---- multi-step group changes, each one transaction: a failure leaves nothing done ----
  // Deletes the groups and every channel link of them.
  virtual orm::Status DelGroupsWithChannels(const std::vector<std::int64_t>& ids) = 0;
  // Reads every listed channel (ErrRecordNotFound for the first missing one), replaces the
  // group's links by one per channel and fills out with them (names and states for the reply).
  virtual orm::Status ReplaceGroupChannels(std::int64_t groupID, const std::vector<std::string>& channelIDs,
                                           std::vector<media::GroupWithChannel>& out) = 0;
  // share: finds or inserts the shares, then grants username every channel linked into
  // groupIDs; otherwise deletes the shares and username's grants of those channels.
  virtual orm::Status ApplyGroupShare(bool share, std::vector<media::GroupShare>& shares,
                                      const std::vector<std::int64_t>& groupIDs, const std::string& username) = 0;
  // Deletes every grant of username, then finds or inserts the given ones.
  virtual orm::Status ReplaceUserChannels(const std::string& username, std::vector<media::UserChannel>& grants) = 0;
  // GroupChannelStatusCount of many groups (none of them the root) in one statement: rows
  // carry their group id; a group without links has no rows.
  virtual orm::Status GroupChannelStatusCounts(std::vector<GroupChannelStatusOutput>& out,
                                               const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                               const std::string& username) = 0;
};

}  // namespace media
