// The device core's store over the application database (SQLite or PostgreSQL): devices,
// channels, device logs, the channel grouping tree, group shares and channel grants.
// Every statement of a transaction runs on the transaction; the store keeps no other state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/media/model/storer.h"
#include "lib/pkg/orm/engine.h"

namespace devicedb {

// The device-log store.
class DeviceLog final : public orm::Engine, public media::DeviceLogStorer {
 public:
  explicit DeviceLog(orm::DB db) : orm::Engine(std::move(db)) {}

  orm::Status Add(const conc::Context& ctx, media::DeviceLog& entry) override;
  orm::Status Del(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) override;
  orm::Status Edit(const conc::Context& ctx, media::DeviceLog& entry,
                   const std::function<void(media::DeviceLog&)>& change, const orm::Options& opts) override;
  orm::Result<std::int64_t> Find(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                 const web::PagerFilter& pager, const orm::Options& opts) override;
  orm::Status Get(const conc::Context& ctx, media::DeviceLog& entry, const orm::Options& opts) override;
};

class DB final : public orm::Engine, public media::Storer {
 public:
  explicit DB(orm::DB db);

  // Creates or completes the seven tables when ok is set; throws std::runtime_error when the
  // migration fails (start-up stops).
  DB& AutoMigrate(bool ok);
  // Deletes the device-log entries created more than age ago.
  orm::Status ClearLogs(std::chrono::nanoseconds age);
  // Reads the counts and the channel search index from the tables anew: at start, and after
  // rows were written by anything but this store. Until it succeeds, counts and searches ask
  // the tables.
  orm::Status Recount();

  std::optional<media::StoreCounts> Counts() override;

