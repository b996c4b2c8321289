// The platform and relay records and their JSON forms.
#include <nlohmann/json.hpp>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/pkg/web/jsonx.h"

namespace cascade {

using ojson = nlohmann::ordered_json;

namespace {

template <class T>
T Get(const ojson& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

std::string Cascade::GetStatus() const {
  std::lock_guard l(mu_);
  return status_;
}

void Cascade::SetStatus(std::string s) {
  std::lock_guard l(mu_);
  status_ = std::move(s);
}

bool Cascade::GetAllIn() const {
  std::lock_guard l(selectedShareChannelsLock);
  return AllIn;
}

std::shared_ptr<const std::vector<CascadeChannel>> Cascade::ShareChannels() const {
  std::lock_guard l(mu_);
  return shareChannels_ ? shareChannels_ : std::make_shared<const std::vector<CascadeChannel>>();
}

void Cascade::SetShareChannels(std::vector<CascadeChannel> list) {
  auto next = std::make_shared<const std::vector<CascadeChannel>>(std::move(list));
  std::lock_guard l(mu_);
  shareChannels_ = std::move(next);
}

void Cascade::Start(std::function<void(conc::Context)> tick) {
  std::call_once(once_, [&] {
    if (tick) tick(ctx_.first);
  });
}

void Cascade::Close() { ctx_.second(); }

Link Cascade::GetLink() const {
  std::lock_guard l(mu_);
  return link_;
}

void Cascade::UpdateLink(const std::function<void(Link&)>& f) {
  std::lock_guard g(mu_);
  f(link_);
}

bool Cascade::Closed() const { return ctx_.first.Done(); }

std::string Cascade::MarshalBinary() const {
  ojson j;
  j["id"] = ID;
  j["userName"] = UserName;
  j["password"] = Password;
  j["domain"] = Domain;
  j["enable"] = Enable;
  j["registerExpire"] = RegisterExpire;
  j["isTcp"] = IsTCP;
  j["name"] = Name;
  j["port"] = RPort;
  j["host"] = RHost;
  const auto link = GetLink();
  j["localIP"] = LocalIP.empty() ? link.localIP : LocalIP;
  j["localPort"] = LocalPort != 0 ? LocalPort : link.localPort;
  j["enableRecord"] = EnableRecord;
  j["enablePTZ"] = EnablePTZ;
  j["directorySize"] = DirectorySize;
  j["status"] = GetStatus();
  j["keepaliveTimeSec"] = KeepaliveTimeSec;
  j["createAt"] = gosip::TimeText(CreateAt);
  j["catalogSubscireStatus"] = CatalogSubscireStatus.load();
  j["alramSubscireStatus"] = AlarmSubscireStatus.load();
  j["AllIn"] = GetAllIn();
  return j.dump();
}

std::expected<std::shared_ptr<Cascade>, Error> Cascade::UnmarshalBinary(std::string_view json) {
  auto j = ojson::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("invalid cascade record"));
  auto c = std::make_shared<Cascade>();
  c->ID = Get<std::string>(j, "id");
  c->UserName = Get<std::string>(j, "userName");
  c->Password = Get<std::string>(j, "password");
  c->Domain = Get<std::string>(j, "domain");
  c->Enable = Get<bool>(j, "enable");
  c->RegisterExpire = Get<int64_t>(j, "registerExpire");
  c->IsTCP = Get<bool>(j, "isTcp");
  c->Name = Get<std::string>(j, "name");
  c->RPort = Get<std::string>(j, "port");
  c->RHost = Get<std::string>(j, "host");
  c->LocalIP = Get<std::string>(j, "localIP");
  c->LocalPort = Get<int64_t>(j, "localPort");
  c->EnableRecord = Get<bool>(j, "enableRecord");
  c->EnablePTZ = Get<bool>(j, "enablePTZ");
  c->DirectorySize = Get<int32_t>(j, "directorySize");
  c->SetStatus(Get<std::string>(j, "status"));
  c->KeepaliveTimeSec = Get<int64_t>(j, "keepaliveTimeSec");
  c->CreateAt = gosip::ParseTimeText(Get<std::string>(j, "createAt"));
  c->CatalogSubscireStatus = Get<bool>(j, "catalogSubscireStatus");
  c->AlarmSubscireStatus = Get<bool>(j, "alramSubscireStatus");
  const bool all = Get<bool>(j, "AllIn");
  c->WithSelection([&](std::vector<ShareChannel>&, bool& allIn) { allIn = all; });
  return c;
}

std::string Pusher::MarshalBinary() const {
  ojson j;
  j["stream_name"] = StreamName;
  j["target_addr"] = TargetAddr;
  j["is_tcp"] = IsTCP;
  j["key"] = Key;
  j["vaz_addr"] = VazAddr;
  j["call_id"] = CallID;
  j["cascade_id"] = CascadeID;
  j["type"] = Type;
  j["network"] = Network;
  if (Sdp.empty()) j["sdp"] = nullptr;
  else j["sdp"] = jsonx::Base64Encode(Sdp, false, true);
  j["atype"] = AType;
  if (TCPAPort != 0) j["tcpa_port"] = TCPAPort;
  return j.dump();
}

std::expected<Pusher, Error> Pusher::UnmarshalBinary(std::string_view json) {
  auto j = ojson::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("invalid pusher record"));
  Pusher p;
  p.StreamName = Get<std::string>(j, "stream_name");
  p.TargetAddr = Get<std::string>(j, "target_addr");
  p.IsTCP = Get<bool>(j, "is_tcp");
  p.Key = Get<std::string>(j, "key");
  p.VazAddr = Get<std::string>(j, "vaz_addr");
  p.CallID = Get<std::string>(j, "call_id");
  p.CascadeID = Get<std::string>(j, "cascade_id");
  p.Type = Get<int64_t>(j, "type");
  p.Network = Get<std::string>(j, "network");
  const auto sdp = Get<std::string>(j, "sdp");
  if (!sdp.empty()) {
    auto raw = jsonx::Base64Decode(sdp, false);
    if (!raw) return std::unexpected(std::string("invalid pusher sdp"));
    p.Sdp = std::move(*raw);
  }
  p.AType = Get<std::string>(j, "atype");
  p.TCPAPort = Get<int64_t>(j, "tcpa_port");
  return p;
}

}  // namespace cascade
