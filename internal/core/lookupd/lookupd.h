// Stream-server selection over the list of stream servers: a rotation for each pick (skipping
// one that stopped answering), the list with its play addresses, lookup by id, and a pool of
// service connections with an expiry. The balancer owns the list its readers see: an immutable
// copy that Publish replaces whole, so a reader never sees a list that is being edited.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/conc/context.h"

#include "internal/conf/conf.h"
#include "lib/pkg/fn/reflect.h"
#include "pkg/brisal/api.h"

namespace lookupd {

struct FindVAZOutput {
  std::string ID;
  std::vector<std::string> Tags;
  std::int64_t BearNum = 0;
  std::string Extranet, Intranet;
  std::int64_t HTTPPort = 0, HTTPSPort = 0;
  std::string Domain, Name, FLVURL, HLSURL, WSFLVURL, WebrtcURL;
  bool EnabledWanPull = false;
  storage::Storage Storage;
};

// How long a stream server that failed without an answer is left out of the rotation.
inline constexpr std::chrono::seconds kRetryAfter{5};

// How long a pooled connection stays after it was last handed out.
inline constexpr std::chrono::seconds kConnTTL{3600};

enum class ConnState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// A client connection to a remote service, as the pool keeps it.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual ConnState GetState() const = 0;
};

// The published list: entries are never changed once published.
using Servers = std::vector<std::shared_ptr<const conf::VAZ>>;

class LoadBalancer {
 public:
  using List = std::vector<std::shared_ptr<conf::VAZ>>;
  // Starts with a copy of vaz. down tells whether an entry stopped answering; by default the
  // shared client's record. The clock gives the pool's expiry times.
  explicit LoadBalancer(const List& vaz, std::function<bool(const conf::VAZ&)> down = nullptr,
                        std::shared_ptr<conc::Clock> clock = conc::SystemClockPtr());

  // Replaces the list with a copy of vaz (missing entries left out); picks that already
  // began finish on the list they took.
  void Publish(const List& vaz);
  // The list as it stands; never null.
  std::shared_ptr<const Servers> Snapshot() const { return load(); }

  // The next entry of the rotation; entries that stopped answering are passed over unless
  // every entry did. "没有可用的流媒体服务" for an empty list.
  std::expected<conf::VAZ, std::string> BestVAZ();
  std::vector<std::shared_ptr<FindVAZOutput>> FindVAZ(bool https);
  // The first entry with the id, "没有可用流媒体" for none.
  std::expected<conf::VAZ, std::string> SMSIDToIP(const std::string& id);

  // The pooled connection of a service; none when there is no such connection or it is
  // failing or shut down. A connection handed out stays another hour.
  std::shared_ptr<ClientConn> Connect(const std::string& id);
  // Adds or replaces the pooled connection of a service.
  void Put(const std::string& id, std::shared_ptr<ClientConn> conn);
  std::size_t PoolLen() const;
  // Unix seconds; none for a service without a pooled connection.
  std::optional<std::int64_t> ExpiredAt(const std::string& id) const;

  std::uint64_t Count() const;

 private:
  struct item {
    std::shared_ptr<ClientConn> conn;
    std::int64_t ExpiredAt = 0;
  };
  void updateExpiretime(const std::string& id);
  std::shared_ptr<const Servers> load() const;

  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<item>> items_;
  std::uint64_t countVAZ_ = 0;
  mutable std::mutex listMu_;  // guards only the swap of servers_
  std::shared_ptr<const Servers> servers_;
  std::function<bool(const conf::VAZ&)> down_;
  std::shared_ptr<conc::Clock> clock_;
};

// A new balancer over a copy of the list; the process variable "grpc_pool_len" reads the pool
// of the balancer made last.
std::shared_ptr<LoadBalancer> NewLoadBalancer(const LoadBalancer::List& vaz);

}  // namespace lookupd

OMB_REFLECT(lookupd::FindVAZOutput, OMB_FIELD(lookupd::FindVAZOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(lookupd::FindVAZOutput, Tags, "Tags", R"(json:"tags")"),
            OMB_FIELD(lookupd::FindVAZOutput, BearNum, "BearNum", R"(json:"bear_num")"),
            OMB_FIELD(lookupd::FindVAZOutput, Extranet, "Extranet", R"(json:"extranet")"),
            OMB_FIELD(lookupd::FindVAZOutput, Intranet, "Intranet", R"(json:"intranet")"),
            OMB_FIELD(lookupd::FindVAZOutput, HTTPPort, "HTTPPort", R"(json:"http_port")"),
            OMB_FIELD(lookupd::FindVAZOutput, HTTPSPort, "HTTPSPort", R"(json:"https_port")"),
            OMB_FIELD(lookupd::FindVAZOutput, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(lookupd::FindVAZOutput, Name, "Name", R"(json:"name")"),
            OMB_FIELD(lookupd::FindVAZOutput, FLVURL, "FLVURL", R"(json:"flv_url")"),
            OMB_FIELD(lookupd::FindVAZOutput, HLSURL, "HLSURL", R"(json:"hls_url")"),
            OMB_FIELD(lookupd::FindVAZOutput, WSFLVURL, "WSFLVURL", R"(json:"ws_flv_url")"),
            OMB_FIELD(lookupd::FindVAZOutput, WebrtcURL, "WebrtcURL", R"(json:"webrtc_url")"),
            OMB_FIELD(lookupd::FindVAZOutput, EnabledWanPull, "EnabledWanPull", R"(json:"enabled_wan_pull")"),
            OMB_FIELD(lookupd::FindVAZOutput, Storage, "Storage", R"(json:"storage")"));
