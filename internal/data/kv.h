// The key-value client that the cache facade uses. Nothing in this build configures a remote
// store, so the process uses MemoryKv: the same operations kept in process memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/pkg/conc/context.h"

namespace data {

struct KvError {
  enum class Code { kNil, kWrongType, kCanceled, kOther };
  Code code = Code::kOther;
  std::string message;
  bool nil() const { return code == Code::kNil; }
};
template <class T>
using KvResult = std::expected<T, KvError>;
using KvStatus = std::expected<void, KvError>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

class KvClient {
 public:
  virtual ~KvClient() = default;
  // A missing key or field gives KvError::Code::kNil.
  virtual KvResult<std::string> Get(const conc::Context& ctx, const std::string& key) = 0;
  // expiry 0: none.
  virtual KvStatus Set(const conc::Context& ctx, const std::string& key, std::string value,
                       std::chrono::nanoseconds expiry) = 0;
  virtual KvResult<std::string> HGet(const conc::Context& ctx, const std::string& key, const std::string& field) = 0;
  virtual KvResult<std::map<std::string, std::string>> HGetAll(const conc::Context& ctx, const std::string& key) = 0;
  // Returns the number of fields that were new.
  virtual KvResult<std::int64_t> HSet(const conc::Context& ctx, const std::string& key, const FieldValues& fields) = 0;
  virtual KvResult<std::int64_t> HDel(const conc::Context& ctx, const std::string& key,
                                      const std::vector<std::string>& fields) = 0;
  virtual KvResult<std::int64_t> HIncrBy(const conc::Context& ctx, const std::string& key, const std::string& field,
                                         std::int64_t by) = 0;
  // Appends a stream entry with an automatic id, trimming to about max_len entries.
  virtual KvResult<std::string> XAdd(const conc::Context& ctx, const std::string& key, std::size_t max_len,
                                     const FieldValues& fields) = 0;
  virtual KvResult<std::int64_t> XLen(const conc::Context& ctx, const std::string& key) = 0;
};

// In-process client; safe for many threads. Expiry reads the given clock.
std::shared_ptr<KvClient> NewMemoryKv(std::shared_ptr<conc::Clock> clock = conc::SystemClockPtr());

}  // namespace data
