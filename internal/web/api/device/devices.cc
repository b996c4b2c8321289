// Device routes: add, list, edit and delete devices, ONVIF queries and discovery,
// subscriptions, catalog refresh and the GB28181 device settings.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/device_api.h"
#include "lib/pkg/web/token.h"

namespace api {
namespace {

// Device replies carry no password, masked or not.
media::Device Shown(media::Device d) {
  d.Password.clear();
  return d;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<web::Error> CheckPathID(const http::Context& c) {
  if (!ValidID(c.Param("id"))) return web::ErrBadRequest.Msg("ID格式有误");
  return std::nullopt;
}

}  // namespace

Reply<media::Core::AddDeviceOutput> DeviceAPI::addDevice(http::Context& c, media::CreateDeviceInput* in) const {
  // A GB28181 device's code is its id: one that the other device routes would refuse is
  // refused here, by the same rule.
  if (Upper(in->Protocol) == "GB28181" && !in->Code.empty() && !ValidID(in->Code))
    return std::unexpected(web::ErrBadRequest.Msg("国标编码格式错误").Withf("code: at most {} digits", kMaxIDLen));
  in->Name = Trim(in->Name);
  in->Username = Trim(in->Username);
  in->Password = Trim(in->Password);
  // The core stores the protocol as given and compares it exactly: "push" must be "PUSH".
  in->Protocol = Upper(std::move(in->Protocol));
  auto out = core_->AddDevice(*in, web::GetUID(c));
  if (!out) return std::unexpected(out.error());
  out->device = Shown(std::move(out->device));
  return out;
}

Reply<media::BatchHandleOutput> DeviceAPI::delDevice(http::Context& c, delDeviceInput* in) const {
  if (in->IDs.empty()) return std::unexpected(web::ErrBadRequest.Msg("请求参数不能为空"));
  if (auto e = CheckIDs(in->IDs)) return std::unexpected(*e);
  return core_->BatchDeleteDevice(conc::Context(), web::GetUID(c), in->IDs);
}

Reply<web::PageOutput<std::vector<media::GetDeviceOutput>>> DeviceAPI::findDevices(http::Context& c,
                                                                                   media::FindDevicesInput* in) const {
  in->Level = web::IntValue(c, "level");
  in->Username = web::GetUsername(c);
  auto got = core_->FindDevices(*in);
  if (!got) return std::unexpected(got.error());
  web::PageOutput<std::vector<media::GetDeviceOutput>> out{got->second, std::move(got->first)};
  for (auto& d : out.Items) d = Shown(std::move(d));
  return out;
}

Reply<media::Device> DeviceAPI::editDevice(http::Context& c, media::EditDeviceInput* in) const {
  if (auto e = CheckPathID(c)) return std::unexpected(*e);
  // What the body leaves out (an empty body leaves out everything) stays as stored.
  in->Given.emplace();
  if (auto body = nlohmann::json::parse(c.Body(), nullptr, false); body.is_object())
    for (const auto& [key, value] : body.items()) in->Given->insert(Lower(key));  // keys bind in any case
  if (in->Has("network")) in->Network = Upper(in->Network) == "LAN" ? "LAN" : "WAN";
  auto d = core_->EditDevice(*in, std::string(c.Param("id")));
  if (!d) return std::unexpected(d.error());
  return Shown(std::move(*d));
}

Reply<jsonx::Raw> DeviceAPI::getONVIF(http::Context& c, GetONVIFInput* in) const {
  if (auto e = CheckPathID(c)) return std::unexpected(*e);
  auto got = core_->GetONVIF(conc::Context(), media::Core::GetONVIFInput{std::string(c.Param("id")), in->Type});
  if (!got) return std::unexpected(got.error());
  return jsonx::Raw{got->value_or("")};  // empty: null
}

Reply<web::PageOutput<std::vector<deviceHostOutput>>> DeviceAPI::discover(http::Context&, Empty*) const {
  auto hosts = core_->Discover();
  if (!hosts) return std::unexpected(hosts.error());
  web::PageOutput<std::vector<deviceHostOutput>> out;
  for (const auto& h : *hosts) out.Items.push_back({h.Host, h.InterfaceName, h.Exist, h.Num});
  out.Total = static_cast<std::int64_t>(out.Items.size());
  return out;
}

Reply<msgOutput> DeviceAPI::refreshDeviceList(http::Context&, Empty*) const {
  core_->RefreshDeviceList();
  return msgOutput{"ok"};
}

Reply<media::BatchHandleOutput> DeviceAPI::setSubscribes(http::Context&, SetSubscribesInput* in) const {
  if (auto e = CheckIDs(in->DeviceIDs)) return std::unexpected(*e);
  media::Core::SetSubscribesInput s;
  s.NotifyURL = in->NotifyURL;
  s.DeviceIDs = in->DeviceIDs;
  s.StorageID = in->StorageID.value;
  s.StrategyID = in->StrategyID.value;
  s.Alarm = in->Alarm;
  s.Catelog = in->Catelog;
  s.Position = in->Position;
  return core_->SetSubscribes(conc::Context(), s);
}

Reply<catalogOutput> DeviceAPI::refreshCatalog(http::Context& c, Empty*) const {
  if (auto e = CheckPathID(c)) return std::unexpected(*e);
  std::string id(c.Param("id"));
  if (auto st = core_->RefreshCatalog(conc::Context(), id); !st)
    return std::unexpected(web::ErrDevice.Msg(st.error().Text()));
  return catalogOutput{id};
}

Reply<media::Core::GBDeviceConfig> DeviceAPI::getGBDeviceConfig(http::Context& c, Empty*) const {
  return core_->GetGBDeviceConfig(conc::Context(), std::string(c.Param("id")));
}

Reply<editGBDeviceOutput> DeviceAPI::editGBDeviceConfig(http::Context& c, media::Core::GBDeviceConfig* in) const {
  std::string id(c.Param("id"));
  if (auto st = core_->EditGBDeviceConfig(conc::Context(), id, *in); !st) return std::unexpected(st.error());
  return editGBDeviceOutput{id};
}

}  // namespace api
