// The selection core that the device core, the routes and the GB28181 provider copy: the
// balancer (shared by every copy), the device-to-service binding in the key-value cache, and
// the store's count of recording plans per recording server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/lookupd/lookupd.h"
#include "internal/data/cache.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/web/error.h"

namespace lookupd {

class Storer {
 public:
  virtual ~Storer() = default;
  // The number of recording plans that name the recording server.
  virtual orm::Result<std::int64_t> GetTAVRIKCount(const std::string& tavrik_id) = 0;
};

struct FindCMSOutput {
  std::string ID;
  std::string Name;
  bool IsOnline = false;
  std::string IP;
  std::int64_t Port = 0;  // not serialised
};

// How long a device stays bound to a service in the cache.
inline constexpr std::chrono::hours kDeviceServiceTTL{6};

class Core {
 public:
  Core() = default;
  Core(std::shared_ptr<Storer> storer, slog::Logger log, std::shared_ptr<LoadBalancer> lb,
       std::shared_ptr<data::Cache> cache)
      : storer_(std::move(storer)), log_(std::move(log)), lb_(std::move(lb)), cache_(std::move(cache)) {}

  // The balancer's operations.
  std::expected<conf::VAZ, std::string> BestVAZ() const { return lb_->BestVAZ(); }
  std::vector<std::shared_ptr<FindVAZOutput>> FindVAZ(bool https) const { return lb_->FindVAZ(https); }
  std::expected<conf::VAZ, std::string> SMSIDToIP(const std::string& id) const { return lb_->SMSIDToIP(id); }
  std::shared_ptr<ClientConn> Connect(const std::string& id) const { return lb_->Connect(id); }
  // The list every pick reads; Publish after each change of the configured list.
  std::shared_ptr<const Servers> Snapshot() const { return lb_->Snapshot(); }
  void Publish(const LoadBalancer::List& vaz) const { lb_->Publish(vaz); }
  LoadBalancer* Balancer() const { return lb_.get(); }
  explicit operator bool() const { return static_cast<bool>(lb_); }

  // Always empty: no control service is configured.
  std::expected<std::string, std::string> CMSIDToIP(const std::string& id) const;
  // Binds the device to the service in the cache; the cache's error as it comes.
  data::KvStatus ChangeService(const std::string& device_id, const std::string& unused,
                               const std::string& service_id) const;
  // The same binding; a failure comes back as ErrStore with the cache's error as detail.
  std::expected<void, web::Error> Save(const std::string& device_id, const std::string& service_id) const;
  // Always an empty list.
  std::expected<std::vector<FindCMSOutput>, std::string> FindService(const std::string& unused1,
                                                                     const std::string& unused2) const;
  // Not implemented: raises "待实现".
  std::expected<std::string, std::string> DistributeService(const std::string& a,
                                                            const std::string& b) const;

  Storer* storer() const { return storer_.get(); }
  data::Cache* cache() const { return cache_.get(); }

 private:
  std::shared_ptr<Storer> storer_;
  slog::Logger log_;
  std::shared_ptr<LoadBalancer> lb_;
  std::shared_ptr<data::Cache> cache_;
};

// The balancer over a copy of the list (Publish hands it a new one) and the cache over the client.
Core NewCore(std::shared_ptr<Storer> storer, slog::Logger log, std::shared_ptr<data::KvClient> client,
             const LoadBalancer::List& vaz);

}  // namespace lookupd

OMB_REFLECT(lookupd::FindCMSOutput, OMB_FIELD(lookupd::FindCMSOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(lookupd::FindCMSOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(lookupd::FindCMSOutput, IsOnline, "IsOnline", R"(json:"is_online")"),
            OMB_FIELD(lookupd::FindCMSOutput, IP, "IP", R"(json:"ip")"),
            OMB_FIELD(lookupd::FindCMSOutput, Port, "Port", R"(json:"-")"));
