// The device registry: what each registered device said about itself, its channels and
// answers, kept in memory and in the `.devices.dat` snapshot (MessagePack map of device id to
// the record's JSON). Records are changed only on the device server's strand; the store's map
// itself is locked so that the snapshot writer and readers elsewhere see whole entries.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/gbsdk/pkg/gosip/s/models.h"

namespace gosip {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with nanoseconds, trailing zeros of the fraction left out, in UTC; the zero time
// is midnight of 1 January of year 1.
std::string TimeText(Time t);
Time ParseTimeText(const std::string& s);
// 14 digits YYYYMMDDhhmmss, local time.
std::string Stamp14(Time t);

// A fixed-size circular history.
template <class T, size_t N>
struct Circular {
  std::array<T, N> items{};
  size_t next = 0;
  void Push(T v) {
    items[next] = std::move(v);
    next = (next + 1) % N;
  }
};

struct RegisterResult {
  std::string Time, Result;
};

struct Device {
  std::string Name, DeviceID, Region, Host, Port, ProtocolType, URIStr, Source;
  bool CatalogStatus = false;
  Time CatalogSubscribeExpireTime{};
  bool AlarmStatus = false;
  Time AlarmSubscribeTime{};
  int64_t AlarmTimes = 0;
  bool HomePositionStatus = false;
  Time PositinoSubscribeExpireTime{};
  std::string NotfyAddr, UploadAddr, Expire, IIP, EIP, Longitude, Latitude;
  Time GPSLastUpdatedAt{};
  std::shared_ptr<sip::Address> addr;
  sip::NetAddr source;
  std::shared_ptr<sip::Connection> conn;
  std::string ConnNetwork, SipVersion, UserAgent;

  void CopyWithConnInfo(const Device& d);
};

struct Channel {
  std::string ChannelID, DeviceID, MeMo, Name, Manufacturer, Model, Owner, CivilCode, Address;
  int64_t Parental = 0;
  std::string ParentID;
  int64_t SafetyWay = 0, RegisterWay = 0, Secrecy = 0;
  std::string Status;
  int64_t Active = 0;
  std::string URIStr, VF;
  int64_t Height = 0, Width = 0, FPS = 0;
  std::string StreamType, URL;
  int64_t PTZType = 0;
  bool IsOnline() const { return Status == "ON" || Status == "ONLINE"; }
};

struct Record {
  std::string DeviceID, Name, FilePath, Address, StartTime, EndTime;
  int64_t Secrecy = 0;
  std::string Type;
  uint64_t FileSize = 0;
};

struct Preset {
  int64_t PresetID = 0;
  std::string PresetName;
};

struct HomePosition {
  int32_t Enable = 0, ResetTime = 0, PresetIndex = 0;
};

// One registered device. Changed only on the device server's strand.
struct IPC {
  Device device;
  nlohmann::ordered_json Info = nlohmann::ordered_json::object();    // last DeviceInfo answer
  nlohmann::ordered_json Status = nlohmann::ordered_json::object();  // last DeviceStatus answer
  std::vector<std::shared_ptr<Channel>> Channels;
  Time ChannelUpdatedAt{};
  int64_t ChannelCount = 0;
  Time RegisterAt{}, HeartbeatAt{};
  bool RegisterOnline = false;
  // Online, but what the application holds of it may be short (kept online from the snapshot
  // at a restart, or one of its events was lost): when it is next heard from, its state is
  // reported again and its details and catalog are asked anew. Not saved.
  bool Unconfirmed = false;
  std::vector<Record> Records;
  std::optional<HomePosition> Home;
  std::string RedictID, RedictAddr;
  nlohmann::ordered_json Config = nlohmann::ordered_json::object();  // ConfigDownload sections
  std::string RegisterStatus;
  Circular<RegisterResult, 6> RegisterHistory;
  Circular<std::string, 5> HeartbeatHistory;
  uint64_t RegisterErrCount = 0;
  std::string LastRegisterSIP, LastDeviceInfoSIP;
  std::vector<Preset> Presets;

  static std::shared_ptr<IPC> NewIPC(const std::string& id, Time now);
  bool IsOnline() const { return device.addr && RegisterOnline; }
  void RegisterErr(Time t, const std::string& text);
  void RegisterSuccess(Time t, const std::string& text);

  // Channel operations.
  void StoreChannel(std::vector<std::shared_ptr<Channel>> list) { Channels = std::move(list); }
  void DelChannel(const std::string& id);
  void ReplaceChannel(std::shared_ptr<Channel> c);
  std::optional<Channel> GetChannel(const std::string& id) const;

  nlohmann::ordered_json MarshalJSON() const;
  static std::expected<std::shared_ptr<IPC>, std::string> UnmarshalBinary(std::string_view json);
};

void SortByChannel(std::vector<std::shared_ptr<Channel>>& list);
void SortRecords(std::vector<Record>& list);

// The snapshot file: one MessagePack map of id to the record's JSON as binary.
std::expected<std::string, std::string> EncodeSnapshot(const std::map<std::string, std::string>& entries);
// The same from entries sorted by id, each id once.
std::expected<std::string, std::string> EncodeSnapshot(const std::vector<std::pair<std::string, std::string>>& entries);
std::expected<std::map<std::string, std::string>, std::string> DecodeSnapshot(std::string_view data);
// Writes to path + ".back" (mode 0600) and renames it over path; the folder is made first.
std::expected<void, std::string> WriteFileAtomic(const std::filesystem::path& path, const std::string& bytes);

// The device store.
class DeviceDB {
 public:
  // Loads the snapshot; a missing or damaged file starts empty (logged).
  explicit DeviceDB(std::filesystem::path file);
  const std::filesystem::path& File() const { return file_; }

  std::shared_ptr<IPC> Load(const std::string& id) const;
  void Store(const std::string& id, std::shared_ptr<IPC> d);
  void DeleteByID(const std::string& id);
  size_t Len() const;
  // A copy of the entries (the records are shared).
  std::vector<std::shared_ptr<IPC>> All() const;
  // Marks the store as changed; the writer picks it up at its next period.
  void Touch() { dirty_ = true; }
  bool Dirty() const { return dirty_; }
  // The snapshot bytes of the current state (call on the strand) and clears the mark.
  std::expected<std::string, std::string> Snapshot();
  // Each record's text, sorted by id (call on the strand), and clears the mark; the encoding and
  // the write can then run elsewhere.
  std::vector<std::pair<std::string, std::string>> SnapshotEntries();

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<IPC>> data_;
  std::atomic<bool> dirty_{false};
};

}  // namespace gosip
