/*
 * Keeps device records in memory and converts them to and from the bytes of a snapshot. On the way
 * out, SnapshotEntries dumps each IPC as JSON text and EncodeSnapshot packs the id and text pairs
 * into one MessagePack map; WriteFileAtomic can put such bytes in place of an old file. On the way
 * in, the DeviceDB constructor goes back through DecodeSnapshot and UnmarshalBinary. Writer and
 * reader agree only through key strings repeated on both sides, so they must be changed together.
 * The DeviceDB mutex covers the map, not the IPC objects it hands out by shared pointer.
 */
#include "lib/gbsdk/pkg/gosip/ipc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/pkg/logger/slog.h"

namespace gosip {

using json = nlohmann::ordered_json;

namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kEpochDays = 719162;

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped in eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp with March as 0: April gives 155 / 5
  // = 31. Adding -3 to an unsigned m wraps round to the right small value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 becomes 719468, which gives
// era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January; the last line then lifts the
// year from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; without these terms the last days of a leap
  // year would fall into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The "device" object of a stored record. The members addr, source and conn are not written, so a
// loaded device has none of them from the file. Keys are spelled exactly as UnmarshalBinary reads
// them.
json Strings(const Device& d) {
  json j;
  j["name"] = d.Name;
  j["deviceid"] = d.DeviceID;
  j["region"] = d.Region;
  j["host"] = d.Host;
  j["port"] = d.Port;
  j["transport"] = d.ProtocolType;
  j["uri"] = d.URIStr;
  j["source"] = d.Source;
  j["catalog_status"] = d.CatalogStatus;
  j["alarm_status"] = d.AlarmStatus;
  j["alarm_times"] = d.AlarmTimes;
  j["home_postion_status"] = d.HomePositionStatus;
  j["PositinoSubscribeExpireTime"] = TimeText(d.PositinoSubscribeExpireTime);
  j["notifyAddr"] = d.NotfyAddr;
  j["uploadAddr"] = d.UploadAddr;
  j["iip"] = d.IIP;
  j["eip"] = d.EIP;
  j["Longitude"] = d.Longitude;
  j["Latitude"] = d.Latitude;
  j["GPSLastUpdatedAt"] = TimeText(d.GPSLastUpdatedAt);
  j["ConnNetwork"] = d.ConnNetwork;
  j["SipVersion"] = d.SipVersion;
  j["UserAgent"] = d.UserAgent;
  return j;
}

// A missing key or a value of another type reads as empty, so one odd field does not reject the
// record. Int and Bool follow the same rule with 0 and false.
std::string Str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const json& j, const char* k) {
  // Any JSON number is accepted; a fraction is cut, so 2.9 reads as 2.
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
bool Bool(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// A missing time arrives as empty text, which ParseTimeText turns into the zero time.
Time TimeOf(const json& j, const char* k) { return ParseTimeText(Str(j, k)); }

// ChannelFrom is the reading side: a field added here is lost on load unless it is added there
// under the same key.
json ChannelJSON(const Channel& c) {
  return json{{"channelid", c.ChannelID}, {"deviceid", c.DeviceID},   {"memo", c.MeMo},
              {"name", c.Name},           {"manufacturer", c.Manufacturer}, {"model", c.Model},
              {"owner", c.Owner},         {"civilcode", c.CivilCode}, {"address", c.Address},
              {"parental", c.Parental},   {"parent_id", c.ParentID},  {"safetyway", c.SafetyWay},
              {"registerway", c.RegisterWay}, {"secrecy", c.Secrecy}, {"status", c.Status},
              {"active", c.Active},       {"uri", c.URIStr},          {"vf", c.VF},
              {"height", c.Height},       {"width", c.Width},         {"fps", c.FPS},
              {"streamtype", c.StreamType}, {"url", c.URL},           {"ptz_type", c.PTZType}};
}

Channel ChannelFrom(const json& j) {
  Channel c;
  c.ChannelID = Str(j, "channelid");
  c.DeviceID = Str(j, "deviceid");
  c.MeMo = Str(j, "memo");
  c.Name = Str(j, "name");
  c.Manufacturer = Str(j, "manufacturer");
  c.Model = Str(j, "model");
  c.Owner = Str(j, "owner");
  c.CivilCode = Str(j, "civilcode");
  c.Address = Str(j, "address");
  c.Parental = Int(j, "parental");
  c.ParentID = Str(j, "parent_id");
  c.SafetyWay = Int(j, "safetyway");
  c.RegisterWay = Int(j, "registerway");
  c.Secrecy = Int(j, "secrecy");
  c.Status = Str(j, "status");
  c.Active = Int(j, "active");
  c.URIStr = Str(j, "uri");
  c.VF = Str(j, "vf");
  c.Height = Int(j, "height");
  c.Width = Int(j, "width");
  c.FPS = Int(j, "fps");
  c.StreamType = Str(j, "streamtype");
  c.URL = Str(j, "url");
  c.PTZType = Int(j, "ptz_type");
  return c;
}

}  // namespace

// UTC text with up to nine fraction digits, and none for a whole second. ParseTimeText reads it
// back.
std::string TimeText(Time t) {
  using namespace std::chrono;
  // Time{} stands for "not set" and gets its own text, which ParseTimeText maps back. The exact
  // epoch is the same value, so it is also written this way.
  if (t == Time{}) return "0001-01-01T00:00:00Z";  // the zero time
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 are moved to a non-negative fraction here
  // and a non-negative time of day below. Half a second before the epoch gives secs -1 and frac
  // 500000000, then day -1 and rem 86399: 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // 120000000 prints as ".120000000" and is trimmed to ".12". Since frac is not zero, the trimming
  // stops at a digit before it reaches the point.
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

Time ParseTimeText(const std::string& s) {
  long long y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, se = 0;
  int used = 0;
  // All six numbers are required, otherwise the result is the zero time. %n does not add to the
  // count; it records where the fraction may start.
  if (std::sscanf(s.c_str(), "%lld-%u-%uT%u:%u:%u%n", &y, &mo, &d, &h, &mi, &se, &used) < 6) return Time{};
  if (y == 1 && mo == 1 && d == 1 && !h && !mi && !se) return Time{};
  int64_t ns = 0;
  size_t p = static_cast<size_t>(used);
  if (p < s.size() && s[p] == '.') {
    int digits = 0;
    // Digits after the ninth are skipped but still consumed, so p ends up behind the whole
    // fraction.
    for (++p; p < s.size() && isdigit(static_cast<unsigned char>(s[p])); ++p)
      if (digits++ < 9) ns = ns * 10 + (s[p] - '0');
    // Scales short fractions to nanoseconds: ".12" gives 12 after two digits, then seven more
    // steps make it 120000000.
    for (; digits < 9; ++digits) ns *= 10;
  }
  int64_t offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    unsigned oh = 0, om = 0;
    if (std::sscanf(s.c_str() + p + 1, "%u:%u", &oh, &om) == 2) offset = (s[p] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  }
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

// Fourteen digits in local time, such as 20240305090702, whereas TimeText writes UTC. The
// registration history uses it.
std::string Stamp14(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Takes over where and how the device is connected, and leaves name, id, subscription state,
// position and UserAgent as they were.
void Device::CopyWithConnInfo(const Device& d) {
  Region = d.Region;
  Host = d.Host;
  Port = d.Port;
  ProtocolType = d.ProtocolType;
  URIStr = d.URIStr;
  Source = d.Source;
  IIP = d.IIP;
  EIP = d.EIP;
  addr = d.addr;
  source = d.source;
  conn = d.conn;
  ConnNetwork = d.ConnNetwork;
  SipVersion = d.SipVersion;
}

// Sets nothing but the id and the registration time. The record is not in a DeviceDB until Store
// is called.
std::shared_ptr<IPC> IPC::NewIPC(const std::string& id, Time now) {
  auto p = std::make_shared<IPC>();
  p->device.DeviceID = id;
  p->RegisterAt = now;
  return p;
}

// Counts failures since the last success and keeps the latest text as the status; RegisterSuccess
// resets both. Each call also adds a history entry.
void IPC::RegisterErr(Time t, const std::string& text) {
  ++RegisterErrCount;
  RegisterStatus = text;
  RegisterHistory.Push({Stamp14(t), text});
}

void IPC::RegisterSuccess(Time t, const std::string& text) {
  RegisterErrCount = 0;
  RegisterStatus.clear();
  RegisterHistory.Push({Stamp14(t), text});
}

void IPC::DelChannel(const std::string& id) {
  std::erase_if(Channels, [&](const auto& c) { return c->ChannelID == id; });
}

// Swaps the pointer in place, so the channel keeps its position and holders of the old pointer
// still see the old object. An unknown id is appended.
void IPC::ReplaceChannel(std::shared_ptr<Channel> c) {
  for (auto& have : Channels)
    if (have->ChannelID == c->ChannelID) {
      have = std::move(c);
      return;
    }
  Channels.push_back(std::move(c));
}

// Returns a copy: changing it does not alter the stored channel.
std::optional<Channel> IPC::GetChannel(const std::string& id) const {
  for (auto& c : Channels)
    if (c->ChannelID == id) return *c;
  return std::nullopt;
}

// The text form that goes into the snapshot. RegisterErrCount and RegisterHistory are left out, so
// they do not survive a reload.
json IPC::MarshalJSON() const {
  json j;
  j["device"] = Strings(device);
  j["info"] = Info;
  j["status"] = Status;
  json chans = json::array();
  for (auto& c : Channels) chans.push_back(ChannelJSON(*c));
  j["channels"] = std::move(chans);
  j["channel_updated_at"] = TimeText(ChannelUpdatedAt);
  j["channel_count"] = ChannelCount;
  j["register_at"] = TimeText(RegisterAt);
  j["heartbeat_at"] = TimeText(HeartbeatAt);
  j["register_online"] = RegisterOnline;
  j["redict_id"] = RedictID;
  j["redict_addr"] = RedictAddr;
  j["config"] = Config;
  j["register_status"] = RegisterStatus;
  json presets = json::array();
  for (auto& p : Presets) presets.push_back(json{{"PresetID", p.PresetID}, {"PresetName", p.PresetName}});
  j["preset"] = std::move(presets);
  return j;
}

std::expected<std::shared_ptr<IPC>, std::string> IPC::UnmarshalBinary(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("device record is not a JSON object"));
  auto p = std::make_shared<IPC>();
  const json dv = j.value("device", json::object());
  auto& d = p->device;
  d.Name = Str(dv, "name");
  d.DeviceID = Str(dv, "deviceid");
  d.Region = Str(dv, "region");
  d.Host = Str(dv, "host");
  d.Port = Str(dv, "port");
  d.ProtocolType = Str(dv, "transport");
  d.URIStr = Str(dv, "uri");
  d.Source = Str(dv, "source");
  d.CatalogStatus = Bool(dv, "catalog_status");
  d.AlarmStatus = Bool(dv, "alarm_status");
  d.AlarmTimes = Int(dv, "alarm_times");
  d.HomePositionStatus = Bool(dv, "home_postion_status");
  d.PositinoSubscribeExpireTime = TimeOf(dv, "PositinoSubscribeExpireTime");
  d.NotfyAddr = Str(dv, "notifyAddr");
  d.UploadAddr = Str(dv, "uploadAddr");
  d.IIP = Str(dv, "iip");
  d.EIP = Str(dv, "eip");
  d.Longitude = Str(dv, "Longitude");
  d.Latitude = Str(dv, "Latitude");
  d.GPSLastUpdatedAt = TimeOf(dv, "GPSLastUpdatedAt");
  d.ConnNetwork = Str(dv, "ConnNetwork");
  d.SipVersion = Str(dv, "SipVersion");
  d.UserAgent = Str(dv, "UserAgent");
  // A value that is not an object is ignored and the member keeps its default; config below is
  // treated the same way.
  if (auto it = j.find("info"); it != j.end() && it->is_object()) p->Info = *it;
  if (auto it = j.find("status"); it != j.end() && it->is_object()) p->Status = *it;
  if (auto it = j.find("channels"); it != j.end() && it->is_array())
    for (auto& c : *it)
      if (c.is_object()) p->Channels.push_back(std::make_shared<Channel>(ChannelFrom(c)));
  p->ChannelUpdatedAt = TimeOf(j, "channel_updated_at");
  p->ChannelCount = Int(j, "channel_count");
  p->RegisterAt = TimeOf(j, "register_at");
  p->HeartbeatAt = TimeOf(j, "heartbeat_at");
  p->RegisterOnline = Bool(j, "register_online");
  p->RedictID = Str(j, "redict_id");
  p->RedictAddr = Str(j, "redict_addr");
  if (auto it = j.find("config"); it != j.end() && it->is_object()) p->Config = *it;
  p->RegisterStatus = Str(j, "register_status");
  if (auto it = j.find("preset"); it != j.end() && it->is_array())
    for (auto& e : *it)
      if (e.is_object()) p->Presets.push_back({Int(e, "PresetID"), Str(e, "PresetName")});
  return p;
}

// Compares DeviceID alone. The sort is stable, so channels with equal DeviceID keep their order.
// The pointers must not be null.
void SortByChannel(std::vector<std::shared_ptr<Channel>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->DeviceID < b->DeviceID; });
}

void SortRecords(std::vector<Record>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
}

namespace {

// MessagePack heads, each in its smallest form; the values follow big-endian.
void PutBE(std::string& out, uint64_t v, int bytes) {
  // Highest byte first: 300 in two bytes is 0x01 0x2c.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Up to 15 entries the count sits in the head byte itself, so 3 entries give 0x83.
void MapHead(std::string& out, size_t n) {
  if (n <= 15) out.push_back(static_cast<char>(0x80 | n));
  else if (n <= 0xffff) out.push_back('\xde'), PutBE(out, n, 2);
  else out.push_back('\xdf'), PutBE(out, n, 4);
}
// A 40-byte key is past the 31-byte short form and gets 0xd9 0x28.
void StrHead(std::string& out, size_t n) {
  if (n <= 31) out.push_back(static_cast<char>(0xa0 | n));
  else if (n <= 0xff) out.push_back('\xd9'), PutBE(out, n, 1);
  else if (n <= 0xffff) out.push_back('\xda'), PutBE(out, n, 2);
  else out.push_back('\xdb'), PutBE(out, n, 4);
}
// Binary has no one-byte form, so even an empty value takes two bytes. DecodeSnapshot insists on
// this type for values.
void BinHead(std::string& out, size_t n) {
  if (n <= 0xff) out.push_back('\xc4'), PutBE(out, n, 1);
  else if (n <= 0xffff) out.push_back('\xc5'), PutBE(out, n, 2);
  else out.push_back('\xc6'), PutBE(out, n, 4);
}

}  // namespace

// Writes the entries in the order given and does not look for repeated keys; SnapshotEntries has
// removed them beforehand.
std::expected<std::string, std::string> EncodeSnapshot(const std::vector<std::pair<std::string, std::string>>& entries) {
  // An upper bound for the reserve: 5 bytes for the largest map head, and 10 per entry for a
  // 5-byte head on both key and value.
  size_t total = 5;
  for (auto& [k, v] : entries) {
    // Lengths must fit the 32-bit heads; a larger one would be cut to its low four bytes and make
    // the rest unreadable.
    if (k.size() > 0xffffffffu || v.size() > 0xffffffffu) return std::unexpected(std::string("snapshot entry too large"));
    total += k.size() + v.size() + 10;
  }
  std::string out;
  out.reserve(total);
  MapHead(out, entries.size());
  for (auto& [k, v] : entries) {
    StrHead(out, k.size());
    out += k;
    BinHead(out, v.size());
    out += v;
  }
  return out;
}

std::expected<std::string, std::string> EncodeSnapshot(const std::map<std::string, std::string>& entries) {
  return EncodeSnapshot(std::vector<std::pair<std::string, std::string>>(entries.begin(), entries.end()));
}

// All or nothing: malformed MessagePack, a top level that is not a map, or a single value that is
// not binary fails the whole snapshot. The parser's exceptions end here and become error text.
std::expected<std::map<std::string, std::string>, std::string> DecodeSnapshot(std::string_view data) {
  nlohmann::json m;
  try {
    m = nlohmann::json::from_msgpack(data.begin(), data.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!m.is_object()) return std::unexpected(std::string("snapshot is not a map"));
  std::map<std::string, std::string> out;
  for (auto& [k, v] : m.items()) {
    if (!v.is_binary()) return std::unexpected("snapshot value of " + k + " is not binary");
    auto& b = v.get_binary();
    out[k] = std::string(b.begin(), b.end());
  }
  return out;
}

std::expected<void, std::string> WriteFileAtomic(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("mkdir " + path.parent_path().string() + ": " + ec.message());
  // Sits beside the target, so the rename stays within one directory. The name is fixed, so two
  // writers must not work on the same path at once.
  auto tmp = path.string() + ".back";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off until everything is handed
  // over.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected("write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // the data reaches the disk before the name points at it, so a crash keeps one whole file
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected("sync " + tmp + ": " + std::strerror(errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected("rename " + tmp + ": " + std::strerror(errno));
  return {};
}

// An unreadable file or a broken snapshot is logged and leaves the database empty; a single bad
// record is logged and skipped while the others load.
DeviceDB::DeviceDB(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  std::expected<std::map<std::string, std::string>, std::string> entries = std::unexpected(std::string("no file"));
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    entries = DecodeSnapshot(s.str());
  } else {
    entries = std::unexpected("open " + file_.string() + ": " + std::strerror(errno));
  }
  if (!entries) {
    slog::Warn("loading devices.dat", slog::Err(entries.error()));
  } else {
    for (auto& [id, text] : *entries) {
      auto r = IPC::UnmarshalBinary(text);
      if (!r) {
        slog::Warn("loading devices.dat", slog::Err(r.error()), "deviceID", id);
        continue;
      }
      data_[id] = *r;
    }
  }
  slog::Info("load devices.dat", "len", static_cast<int64_t>(data_.size()));
}

// Gives null for an unknown id. The result is the shared object itself, not a copy, and the mutex
// is no longer held when the caller uses it.
std::shared_ptr<IPC> DeviceDB::Load(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second;
}

void DeviceDB::Store(const std::string& id, std::shared_ptr<IPC> d) {
  {
    std::lock_guard l(mu_);
    data_[id] = std::move(d);
  }
  // Set after the map has changed, while SnapshotEntries clears it before reading the map. A store
  // that runs alongside a snapshot is therefore either included in it or leaves the flag set for
  // the next one.
  dirty_ = true;
}

void DeviceDB::DeleteByID(const std::string& id) {
  {
    std::lock_guard l(mu_);
    data_.erase(id);
  }
  dirty_ = true;
}

size_t DeviceDB::Len() const {
  std::lock_guard l(mu_);
  return data_.size();
}

// Copies the pointers under the lock, so callers can go through the devices without blocking Load
// and Store.
std::vector<std::shared_ptr<IPC>> DeviceDB::All() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<IPC>> out;
  out.reserve(data_.size());
  for (auto& [k, v] : data_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, std::string>> DeviceDB::SnapshotEntries() {
  dirty_ = false;
  std::vector<std::pair<std::string, std::string>> entries;
  auto all = All();
  entries.reserve(all.size());
  // The key is the record's own DeviceID, not the key it has in the map, which is how two entries
  // can end up with the same id.
  for (auto& d : all) entries.emplace_back(d->device.DeviceID, d->MarshalJSON().dump());
  // std::unique drops only neighbouring repeats, so the sort has to come first. It also makes the
  // order of entries independent of the map's.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // one entry per id, as a map would keep it
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  return entries;
}

// Clears dirty_ as a side effect, before the bytes have been saved anywhere.
std::expected<std::string, std::string> DeviceDB::Snapshot() { return EncodeSnapshot(SnapshotEntries()); }

}  // namespace gosip
