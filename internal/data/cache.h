// The key-value facade: the load of each stream server, the stream server that serves a device
// and the stream of device status changes, with their fixed keys and value forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/kv.h"

namespace data {

struct ServiceLoad {
  std::int64_t Len = 0;  // hash field "len"
  std::int64_t Cap = 0;  // hash field "cap"

  // JSON text with the members "Len" and "Cap".
  std::string MarshalBinary() const;
  KvStatus UnmarshalBinary(std::string_view data);
};

class Cache {
 public:
  // The client is shared; the facade never closes it.
  explicit Cache(std::shared_ptr<KvClient> client) : client_(std::move(client)) {}

  KvStatus SetServiceLoad(const conc::Context& ctx, const std::string& id, const data::ServiceLoad& load);
  KvStatus AddServiceLoad(const conc::Context& ctx, const std::string& id, std::int64_t amount);
  KvStatus SetServiceLoadCap(const conc::Context& ctx, const std::string& id, std::int64_t cap);
  // Missing fields read as 0.
  KvResult<data::ServiceLoad> ServiceLoad(const conc::Context& ctx, const std::string& id);

  KvStatus PushDeviceStatus(const std::string& device_id, bool status, const std::string& model,
                            const std::string& version);
  // The second argument is not used.
  KvStatus SetDeviceWithService(const std::string& device_id, const std::string& unused, const std::string& server_id);
  // A device never written gives an empty text and no error.
  KvResult<std::string> GetDeviceWithService(const std::string& device_id);

  // Pass-through operations; a missing key gives the client's nil error.
  KvResult<std::string> HGet(const std::string& key, const std::string& field);
  KvResult<std::map<std::string, std::string>> HGetAll(const std::string& key);
  KvResult<std::string> Get(const std::string& key);
  KvStatus Set(const std::string& key, std::string value, std::chrono::nanoseconds expiry);
  KvStatus SetEx(const std::string& key, std::string value, std::chrono::nanoseconds expiry);
  KvResult<std::int64_t> HSet(const std::string& key, const FieldValues& fields);
  KvResult<std::int64_t> HSet(const std::string& key, const data::ServiceLoad& record);
  KvResult<std::int64_t> HDel(const std::string& key, const std::vector<std::string>& fields);

  KvClient& client() { return *client_; }

  static std::string ServiceLoadKey(std::string_view id) { return "service:" + std::string(id) + ":load"; }
  static std::string DeviceServiceKey(std::string_view id) { return "devices:" + std::string(id) + ":smsserver"; }
  static constexpr std::string_view kStatusStream = "device:status:change";
  static constexpr std::size_t kStatusStreamLen = 5000;

 private:
  std::shared_ptr<KvClient> client_;
};

}  // namespace data
