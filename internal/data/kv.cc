/*
 * Keeps strings, hashes and streams in one in-memory map, with every operation run under a single
 * mutex. Each takes the lock, gives up if the context is done, then finds its key through Live,
 * which drops an expired entry, and checks the kind of value. Set is the exception: it replaces
 * whatever is there, and it alone gives keys an expiry and triggers the periodic sweep. Expiry
 * uses the clock's steady time, stream ids its wall time.
 */
#include "internal/data/kv.h"

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace data {
namespace {

using Hash = std::map<std::string, std::string>;
struct Entry {
  std::string id;
  FieldValues fields;
};
using Stream = std::deque<Entry>;

KvError Nil() { return {KvError::Code::kNil, "kv: nil"}; }
KvError WrongType() {
  return {KvError::Code::kWrongType, "WRONGTYPE Operation against a key holding the wrong kind of value"};
}

class MemoryKv final : public KvClient {
 public:
  explicit MemoryKv(std::shared_ptr<conc::Clock> clock) : clock_(std::move(clock)) {}

  KvResult<std::string> Get(const conc::Context& ctx, const std::string& key) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto* item = Live(key);
    if (!item) return std::unexpected(Nil());
    auto* s = std::get_if<std::string>(&item->value);
    if (!s) return std::unexpected(WrongType());
    return *s;
  }

  KvStatus Set(const conc::Context& ctx, const std::string& key, std::string value,
               std::chrono::nanoseconds expiry) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    Item& item = items_[key];
    item.value = std::move(value);
    item.expires = expiry.count() > 0 ? clock_->Now() + expiry : Time{};
    Sweep();
    return {};
  }

  KvResult<std::string> HGet(const conc::Context& ctx, const std::string& key, const std::string& field) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto h = HashOf(key, false);
    if (!h) return std::unexpected(h.error());
    if (!*h) return std::unexpected(Nil());
    auto it = (*h)->find(field);
    if (it == (*h)->end()) return std::unexpected(Nil());
    return it->second;
  }

  KvResult<Hash> HGetAll(const conc::Context& ctx, const std::string& key) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto h = HashOf(key, false);
    if (!h) return std::unexpected(h.error());
    // A missing key reads as an empty hash here, where HGet reports kNil.
    return *h ? **h : Hash{};
  }

  KvResult<std::int64_t> HSet(const conc::Context& ctx, const std::string& key, const FieldValues& fields) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto h = HashOf(key, true);
    if (!h) return std::unexpected(h.error());
    std::int64_t added = 0;
    // insert_or_assign reports true only for a new field: with a stored, writing a and b returns
    // 1.
    for (const auto& [f, v] : fields) added += (*h)->insert_or_assign(f, v).second ? 1 : 0;
    return added;
  }

  KvResult<std::int64_t> HDel(const conc::Context& ctx, const std::string& key,
                              const std::vector<std::string>& fields) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto h = HashOf(key, false);
    if (!h) return std::unexpected(h.error());
    if (!*h) return 0;
    std::int64_t removed = 0;
    for (const auto& f : fields) removed += static_cast<std::int64_t>((*h)->erase(f));
    // A hash that lost its last field goes with its key, so the key can next hold another kind.
    // The pointer in h is dead after this.
    if ((*h)->empty()) items_.erase(key);
    return removed;
  }

  KvResult<std::int64_t> HIncrBy(const conc::Context& ctx, const std::string& key, const std::string& field,
                                 std::int64_t by) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    auto h = HashOf(key, true);
    if (!h) return std::unexpected(h.error());
    // A new field starts as an empty string, which counts as 0: a first increment by 5 stores "5".
    std::string& v = (**h)[field];
    std::int64_t n = 0;
    if (!v.empty()) {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole text must be a number: "12x" stops at the x and is refused, with the stored
      // value unchanged.
      if (ec != std::errc() || p != v.data() + v.size())
        return std::unexpected(KvError{KvError::Code::kOther, "ERR hash value is not an integer"});
    }
    n += by;
    v = std::to_string(n);
    return n;
  }

  KvResult<std::string> XAdd(const conc::Context& ctx, const std::string& key, std::size_t max_len,
                             const FieldValues& fields) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    Item* item = Live(key);
    if (!item) item = &(items_[key] = Item{Stream{}, {}});
    auto* s = std::get_if<Stream>(&item->value);
    if (!s) return std::unexpected(WrongType());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    // Ids must keep rising even when the wall clock stands still or steps back, so the last
    // millisecond is then reused with the next sequence number. After 1000-0, a call at 1000 gives
    // 1000-1, one at 990 gives 1000-2, and one at 1001 gives 1001-0.
    if (ms <= last_ms_) ms = last_ms_, ++seq_;
    else last_ms_ = ms, seq_ = 0;
    std::string id = std::to_string(ms) + "-" + std::to_string(seq_);
    // The entry goes in before trimming, so with max_len 3 and three entries stored the oldest is
    // dropped. A max_len of 0 keeps them all.
    s->push_back(Entry{id, fields});
    while (max_len > 0 && s->size() > max_len) s->pop_front();
    return id;
  }

  KvResult<std::int64_t> XLen(const conc::Context& ctx, const std::string& key) override {
    std::lock_guard lk(mu_);
    if (auto e = Check(ctx)) return std::unexpected(*e);
    Item* item = Live(key);
    if (!item) return 0;
    auto* s = std::get_if<Stream>(&item->value);
    if (!s) return std::unexpected(WrongType());
    return static_cast<std::int64_t>(s->size());
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Item {
    std::variant<std::string, Hash, Stream> value;
    Time expires{};  // epoch: never
  };

  static std::optional<KvError> Check(const conc::Context& ctx) {
    if (ctx.Done()) return KvError{KvError::Code::kCanceled, ctx.Err().message()};
    return std::nullopt;
  }

  // A key is gone at the very moment of expiry: set at 10 s for 5 s, it is already expired at 15
  // s.
  bool Expired(const Item& i) const { return i.expires != Time{} && clock_->Now() >= i.expires; }

  // Erases an expired entry on the way, so even reads change the map and need the exclusive lock.
  // The pointer holds until that key is erased, since unordered_map does not move its elements
  // when others are added.
  Item* Live(const std::string& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    if (Expired(it->second)) {
      items_.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // The hash at key: nullptr when missing (and not created), an error for another kind.
  KvResult<Hash*> HashOf(const std::string& key, bool create) {
    Item* item = Live(key);
    if (!item) {
      if (!create) return nullptr;
      item = &(items_[key] = Item{Hash{}, {}});
    }
    auto* h = std::get_if<Hash>(&item->value);
    if (!h) return std::unexpected(WrongType());
    return h;
  }

  // Expired keys go now and then, so keys written once do not pile up.
  void Sweep() {
    // Only every 256th Set walks the whole map; keys that expire in between are still hidden by
    // Live.
    if (++writes_ % 256 != 0) return;
    for (auto it = items_.begin(); it != items_.end();) it = Expired(it->second) ? items_.erase(it) : std::next(it);
  }

  std::shared_ptr<conc::Clock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
  std::uint64_t writes_ = 0;
  // With seq_, the last id handed out. All streams of this client share the pair, so ids rise
  // across keys as well.
  std::int64_t last_ms_ = 0;
  std::int64_t seq_ = 0;
};

}  // namespace

std::shared_ptr<KvClient> NewMemoryKv(std::shared_ptr<conc::Clock> clock) {
  return std::make_shared<MemoryKv>(std::move(clock));
}

}  // namespace data
