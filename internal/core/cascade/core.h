// The application's side of the cascade to superior platforms: the platforms and their share
// rows live in the store, and every change is mirrored into the GB28181 library's cascade
// client, which runs the registrations. The store is the record; the client follows it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/cascade/gb28181.h"
#include "internal/core/cascade/model.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/error.h"

namespace cascade::app {

template <class T>
using Res = std::expected<T, web::Error>;
using Status = std::expected<void, web::Error>;

// An edit whose password is this (what the list shows) keeps the stored password.
inline constexpr std::string_view kMaskedPassword = "******";

class Core {
 public:
  Core(std::shared_ptr<Storer> storer, slog::Logger log) : storer_(std::move(storer)), log_(std::move(log)) {}

  // The library's cascade client; set once by the wiring before any operation.
  std::shared_ptr<GB28181Cascade> GB28181;

  // The platforms the client runs, in its order. Never fails.
  std::vector<FindCascadesOutput> FindCascades();
  // Stores the platform, then starts it in the client with its stored shares.
  Status AddCascades(Cascade& in);
  // Overwrites the stored row from in (its server_id becomes id), then restarts the platform.
  Status EditCascades(Cascade in, const std::string& id);
  Status DelCascadeNode(const std::string& id);
  // At start: the stored platforms into the client, then every share row.
  void InitCascade();
  Status InitCascadeChannel();

  // Not shared with the platform ever: the not-found error.
  orm::Result<ShareCount> CountCascadeWithChannels(const std::string& cascadeID, const std::string& channelID);
  Res<std::pair<std::vector<FindChannelsByCascadeOutput>, std::int64_t>> FindChannelsByCascade(
      const FindChannelsByCascadeInput& in);
  Status AddChannelByCascade(const EditChannelByCascadeInput& in, const std::string& cascadeID);
  Status SetChannelWithCascade(const SetShareAllByCascadeInput& in);
  Status DelChannelByCascade(const EditChannelByCascadeInput& in, const std::string& cascadeID);
  Status PushChannelsWithCascade(const std::string& cascadeID);
  // The device's share rows of every platform go, and the client stops sharing them.
  Status DelChannelByDeviceID(const std::string& deviceID);
  // True when more than one row was counted for the pair (the key rules that out).
  Res<bool> EditCustomIDForChannel(const EditCustomIDForChannelInput& in);
  Status DelChannelByCascadeID(const std::string& cascadeID);
  orm::Status DeleCacheByCascadeID(const std::string& cascadeID);

 private:
  // Hands the platform's stored share rows to the client, replacing what it holds.
  void loadShares(const std::string& cascadeID, bool allIn);

  std::shared_ptr<Storer> storer_;
  slog::Logger log_;
};

// The client's platform record of a stored platform, created now and not yet running.
std::shared_ptr<::cascade::Cascade> Cascade2cms(const Cascade& in);
// A stored share row as the client's share entry.
::cascade::ShareChannel ShareOf(const CascadeWithChannels& row);
// A running platform as the list shows it.
FindCascadesOutput CascadeOutput(const ::cascade::Cascade& c);

}  // namespace cascade::app
