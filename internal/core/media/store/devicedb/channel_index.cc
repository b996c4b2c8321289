/*
 * Gives channel rows ascending slot numbers and lists, for the three-byte pieces of their names
 * and codes, the slots that hold them. Changes go through Add and Remove, which keep rows, ids,
 * devices and totals in step, while postings of removed rows wait for Compact. Match takes
 * candidates from the shortest list and checks them against the row's real text. The public
 * methods take mu_; the private ones expect it held.
 */
#include "internal/core/media/store/devicedb/channel_index.h"

#include <algorithm>
#include <limits>

namespace devicedb {

namespace {

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Packs three folded bytes into the low 24 bits: "Cam" and "cAM" both give 0x63616d. The caller
// ensures that at + 2 lies inside s.
std::uint32_t Gram(std::string_view s, std::size_t at) {
  return std::uint32_t{Fold(s[at])} << 16 | std::uint32_t{Fold(s[at + 1])} << 8 | Fold(s[at + 2]);
}

// The distinct pieces of text, case folded: the index serves both engines' comparisons.
std::vector<std::uint32_t> Grams(std::string_view s) {
  std::vector<std::uint32_t> out;
  // Adding to i rather than subtracting from size() keeps a text shorter than three bytes from
  // wrapping around; it yields no pieces.
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) out.push_back(Gram(s, i));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Contains(std::string_view text, std::string_view term, bool asciiCase) {
  if (!asciiCase) return text.find(term) != std::string_view::npos;
  return std::search(text.begin(), text.end(), term.begin(), term.end(), [](char a, char b) {
           return Fold(static_cast<unsigned char>(a)) == Fold(static_cast<unsigned char>(b));
         }) != text.end();
}

template <class Slot>
void Post(std::unordered_map<std::uint32_t, std::vector<Slot>>& p, std::string_view text, Slot slot) {
  for (auto g : Grams(text)) {
    auto& list = p[g];
    list.insert(std::upper_bound(list.begin(), list.end(), slot), slot);  // new slots go last
  }
}

}  // namespace

// Used in pairs: -1 before a device record changes, +1 after, so the totals move by the
// difference. Channels count even when their device has no row, but online channels count only
// under an existing, online device.
void ChannelIndex::Count(const Dev& d, int sign) {
  totals_.Devices += sign * (d.exists ? 1 : 0);
  totals_.OnlineDevices += sign * (d.exists && d.online ? 1 : 0);
  totals_.Channels += sign * d.channels;
  totals_.OnlineChannels += sign * (d.exists && d.online ? d.onlineChannels : 0);
}

void ChannelIndex::Settle(const std::string& id) {
  auto it = devs_.find(id);
  if (it != devs_.end() && !it->second.exists && it->second.slots.empty()) devs_.erase(it);
}

// The id must not be indexed already, or byID_ would point to the new slot while the old row
// stayed counted.
void ChannelIndex::Add(Row row) {
  // Comes before a slot is taken or a Dev reference held, since it renumbers the rows and may drop
  // device records.
  if (next_ == std::numeric_limits<Slot>::max()) Renumber();
  const Slot slot = next_++;
  Post(names_, row.Name, slot);
  Post(bids_, row.BID, slot);
  byID_[row.ID] = slot;
  Dev& d = devs_[row.DeviceID];
  Count(d, -1);
  d.slots.insert(slot);
  ++d.channels;
  d.onlineChannels += row.Status ? 1 : 0;
  Count(d, +1);
  rows_.emplace(slot, std::move(row));
}

void ChannelIndex::Remove(Slot slot) {
  auto it = rows_.find(slot);
  if (it == rows_.end()) return;
  const Row& row = it->second;
  // Its postings stay until the next compaction; a search skips slots that are gone.
  ++dead_;
  byID_.erase(row.ID);
  Dev& d = devs_[row.DeviceID];
  Count(d, -1);
  d.slots.erase(slot);
  --d.channels;
  d.onlineChannels -= row.Status ? 1 : 0;
  Count(d, +1);
  // Erasing the row destroys the string that row.DeviceID refers to, and Settle still needs it.
  std::string device = row.DeviceID;
  rows_.erase(it);
  Settle(device);
  // With 10,000 live rows the lists are rebuilt at the 6,025th dead one; the fixed 1024 keeps a
  // small index from rebuilding on nearly every removal.
  if (dead_ > rows_.size() / 2 + 1024) Compact();
}

void ChannelIndex::Compact() {
  std::vector<Slot> slots;
  slots.reserve(rows_.size());
  for (const auto& [slot, row] : rows_) slots.push_back(slot);
  // The map gives slots in no useful order; sorted, they are appended to the lists instead of
  // inserted in the middle. Slots keep their numbers, so byID_ and the devices' sets stay valid.
  std::sort(slots.begin(), slots.end());
  names_.clear();
  bids_.clear();
  for (Slot s : slots) {
    const Row& r = rows_.at(s);
    Post(names_, r.Name, s);
    Post(bids_, r.BID, s);
  }
  dead_ = 0;
}

// Slots are handed out in ascending order so that a posting list stays sorted by appending;
// after four billion of them the live rows are numbered again.
void ChannelIndex::Renumber() {
  std::vector<Row> rows;
  rows.reserve(rows_.size());
  for (auto& [slot, row] : rows_) rows.push_back(std::move(row));
  rows_.clear();
  byID_.clear();
  names_.clear();
  bids_.clear();
  next_ = 0;
  dead_ = 0;
  // Device records stay because exists and online can't be rebuilt from channel rows; only the
  // channel part is zeroed, and Add counts it again.
  for (auto& [id, d] : devs_) {
    Count(d, -1);
    d.slots.clear();
    d.channels = d.onlineChannels = 0;
    Count(d, +1);
  }
  for (auto& r : rows) Add(std::move(r));
  for (auto it = devs_.begin(); it != devs_.end();)
    it = !it->second.exists && it->second.slots.empty() ? devs_.erase(it) : std::next(it);
}

void ChannelIndex::Reset(const std::vector<Device>& devices, std::vector<Row> channels) {
  std::lock_guard l(mu_);
  rows_.clear();
  byID_.clear();
  devs_.clear();
  names_.clear();
  bids_.clear();
  next_ = 0;
  dead_ = 0;
  totals_ = {};
  // Devices go in before channels: the lone +1 is right only while a record holds no channels yet.
  for (const auto& d : devices) {
    Dev& dev = devs_[d.ID];
    dev.exists = true;
    dev.online = d.Status;
    Count(dev, +1);
  }
  for (auto& r : channels) Add(std::move(r));
}

void ChannelIndex::SetDevice(const std::string& id, std::optional<bool> status) {
  std::lock_guard l(mu_);
  Dev& d = devs_[id];
  Count(d, -1);
  d.exists = status.has_value();
  d.online = status.value_or(false);
  Count(d, +1);
  // Drops the record if the device is gone and holds no channels; otherwise it stays to carry
  // their counts.
  Settle(id);
}

void ChannelIndex::SetChannel(const std::string& id, std::optional<Row> row) {
  std::lock_guard l(mu_);
  auto at = byID_.find(id);
  if (at != byID_.end()) {
    Row& old = rows_.at(at->second);
    // When at most the status differs, the slot and postings stay valid and only the counts move:
    // online to offline adds 0 - 1 = -1.
    if (row && old.DeviceID == row->DeviceID && old.Name == row->Name && old.BID == row->BID) {
      Dev& d = devs_[old.DeviceID];
      Count(d, -1);
      d.onlineChannels += (row->Status ? 1 : 0) - (old.Status ? 1 : 0);
      old.Status = row->Status;
      Count(d, +1);
      return;
    }
    // Invalidates both at and old, so neither may be used afterwards.
    Remove(at->second);
  }
  if (row) Add(std::move(*row));
}

void ChannelIndex::SetChannelsOf(const std::string& deviceID, std::vector<Row> rows) {
  std::unordered_set<std::string> kept;
  for (const auto& r : rows) kept.insert(r.ID);
  std::vector<std::string> gone;
  {
    // The ids are copied out because SetChannel takes this non-recursive mutex itself and alters
    // the slot set being walked here.
    std::lock_guard l(mu_);
    auto it = devs_.find(deviceID);
    if (it != devs_.end())
      for (Slot s : it->second.slots)
        if (const auto& id = rows_.at(s).ID; !kept.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) SetChannel(id, std::nullopt);
  for (auto& r : rows) {
    // SetChannel takes the id by reference, so it needs a copy that outlives the move of r.
    std::string id = r.ID;
    SetChannel(id, std::move(r));
  }
}

media::StoreCounts ChannelIndex::Totals() const {
  std::lock_guard l(mu_);
  return totals_;
}

std::optional<std::string> ChannelIndex::DeviceOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return rows_.at(it->second).DeviceID;
}

std::optional<std::vector<std::string>> ChannelIndex::Match(std::string_view name, std::string_view bid,
                                                             bool asciiCase, std::size_t bound) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  // Returns false when the index can't answer for this term, and true once its hits, if any, are
  // in out.
  auto one = [&](std::string_view term, const Postings& p, std::string Row::*field) -> bool {
    if (term.empty()) return true;
    if (term.size() < 3) return false;
    const std::vector<Slot>* fewest = nullptr;
    for (auto g : Grams(term)) {
      auto it = p.find(g);
      if (it == p.end()) return true;  // no row holds this piece
      if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
    }
    // The size includes slots of removed rows, so the bound limits the work, not the hits. fewest
    // is set, as three bytes or more yield at least one piece.
    if (fewest->size() > bound) return false;
    // Sharing one piece proves little: "abcd" may be looked up through "abc", which "abcx" also
    // holds, so the whole term is compared.
    for (Slot s : *fewest)
      if (auto r = rows_.find(s); r != rows_.end() && Contains(r->second.*field, term, asciiCase))
        out.push_back(r->second.ID);
    return true;
  };
  if (!one(name, names_, &Row::Name) || !one(bid, bids_, &Row::BID)) return std::nullopt;
  // The two terms are joined by OR, so a channel matching both is in out twice until duplicates
  // are removed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace devicedb
