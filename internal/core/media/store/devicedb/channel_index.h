// What the store keeps in memory beside the tables so that the home-page counts and the
// channel search by name or code cost the same at 1,000 channels as at 100,000: each device's
// row state and channel counts, and the channels' names and codes by their three-byte pieces.
// Plain data, no database: the store sets it from rows it has just read back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/core/media/model/storer.h"

namespace devicedb {

class ChannelIndex {
 public:
  struct Row {
    std::string ID, DeviceID, Name, BID;
    bool Status = false;
  };
  struct Device {
    std::string ID;
    bool Status = false;
  };

  // Everything anew.
  void Reset(const std::vector<Device>& devices, std::vector<Row> channels);
  // The device row as stored; nullopt: there is none.
  void SetDevice(const std::string& id, std::optional<bool> status);
  // One channel row as stored; nullopt: there is none.
  void SetChannel(const std::string& id, std::optional<Row> row);
  // The device's channels are exactly rows: others it held are gone.
  void SetChannelsOf(const std::string& deviceID, std::vector<Row> rows);

  media::StoreCounts Totals() const;
  // The device a channel is kept under.
  std::optional<std::string> DeviceOf(const std::string& id) const;

  // Ids, ascending, of the channels whose name contains name or whose code contains bid (an
  // empty term asks nothing); asciiCase compares A-Z and a-z as equal, as SQLite's LIKE does.
  // nullopt when a term is shorter than three bytes or names more than bound candidates: the
  // caller then asks the database.
  std::optional<std::vector<std::string>> Match(std::string_view name, std::string_view bid, bool asciiCase,
                                                std::size_t bound) const;

 private:
  using Slot = std::uint32_t;
  using Postings = std::unordered_map<std::uint32_t, std::vector<Slot>>;  // ascending slots, some gone
  struct Dev {
    bool exists = false, online = false;
    std::int64_t channels = 0, onlineChannels = 0;
    std::unordered_set<Slot> slots;
  };

  void Add(Row row);
  void Remove(Slot slot);
  // Adds or takes away what the device adds to the totals; an empty record is dropped.
  void Count(const Dev& d, int sign);
  void Settle(const std::string& id);
  void Renumber();
  void Compact();

  mutable std::mutex mu_;
  std::unordered_map<Slot, Row> rows_;
  std::unordered_map<std::string, Slot> byID_;
  std::unordered_map<std::string, Dev> devs_;
  Postings names_, bids_;
  Slot next_ = 0;
  std::size_t dead_ = 0;  // removed rows whose postings are still in the lists
  media::StoreCounts totals_;
};

}  // namespace devicedb
