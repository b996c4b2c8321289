// The store of superior platforms and their share rows; it also reads the device core's
// table "channels" (id, name, device_id, bid, protocol).
#pragma once

#include "internal/core/cascade/model.h"
#include "lib/pkg/orm/engine.h"

namespace cascadedb {

class DB final : public cascade::app::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes both tables when migrate is set; the error stops start-up.
  orm::Status AutoMigrate(bool migrate);

  orm::Status AddCascade(cascade::app::Cascade& c) override;
  orm::Status AddChannelByCascade(const cascade::app::EditChannelByCascadeInput& in,
                                  std::vector<cascade::app::CascadeWithChannels>& out,
                                  const std::string& cascadeID) override;
  orm::Result<cascade::app::ShareCount> CountCascadeWithChannels(const std::string& cascadeID,
                                                                const std::string& channelID) override;
  orm::Status DelCachesByCascade(const std::string& cascadeID) override;
  orm::Status DelCascade(const std::string& cascadeID) override;
  orm::Status DelChannelByCascade(const cascade::app::EditChannelByCascadeInput& in,
                                  const std::string& cascadeID) override;
  orm::Status DelChannelByCascadeID(const std::string& cascadeID) override;
  orm::Status DelChannelByDeviceID(std::vector<cascade::app::CascadeWithChannels>& out,
                                   const std::string& deviceID) override;
  orm::Result<std::int64_t> EditCustomIDForChannel(const cascade::app::EditCustomIDForChannelInput& in) override;
  orm::Status FindAllChannels(std::vector<cascade::app::CascadeWithChannels>& out) override;
  orm::Status FindAllChannelsByCascadeID(std::vector<cascade::app::CascadeWithChannels>& out,
                                         const std::string& cascadeID) override;
  // Every platform by server_id descending; none: (0, no error) and out untouched.
  orm::Result<std::int64_t> FindCascade(std::vector<cascade::app::Cascade>& out) override;
  // One page of every channel of the system, by id, with its share row toward the platform.
  orm::Result<std::int64_t> FindChannelsByCascade(std::vector<cascade::app::FindChannelsByCascadeOutput>& out,
                                                  const cascade::app::FindChannelsByCascadeInput& in) override;
  orm::Status FindNonGBChannels(const std::vector<std::string>& ids,
                                std::vector<cascade::app::ChannelKind>& out) override;
  orm::Status UpdateCascade(cascade::app::Cascade& out, const std::string& cascadeID,
                            const std::function<void(cascade::app::Cascade&)>& edit) override;

  orm::Status GetCascade(cascade::app::Cascade& out, const std::string& cascadeID);
};

}  // namespace cascadedb
