/*
 * Turns Stream records into JSON text and back, builds the keys and SSRC names of media sessions,
 * and keeps the records in a mutex-guarded map. The StreamDB constructor decodes the snapshot file
 * and marks its records as restored; Snapshot makes the reverse trip but returns the text and
 * leaves the file alone. A second map, from channel id or stream name to keys, changes together
 * with the records under the same mutex. The dirty flag tells whether the store has changed since
 * the last Snapshot.
 */
#include "lib/gbsdk/pkg/gosip/stream.h"

#include <fstream>
#include <sstream>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"

namespace gosip {

namespace {

using ojson = nlohmann::ordered_json;

// Base64 keeps bytes that are not UTF-8 out of the JSON, where dump() would throw on them. Empty
// input becomes null, which BytesFrom reads back as empty.
ojson Bytes(const std::string& b) {
  if (b.empty()) return nullptr;
  return jsonx::Base64Encode(b, false, true);
}
std::string BytesFrom(const ojson& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return {};
  return jsonx::Base64Decode(it->get<std::string>(), false).value_or("");
}
// A missing key and a value of another type both read as empty, so one odd text field doesn't cost
// the whole record.
std::string Str(const ojson& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const ojson& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
Time TimeOf(const ojson& j, const char* k) { return ParseTimeText(Str(j, k)); }

}  // namespace

std::string Stream::MarshalBinary() const {
  ojson j;
  j["key"] = Key;
  j["t"] = T;
  j["device_id"] = DeviceID;
  j["channel_id"] = ChannelID;
  j["vaz_stream_name"] = VAZStreamName;
  j["status"] = Status;
  j["keep_alive_url"] = KeepAliveURL;
  j["rtpip"] = RTPIP;
  j["rtp_port"] = RTPPort;
  if (Resp) {
    ojson r;
    r["call_id"] = Resp->CallID;
    r["from_display"] = Resp->FromDisPlay;
    r["from_tag"] = Resp->FromTag;
    r["to_display"] = Resp->ToDisPlay;
    r["to_tag"] = Resp->ToTag;
    r["sip_version"] = Resp->SipVersion;
    r["message_id"] = Resp->MessageID;
    r["StatusCode"] = Resp->StatusCode;
    r["reason"] = Resp->Reason;
    r["Body"] = Bytes(Resp->Body);
    j["store_resp"] = std::move(r);
  } else {
    // The explicit null is not an object, so UnmarshalBinary leaves Resp unset instead of making
    // an empty answer.
    j["store_resp"] = nullptr;
  }
  j["cseq"] = Cseq;
  j["sdp"] = Bytes(SDP);
  j["created_at"] = TimeText(CreatedAt);
  j["media_transport"] = MediaTransport;
  j["last_keepalive_at"] = TimeText(LastKeepaliveAt);
  j["active_time"] = TimeText(ActiveTime);
  j["idle_start_at"] = TimeText(IdleStartAt);
  return j.dump();
}

std::expected<std::shared_ptr<Stream>, std::string> Stream::UnmarshalBinary(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the next line turns into an
  // error.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("stream record is not a JSON object"));
  auto s = std::make_shared<Stream>();
  s->Key = Str(j, "key");
  s->T = Int(j, "t");
  s->DeviceID = Str(j, "device_id");
  s->ChannelID = Str(j, "channel_id");
  s->VAZStreamName = Str(j, "vaz_stream_name");
  s->Status = j.value("status", false);
  s->KeepAliveURL = Str(j, "keep_alive_url");
  s->RTPIP = Str(j, "rtpip");
  s->RTPPort = Int(j, "rtp_port");
  if (auto it = j.find("store_resp"); it != j.end() && it->is_object()) {
    auto r = std::make_shared<StoreResp>();
    r->CallID = Str(*it, "call_id");
    r->FromDisPlay = Str(*it, "from_display");
    r->FromTag = Str(*it, "from_tag");
    r->ToDisPlay = Str(*it, "to_display");
    r->ToTag = Str(*it, "to_tag");
    r->SipVersion = Str(*it, "sip_version");
    r->MessageID = Str(*it, "message_id");
    r->StatusCode = Int(*it, "StatusCode");
    r->Reason = Str(*it, "reason");
    r->Body = BytesFrom(*it, "Body");
    s->Resp = std::move(r);
  }
  s->Cseq = Int(j, "cseq");
  s->SDP = BytesFrom(j, "sdp");
  s->CreatedAt = TimeOf(j, "created_at");
  s->MediaTransport = Str(j, "media_transport");
  s->LastKeepaliveAt = TimeOf(j, "last_keepalive_at");
  s->ActiveTime = TimeOf(j, "active_time");
  s->IdleStartAt = TimeOf(j, "idle_start_at");
  return s;
}

std::string LiveKey(const std::string& channel, const std::string& device) {
  return "playing:" + channel + ":device:" + device + ":stream";
}
std::string PlaybackKey(const std::string& nameOrChannel, const std::string& device) {
  return "playback:" + nameOrChannel + ":device:" + device + ":stream";
}
// The device comes first here but second in LiveKey and PlaybackKey; all are strings, so swapped
// arguments compile and give a different key.
std::string GetPlayingStreamKey(const std::string& device, const std::string& second, int64_t kind) {
  return kind != 0 ? PlaybackKey(second, device) : LiveKey(second, device);
}

// Kind 0, domain "3402000000" and n 7 give "0" + "20000" + "0007", that is "0200000007".
std::string MakeSSRC(int64_t kind, const std::string& domain, int64_t n) {
  std::string mid = domain.size() > 3 ? domain.substr(3, 5) : std::string();
  mid.resize(5, '0');
  for (auto& c : mid)
    if (c < '0' || c > '9') c = '0';  // the SSRC is a decimal number
  char serial[8];
  // The second modulo brings negative numbers into 0 to 8999: -1 becomes 8999, and 9001 becomes 1.
  std::snprintf(serial, sizeof serial, "%04lld", static_cast<long long>(((n % 9000) + 9000) % 9000));
  return std::to_string(kind) + mid + serial;
}

// "0200000001" loses its first zero, reads as 200000001 and gives "0BEBC201". Empty, non-digit or
// overlong input gives "00000000".
std::string SSRC2Stream(const std::string& ssrc) {
  std::string s = ssrc;
  if (!s.empty() && s[0] == '0') s.erase(0, 1);
  uint64_t v = 0;
  // Nineteen digits always fit in 64 bits; twenty might overflow.
  bool ok = !s.empty() && s.size() <= 19;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) v = 0;
  char out[24];
  std::snprintf(out, sizeof out, "%08llX", static_cast<unsigned long long>(v));
  return out;
}

// ---- StreamDB ----

StreamDB::StreamDB(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream s;
  s << in.rdbuf();
  auto entries = DecodeSnapshot(s.str());
  if (!entries) return;
  for (auto& [key, text] : *entries) {
    auto r = Stream::UnmarshalBinary(text);
    // A record that can't be read is skipped and the others still load.
    if (!r) continue;
    (*r)->restored = true;
    // No lock is needed, as no other thread can hold the store during construction.
    indexLocked(key, **r, 1);
    data_[key] = *r;
  }
  slog::Info("load streams.dat", "len", static_cast<int64_t>(data_.size()));
}

// Call with mu_ held, delta 1 to add and -1 to remove. The count matters when both names are
// equal: adding brings the key to 2, and removing takes it back through 1 to 0, where it is
// erased.
void StreamDB::indexLocked(const std::string& key, const Stream& s, int delta) {
  for (const std::string* name : {&s.ChannelID, &s.VAZStreamName}) {
    if (name->empty()) continue;
    auto& keys = byName_[*name];
    if ((keys[key] += delta) <= 0) keys.erase(key);
    if (keys.empty()) byName_.erase(*name);
  }
}

// Gives the stored record itself, not a copy; a change made through it needs Touch to mark the
// store dirty.
std::shared_ptr<Stream> StreamDB::Load(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

void StreamDB::Store(const std::string& key, std::shared_ptr<Stream> s) {
  {
    std::lock_guard l(mu_);
    auto it = data_.find(key);
    // The old entry is unindexed by the names its record holds now, so ChannelID and VAZStreamName
    // must not change while a record is stored.
    if (it != data_.end()) indexLocked(key, *it->second, -1);
    indexLocked(key, *s, 1);
    data_[key] = std::move(s);
  }
  // Set after the insert: set earlier, a Snapshot in between could clear the flag without having
  // seen the new entry.
  dirty_ = true;
}

void StreamDB::Delete(const std::string& key) {
  {
    std::lock_guard l(mu_);
    auto it = data_.find(key);
    // An unknown key changes nothing and leaves the store's dirty flag as it was.
    if (it == data_.end()) return;
    indexLocked(key, *it->second, -1);
    data_.erase(it);
  }
  dirty_ = true;
}

// The visitor runs without the mutex, which is not recursive, so it may call back into the store.
// It may still meet a record deleted since the copy.
void StreamDB::Range(const std::function<bool(const std::string&, const std::shared_ptr<Stream>&)>& visit) const {
  std::vector<std::pair<std::string, std::shared_ptr<Stream>>> copy;
  {
    std::lock_guard l(mu_);
    copy.assign(data_.begin(), data_.end());
  }
  for (auto& [k, v] : copy)
    if (!visit(k, v)) return;
}

size_t StreamDB::Len() const {
  std::lock_guard l(mu_);
  return data_.size();
}

std::set<int64_t> StreamDB::RestoredPorts() const {
  std::set<int64_t> ports;
  std::lock_guard l(mu_);
  for (const auto& [k, s] : data_)
    if (s->restored && s->RTPPort > 0) ports.insert(s->RTPPort);
  return ports;
}

std::string StreamDB::KeyByName(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = byName_.find(name);
  // When several keys share the name, the first in string order wins, so a "playback:" key comes
  // before a "playing:" one.
  return it == byName_.end() || it->second.empty() ? std::string() : it->second.begin()->first;
}

// Walks the whole store. The record's own CallID is not serialised, so a restored session is found
// only through its stored answer.
std::string StreamDB::KeyByCallID(const std::string& callID) const {
  std::lock_guard l(mu_);
  for (auto& [k, s] : data_)
    if ((s->CallID && *s->CallID == callID) || (s->Resp && s->Resp->CallID == callID)) return k;
  return {};
}

std::expected<std::string, std::string> StreamDB::Snapshot() {
  // Cleared before the walk, so that a Store or Delete during it marks the store dirty again and
  // the next snapshot picks it up.
  dirty_ = false;
  std::map<std::string, std::string> entries;
  Range([&](const std::string& k, const std::shared_ptr<Stream>& s) {
    entries[k] = s->MarshalBinary();
    return true;
  });
  return EncodeSnapshot(entries);
}

}  // namespace gosip
