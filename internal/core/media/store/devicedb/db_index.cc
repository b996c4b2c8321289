// The counts and the channel search index the store keeps beside the tables.
//
// After each write the store reads back the rows it wrote (a device's row, a device's channels
// or one channel, by key) and sets them in memory; a write that changed no counted or searched
// column reads nothing. The read follows the write's commit and runs under the stripe of the
// device, so the last one applied for a row has seen every write to it: what is kept equals
// the tables once writes settle, in whatever order they commit. A failed read drops the kept
// state, and the next reader counts everything anew.
#include <array>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "internal/core/media/store/devicedb/channel_index.h"
#include "internal/core/media/store/devicedb/db.h"
#include "internal/core/media/store/devicedb/stmt.h"
#include "lib/pkg/orm/schema.h"

namespace devicedb {

namespace {

// Candidates a search may verify in memory; beyond it the database scans, as it always did.
constexpr std::size_t kSearchBound = 2000;

orm::Result<std::vector<ChannelIndex::Row>> ScanRows(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  std::vector<ChannelIndex::Row> out(r->rows.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& row = r->rows[i];
    auto& c = out[i];
    orm::Status st = orm::detail::ScanText(row[0], c.ID);
    if (st) st = orm::detail::ScanText(row[1], c.DeviceID);
    if (st && !row[2].is_null()) st = orm::detail::ScanText(row[2], c.Name);
    if (st && !row[3].is_null()) st = orm::detail::ScanText(row[3], c.BID);
    if (st && !row[4].is_null()) st = orm::detail::ScanBool(row[4], c.Status);
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

struct DB::Kept {
  enum class State { kOff, kLoading, kLive };

  ChannelIndex index;
  std::mutex mu;  // state
  State state = State::kOff;
  std::mutex load;
  std::array<std::mutex, 64> stripes;

  std::mutex& StripeOf(const std::string& deviceID) {
    return stripes[std::hash<std::string>{}(deviceID) % stripes.size()];
  }
  State Get() {
    std::lock_guard l(mu);
    return state;
  }
  void Set(State s) {
    std::lock_guard l(mu);
    state = s;
  }
};

DB::DB(orm::DB db) : orm::Engine(std::move(db)), kept_(std::make_shared<Kept>()) {}

orm::Status DB::Recount() {
  Kept& k = *kept_;
  std::lock_guard load(k.load);
  // Writers wait for their stripe meanwhile and read back after the load, so none is lost.
  std::array<std::unique_lock<std::mutex>, std::tuple_size_v<decltype(k.stripes)>> held;
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = std::unique_lock(k.stripes[i]);
  k.Set(Kept::State::kLoading);
  auto devices = orm::Raw(db_, "SELECT id, status FROM devices");
  std::vector<ChannelIndex::Device> devs;
  orm::Status st = devices ? orm::Status{} : orm::Status{std::unexpected(devices.error())};
  if (st) {
    devs.resize(devices->rows.size());
    for (std::size_t i = 0; i < devs.size() && st; ++i) {
      st = orm::detail::ScanText(devices->rows[i][0], devs[i].ID);
      if (st && !devices->rows[i][1].is_null()) st = orm::detail::ScanBool(devices->rows[i][1], devs[i].Status);
    }
  }
  if (st) {
    auto rows = ScanRows(orm::Raw(db_, "SELECT id, device_id, name, bid, status FROM channels"));
    if (!rows) st = std::unexpected(rows.error());
    else k.index.Reset(devs, std::move(*rows));
  }
  k.Set(st ? Kept::State::kLive : Kept::State::kOff);
  return st;
}

bool DB::IndexLive() {
  Kept& k = *kept_;
  if (k.Get() == Kept::State::kLive) return true;
  // One loader; the others ask the tables meanwhile.
  std::unique_lock busy(k.load, std::try_to_lock);
  if (!busy) return false;
  busy.unlock();
  return k.Get() == Kept::State::kLive || Recount();
}

std::optional<media::StoreCounts> DB::Counts() {
  if (!IndexLive()) return std::nullopt;
  return kept_->index.Totals();
}

std::optional<std::vector<std::string>> DB::SearchIDs(const std::string& name, const std::string& bid) {
  if (!IndexLive()) return std::nullopt;
  return kept_->index.Match(name, bid, db_.dialect() == orm::Dialect::kSQLite, kSearchBound);
}

void DB::IndexMissed() { kept_->Set(Kept::State::kOff); }

void DB::NoteDevice(const std::string& id, bool deviceRow, bool channels) {
  Kept& k = *kept_;
  // Off: the next load reads this write, which has committed.
  if (k.Get() == Kept::State::kOff) return;
  std::lock_guard stripe(k.StripeOf(id));
  if (k.Get() != Kept::State::kLive) return;
  orm::Status st;
  if (deviceRow) {
    auto r = orm::Raw(db_, "SELECT status FROM devices WHERE id = ?", id);
    bool status = false;
    if (!r) st = std::unexpected(r.error());
    else if (!r->rows.empty() && !r->rows[0][0].is_null()) st = orm::detail::ScanBool(r->rows[0][0], status);
    if (st) k.index.SetDevice(id, r->rows.empty() ? std::nullopt : std::optional<bool>(status));
  }
  if (st && channels) {
    auto rows = ScanRows(orm::Raw(db_, "SELECT id, device_id, name, bid, status FROM channels WHERE device_id = ?", id));
    if (!rows) st = std::unexpected(rows.error());
    else k.index.SetChannelsOf(id, std::move(*rows));
  }
  if (!st) k.Set(Kept::State::kOff);
}

void DB::NoteChannel(const std::string& id, const std::string& deviceID) {
  Kept& k = *kept_;
  if (k.Get() == Kept::State::kOff) return;
  // A row that moves to another device is read under both devices' stripes.
  std::string before = k.index.DeviceOf(id).value_or(deviceID);
  std::mutex& a = k.StripeOf(deviceID);
  std::mutex& b = k.StripeOf(before);
  std::unique_lock<std::mutex> first, second;
  if (&a == &b) {
    first = std::unique_lock(a);
  } else {
    std::lock(a, b);
    first = std::unique_lock(a, std::adopt_lock);
    second = std::unique_lock(b, std::adopt_lock);
  }
  if (k.Get() != Kept::State::kLive) return;
  auto rows = ScanRows(orm::Raw(db_, "SELECT id, device_id, name, bid, status FROM channels WHERE id = ?", id));
  if (!rows) return k.Set(Kept::State::kOff);
  k.index.SetChannel(id, rows->empty() ? std::nullopt : std::optional(std::move(rows->front())));
}

}  // namespace devicedb
