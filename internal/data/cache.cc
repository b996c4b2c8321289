/*
 * Maps server loads, device assignments and status changes onto fixed keys of a shared KvClient. A
 * load is a hash with decimal text in its fields, so full writes, cap writes and increments all
 * work on the same record. Methods that take a context pass it on; the others use
 * conc::Background(), so their callers can't cancel them. Client errors come back as values.
 */
#include "internal/data/cache.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace data {
namespace {

// An absent field, a text that doesn't start with a number and a number out of range all give 0,
// because from_chars then leaves n untouched. Trailing characters are ignored: "12x" reads as 12.
std::int64_t Int(const std::map<std::string, std::string>& h, const std::string& f) {
  auto it = h.find(f);
  std::int64_t n = 0;
  if (it != h.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  return n;
}

KvStatus Done(const KvResult<std::int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// ordered_json keeps the order written here; the default json type sorts its keys and would put
// "Cap" first.
std::string ServiceLoad::MarshalBinary() const { return nlohmann::ordered_json{{"Len", Len}, {"Cap", Cap}}.dump(); }

KvStatus ServiceLoad::UnmarshalBinary(std::string_view data) {
  // With exceptions switched off, a syntax error shows up as a discarded value. Valid JSON that
  // isn't an object, such as [1], is refused as well.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(KvError{KvError::Code::kOther, "invalid ServiceLoad JSON"});
  try {
    // An absent member keeps its present value. A member of the wrong type, such as a string,
    // throws; if that is Cap, Len has already been replaced.
    if (j.contains("Len")) Len = j["Len"].get<std::int64_t>();
    if (j.contains("Cap")) Cap = j["Cap"].get<std::int64_t>();
  } catch (const std::exception& e) {
    return std::unexpected(KvError{KvError::Code::kOther, e.what()});
  }
  return {};
}

KvStatus Cache::SetServiceLoad(const conc::Context& ctx, const std::string& id, const data::ServiceLoad& load) {
  return Done(client_->HSet(ctx, ServiceLoadKey(id), {{"len", std::to_string(load.Len)}, {"cap", std::to_string(load.Cap)}}));
}

KvStatus Cache::AddServiceLoad(const conc::Context& ctx, const std::string& id, std::int64_t amount) {
  // The client adds to the stored number, so there is no read and write back here in which another
  // update could get lost. The amount may be negative and no floor applies: -1 on a new id leaves
  // len at -1.
  return Done(client_->HIncrBy(ctx, ServiceLoadKey(id), "len", amount));
}

KvStatus Cache::SetServiceLoadCap(const conc::Context& ctx, const std::string& id, std::int64_t cap) {
  // Only cap is written, so the running len count is kept.
  return Done(client_->HSet(ctx, ServiceLoadKey(id), {{"cap", std::to_string(cap)}}));
}

KvResult<data::ServiceLoad> Cache::ServiceLoad(const conc::Context& ctx, const std::string& id) {
  auto h = client_->HGetAll(ctx, ServiceLoadKey(id));
  if (!h) return std::unexpected(h.error());
  return data::ServiceLoad{Int(*h, "len"), Int(*h, "cap")};
}

KvStatus Cache::PushDeviceStatus(const std::string& device_id, bool status, const std::string& model,
                                 const std::string& version) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The length limit keeps the stream bounded by dropping old entries: 5010 pushes leave 5000.
  auto r = client_->XAdd(conc::Background(), std::string(kStatusStream), kStatusStreamLen,
                         {{"device_id", device_id},
                          {"status", status ? "1" : "0"},
                          {"updated_at", std::to_string(now)},
                          {"model", model},
                          {"version", version},
                          {"from", "HOME"}});
  if (!r) return std::unexpected(r.error());
  return {};
}

KvStatus Cache::SetDeviceWithService(const std::string& device_id, const std::string&, const std::string& server_id) {
  // Each call writes a fresh six-hour expiry, so an assignment that isn't renewed in time
  // disappears by itself.
  return client_->Set(conc::Background(), DeviceServiceKey(device_id), server_id, std::chrono::hours(6));
}

KvResult<std::string> Cache::GetDeviceWithService(const std::string& device_id) {
  auto r = client_->Get(conc::Background(), DeviceServiceKey(device_id));
  // Only the nil error means there is no assignment; a failed connection, for example, must stay
  // an error.
  if (!r && r.error().nil()) return std::string();
  return r;
}

KvResult<std::string> Cache::HGet(const std::string& key, const std::string& field) {
  return client_->HGet(conc::Background(), key, field);
}
KvResult<std::map<std::string, std::string>> Cache::HGetAll(const std::string& key) {
  return client_->HGetAll(conc::Background(), key);
}
KvResult<std::string> Cache::Get(const std::string& key) { return client_->Get(conc::Background(), key); }
KvStatus Cache::Set(const std::string& key, std::string value, std::chrono::nanoseconds expiry) {
  return client_->Set(conc::Background(), key, std::move(value), expiry);
}
KvStatus Cache::SetEx(const std::string& key, std::string value, std::chrono::nanoseconds expiry) {
  return client_->Set(conc::Background(), key, std::move(value), expiry);
}
// The result counts newly created fields, so overwriting an existing one successfully returns 0.
KvResult<std::int64_t> Cache::HSet(const std::string& key, const FieldValues& fields) {
  return client_->HSet(conc::Background(), key, fields);
}
KvResult<std::int64_t> Cache::HSet(const std::string& key, const data::ServiceLoad& record) {
  return client_->HSet(conc::Background(), key, {{"len", std::to_string(record.Len)}, {"cap", std::to_string(record.Cap)}});
}
KvResult<std::int64_t> Cache::HDel(const std::string& key, const std::vector<std::string>& fields) {
  return client_->HDel(conc::Background(), key, fields);
}

}  // namespace data