  orm::Status AddGroup(media::Group& g) override;
  orm::Status AddGroupChannel(media::GroupWithChannel& link) override;
  orm::Status AddGroupShare(std::vector<media::GroupShare>& shares) override;
  orm::Status CheckChannelInGroup(std::vector<media::Group>& out, std::int64_t groupID,
                                  const std::vector<std::int64_t>& ids) override;
  orm::Status CreatUserChannel(std::vector<media::UserChannel>& grants) override;
  orm::Status CreateDevice(media::Device& d) override;
  orm::Status CreateLog(media::DeviceLog& entry) override;
  orm::Status CreateLogs(std::vector<std::shared_ptr<media::DeviceLog>>& entries) override;
  orm::Status DelGroupByIDs(const std::vector<std::int64_t>& ids) override;
  orm::Status DelGroupChannelByGroupPIDs(const std::vector<std::int64_t>& groupIDs) override;
  orm::Status DelGroupShare(const std::vector<media::GroupShare>& shares) override;
  orm::Status DelGroupShareByUserName(const std::string& username) override;
  orm::Status DelUserChannelByUserName(const std::string& username) override;
  orm::Status DelUserChannelByUserNameAndCIDs(const std::string& username, const std::vector<std::string>& cids) override;
  orm::Status DeleteChannel(const std::string& deviceID, const std::vector<std::string>& keep) override;
  orm::Status DeleteDevice(const std::string& id, const std::function<orm::Status()>& op) override;
  std::shared_ptr<media::DeviceLogStorer> DeviceLog() override;
  orm::Status FindChannelByIDs(std::vector<media::Channel>& out, const std::vector<std::string>& ids) override;
  orm::Result<std::vector<std::string>> FindChannelIDByDeviceID(const std::string& deviceID) override;
  orm::Result<std::int64_t> FindChannels(std::vector<media::Channel>& out, const media::FindChannelsInput& in) override;
  orm::Result<std::int64_t> FindDevices(std::vector<media::Device>& out, const media::FindDevicesInput& in) override;
  orm::Status FindGroupByPID(std::vector<media::Group>& out, std::int64_t pid, const std::string& username,
                             std::int64_t level) override;
  orm::Status FindGroupByPidWithChildren(std::vector<media::Group>& out, std::int64_t id) override;
  orm::Status FindGroupChannelByPidList(std::vector<media::GetGroupShareOutput>& out,
                                        const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                        const std::string& username) override;
  orm::Result<std::int64_t> FindGroupShareList(std::vector<media::GroupShare>& out,
                                               const media::FindGroupShareInput& in) override;
  orm::Result<std::int64_t> FindLogs2(const conc::Context& ctx, std::vector<media::DeviceLog>& out,
                                      const web::PagerFilter& pager, const orm::Options& opts) override;
  orm::Result<std::int64_t> FindShareGroupUser(const media::FindShareGroupUser& in,
                                               std::vector<media::GroupShare>& out) override;
  orm::Result<std::vector<std::string>> FindUserChannelByUsername(const std::string& username) override;
  orm::Result<std::vector<media::UserChannel>> FindUserGrants(const std::string& username, std::int64_t now,
                                                              std::int64_t& nextExpiry) override;
  orm::Result<bool> FirstOrCreate(media::Group& g) override;
  orm::Status GetChannel(media::Channel& c, const std::string& id) override;
  orm::Status GetChannelByBID(media::Channel& c, const std::string& deviceID, const std::string& bid) override;
  orm::Result<std::string> GetChannelIDByBID(const std::string& deviceID, const std::string& bid) override;
  orm::Result<std::int64_t> GetCountForChannel(const std::string& deviceID) override;
  orm::Status GetDevice(media::Device& d, const std::string& id) override;
  orm::Status GetGroupByID(media::Group& g, std::int64_t id) override;
  orm::Status GetGroupChannelByChannelID(std::vector<media::GroupWithChannel>& out, const std::string& channelID) override;
  orm::Status GroupChannelStatusCount(std::vector<media::GroupChannelStatusOutput>& out, std::int64_t groupID,
                                      std::int64_t level, const std::string& username) override;
  orm::Status SaveChannel(media::Channel& c) override;
  orm::Status SaveChannels(std::vector<media::Channel>& channels) override;
  orm::Status SaveDevice(media::Device& d, const std::string& id, const DeviceChange& change) override;
  orm::Status UpdateChannel(media::Channel& c, const std::string& id, const ChannelChange& change) override;
  orm::Status UpdateChannelsStatus(const std::string& deviceID, bool status) override;
  orm::Result<std::vector<media::Channel>> UpdateChannelMediaTransport(const std::string& deviceID,
                                                                      const std::string& transport) override;
  orm::Status UpdateChannelPTZType(const std::string& channelID, std::int64_t ptzType) override;
  orm::Status UpdateDevice(media::Device& d, const std::string& id, const DeviceChange& change) override;
  orm::Status UpdateGroup(media::Group& g, const std::string& id,
                          const std::function<void(media::Group&)>& change) override;
  orm::Status UpdateGroupShare(media::GroupShare& s, std::int64_t groupID, const std::string& username,
                               const std::function<void(media::GroupShare&)>& change) override;
  orm::Status DelGroupsWithChannels(const std::vector<std::int64_t>& ids) override;
  orm::Status ReplaceGroupChannels(std::int64_t groupID, const std::vector<std::string>& channelIDs,
                                   std::vector<media::GroupWithChannel>& out) override;
  orm::Status ApplyGroupShare(bool share, std::vector<media::GroupShare>& shares,
                              const std::vector<std::int64_t>& groupIDs, const std::string& username) override;
  orm::Status ReplaceUserChannels(const std::string& username, std::vector<media::UserChannel>& grants) override;
  orm::Status GroupChannelStatusCounts(std::vector<media::GroupChannelStatusOutput>& out,
                                       const std::vector<std::int64_t>& groupIDs, std::int64_t level,
                                       const std::string& username) override;

 private:
  orm::Status MigrateGroups();
  orm::Status MigrateChannelSearch();
  // A row inserted with its own id leaves PostgreSQL's sequence behind.
  orm::Status SyncGroupSequence();

  // After a write: the kept counts and index take the rows as they now stand.
  void NoteDevice(const std::string& id, bool deviceRow, bool channels);
  void NoteChannel(const std::string& id, const std::string& deviceID);
  bool IndexLive();
  // The ids of the channels whose name contains name or whose code contains bid; nullopt
  // when the index can not say (the search then runs in the database).
  std::optional<std::vector<std::string>> SearchIDs(const std::string& name, const std::string& bid);
  // The tables hold rows the index lacks: the next reader loads it anew.
  void IndexMissed();

  struct Kept;
  std::shared_ptr<Kept> kept_;
};

}  // namespace devicedb
