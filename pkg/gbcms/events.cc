#include "pkg/gbcms/events.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/pkg/logger/slog.h"

namespace gbcms {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  std::string_view head = s.substr(0, prefix.size());
  if (head.size() != prefix.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(head[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// A text element of the alarm body ("" when absent or not a text).
std::string Text(const nlohmann::ordered_json& j, std::initializer_list<const char*> path) {
  const nlohmann::ordered_json* at = &j;
  for (const char* k : path) {
    if (!at->is_object()) return "";
    auto it = at->find(k);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
double Float(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

std::string InfoText(const gosip::IPC& d, const char* key) {
  auto it = d.Info.find(key);
  return it != d.Info.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool IsPlatformAgent(std::string_view userAgent, const MakerPrefixes& makers) {
  for (std::string_view p : {std::string_view(makers[0]), std::string_view("live"), std::string_view(makers[1])})
    if (!p.empty() && HasPrefixFold(userAgent, p)) return true;
  return false;
}

std::vector<std::shared_ptr<media::Channel>> ToChannels(const std::vector<gosip::Channel>& list) {
  std::vector<std::shared_ptr<media::Channel>> out;
  out.reserve(list.size());
  // when the device reported them: a status event seen before this must not undo them
  const auto seen = orm::Time::FromSys(std::chrono::system_clock::now());
  for (const auto& c : list) {
    auto x = std::make_shared<media::Channel>();
    x->UpdatedAt = seen;
    x->Name = c.Name;
    x->Remark = c.MeMo;
    x->IP = c.Address;
    x->Status = c.Status == "ON" || c.Status == "ONLINE";
    x->BID = c.ChannelID;
    x->DeviceID = c.DeviceID;
    x->PTZType = c.PTZType;
    x->Ext = {c.Parental, c.ParentID};
    out.push_back(std::move(x));
  }
  return out;
}

DeviceDetails DetailsOf(const gosip::IPC& d, const MakerPrefixes& makers) {
  DeviceDetails o;
  o.transport = d.device.ProtocolType;
  o.sipVersion = d.device.SipVersion;
  o.firmware = InfoText(d, "Firmware");
  o.model = InfoText(d, "Model");
  o.lanIP = d.device.IIP;
  o.wanIP = d.device.EIP;
  o.name = InfoText(d, "DeviceName");
  o.manufacturer = InfoText(d, "Manufacturer");
  o.source = d.device.Source;
  o.userAgent = d.device.UserAgent;
  o.makers = makers;
  return o;
}

void DeviceDetails::Apply(media::Device& d) const {
  d.GB.SIPTransport = transport;
  d.GB.SIPVersion = sipVersion;
  d.Version = firmware;
  d.Model = model;
  d.Ext.LanIP = lanIP;
  d.Ext.WanIP = wanIP;
  if (d.Name.empty()) d.Name = name;
  d.Ext.Manufacturer = manufacturer;
  d.Ext.RemoteIP = Lower(transport) + "://" + source;
  if (d.Ext.Manufacturer.empty()) d.Ext.Manufacturer = userAgent;
  // never cleared here: a device once known as a platform stays one
  if (IsPlatformAgent(userAgent, makers)) d.ISPlatform = true;
}

media::DeviceChInfo ToDeviceChInfo(const gosip::IPC& d, const MakerPrefixes& makers) {
  auto details = std::make_shared<const DeviceDetails>(DetailsOf(d, makers));
  return {d.device.DeviceID, [details](media::Device& dev) { details->Apply(dev); }};
}

std::shared_ptr<alarmcore::Alarm> ToAlarm(const gosip::NotifyObject& n) {
  auto a = std::make_shared<alarmcore::Alarm>();
  const auto& j = n.Alarm;
  a->DeviceID = n.DeviceID;
  a->ChannelID = n.ChannelID;
  a->Priority = Int(Text(j, {"AlarmPriority"}));
  a->Method = Int(Text(j, {"AlarmMethod"}));
  a->Type = std::to_string(a->Method) + "-" + std::to_string(Int(Text(j, {"Info", "AlarmType"})));
  a->EventType = Int(Text(j, {"Info", "AlarmTypeParam", "EventType"}));
  a->AlarmTime = Text(j, {"AlarmTime"});
  a->AlarmDescription = Text(j, {"AlarmDescription"});
  a->Longitude = Float(Text(j, {"Longitude"}));
  a->Latitude = Float(Text(j, {"Latitude"}));
  return a;
}

}  // namespace gbcms
