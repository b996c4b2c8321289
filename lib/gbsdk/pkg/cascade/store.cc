// The Redis mirroring switch and the relay cache. This system has no Redis client: with
// mirroring off (as the facade sets it) the cache is the memory store alone.
#include <mutex>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/pkg/logger/slog.h"

namespace cascade {

namespace store {
namespace {
std::once_flag decided;
std::atomic<bool> withRedis{false};
}  // namespace

void SetWithRedis(bool on) {
  std::call_once(decided, [on] { withRedis = on; });
}

bool WithRedis() { return withRedis.load(); }
}  // namespace store

namespace pushercache {

namespace {
// The mirroring of one change; no client to write with, so only the failure is logged.
void Mirror(const std::shared_ptr<RedisClient>& redis, const char* what) {
  if (!store::WithRedis()) return;
  slog::Error(what, "err", redis ? "redis client not supported" : "redis client is nil", "hash", kHash);
}
}  // namespace

Cache::Cache(std::shared_ptr<PusherStorer> db, std::shared_ptr<RedisClient> redis)
    : db_(db ? std::move(db) : std::make_shared<PusherDB>()), redis_(std::move(redis)) {}

void Cache::Delete(const std::string& key) {
  db_->Delete(key);
  Mirror(redis_, "Store");
}

std::pair<std::shared_ptr<Pusher>, bool> Cache::Load(const std::string& key) const { return db_->Load(key); }

void Cache::Range(const std::function<bool(const std::string&, const std::shared_ptr<Pusher>&)>& visit) const {
  db_->Range(visit);
}

void Cache::Store(const std::string& key, std::shared_ptr<Pusher> p) {
  db_->Store(key, std::move(p));
  Mirror(redis_, "Store");
}

void Cache::StoreAll(std::shared_ptr<MapType> m) { db_->StoreAll(std::move(m)); }

std::shared_ptr<Cache::MapType> Cache::LoadAll() const {
  auto m = std::make_shared<MapType>();
  Mirror(redis_, "LoadAll");
  return m;
}

}  // namespace pushercache

}  // namespace cascade
