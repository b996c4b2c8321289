#include "lib/onvifsdk/pkg/onvif/client/calls.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <pugixml.hpp>

#include "lib/onvifsdk/pkg/onvif/gosoap/soap.h"

namespace onvif {

namespace asio = boost::asio;

std::string FormatNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // Go's form: at least two exponent digits, with its sign.
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return s.substr(0, e) + ex;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

namespace {

// Builds a request element; children are appended in the record's order.
struct Req {
  pugi::xml_document doc;
  pugi::xml_node root;
  explicit Req(const char* name) { root = doc.append_child(name); }
  Req& Text(const char* name, const std::string& v) {
    root.append_child(name).text() = v.c_str();
    return *this;
  }
  Request Done(Service s, std::string action) { return Request{s, std::move(action), gosoap::Serialize(root)}; }
};

void AddSpeed(pugi::xml_node parent, const char* name, const PTZSpeed& sp, const char* prefix) {
  auto n = parent.append_child(name);
  auto pt = n.append_child((std::string(prefix) + "PanTilt").c_str());
  pt.append_attribute("x") = FormatNumber(sp.PanTilt.X).c_str();
  pt.append_attribute("y") = FormatNumber(sp.PanTilt.Y).c_str();
  pt.append_attribute("space") = sp.PanTilt.Space.c_str();
  auto z = n.append_child((std::string(prefix) + "Zoom").c_str());
  z.append_attribute("x") = FormatNumber(sp.Zoom.X).c_str();
  z.append_attribute("space") = sp.Zoom.Space.c_str();
}

bool Bool(const pugi::xml_node& n) { return gosoap::Text(n) == "true" || gosoap::Text(n) == "1"; }

double Number(const pugi::xml_attribute& a) {
  double v = 0;
  std::string_view s = a.value();
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int Int(const pugi::xml_node& n) {
  int v = 0;
  auto t = gosoap::Text(n);
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// Sets a field only when its element is there, so a later record overwrites just what it holds.
void SetText(std::string& f, const pugi::xml_node& n) {
  if (n) f = gosoap::Text(n);
}
void SetBool(bool& f, const pugi::xml_node& n) {
  if (n) f = Bool(n);
}
void SetInt(int& f, const pugi::xml_node& n) {
  if (n) f = Int(n);
}

PrefixedIPAddress ReadPrefixed(const pugi::xml_node& n) {
  return {gosoap::Text(gosoap::Child(n, "Address")), Int(gosoap::Child(n, "PrefixLength"))};
}
std::vector<PrefixedIPAddress> ReadPrefixedList(const pugi::xml_node& parent, std::string_view name) {
  std::vector<PrefixedIPAddress> out;
  for (auto n : gosoap::Children(parent, name)) out.push_back(ReadPrefixed(n));
  return out;
}

void ReadLinkSettings(NetworkInterface::LinkSettings& l, const pugi::xml_node& n) {
  SetBool(l.AutoNegotiation, gosoap::Child(n, "AutoNegotiation"));
  SetInt(l.Speed, gosoap::Child(n, "Speed"));
  SetText(l.Duplex, gosoap::Child(n, "Duplex"));
}

void ReadNetworkInterface(NetworkInterface& out, const pugi::xml_node& n) {
  if (auto t = n.attribute("token")) out.Token = t.value();
  SetBool(out.Enabled, gosoap::Child(n, "Enabled"));
  if (auto info = gosoap::Child(n, "Info")) {
    SetText(out.Info.Name, gosoap::Child(info, "Name"));
    SetText(out.Info.HwAddress, gosoap::Child(info, "HwAddress"));
    SetInt(out.Info.MTU, gosoap::Child(info, "MTU"));
  }
  if (auto link = gosoap::Child(n, "Link")) {
    if (auto a = gosoap::Child(link, "AdminSettings")) ReadLinkSettings(out.Link.AdminSettings, a);
    if (auto o = gosoap::Child(link, "OperSettings")) ReadLinkSettings(out.Link.OperSettings, o);
    SetInt(out.Link.InterfaceType, gosoap::Child(link, "InterfaceType"));
  }
  if (auto v4 = gosoap::Child(n, "IPv4")) {
    SetBool(out.IPv4.Enabled, gosoap::Child(v4, "Enabled"));
    if (auto c = gosoap::Child(v4, "Config")) {
      if (gosoap::Child(c, "Manual")) out.IPv4.Config.Manual = ReadPrefixedList(c, "Manual");
      if (auto l = gosoap::Child(c, "LinkLocal")) out.IPv4.Config.LinkLocal = ReadPrefixed(l);
      if (auto f = gosoap::Child(c, "FromDHCP")) out.IPv4.Config.FromDHCP = ReadPrefixed(f);
      SetBool(out.IPv4.Config.DHCP, gosoap::Child(c, "DHCP"));
    }
  }
  if (auto v6 = gosoap::Child(n, "IPv6")) {
    SetBool(out.IPv6.Enabled, gosoap::Child(v6, "Enabled"));
    if (auto c = gosoap::Child(v6, "Config")) {
      auto& k = out.IPv6.Config;
      SetBool(k.AcceptRouterAdvert, gosoap::Child(c, "AcceptRouterAdvert"));
      SetText(k.DHCP, gosoap::Child(c, "DHCP"));
      if (gosoap::Child(c, "Manual")) k.Manual = ReadPrefixedList(c, "Manual");
      if (gosoap::Child(c, "LinkLocal")) k.LinkLocal = ReadPrefixedList(c, "LinkLocal");
      if (gosoap::Child(c, "FromDHCP")) k.FromDHCP = ReadPrefixedList(c, "FromDHCP");
      if (gosoap::Child(c, "FromRA")) k.FromRA = ReadPrefixedList(c, "FromRA");
    }
  }
  if (auto e = gosoap::Child(n, "Extension")) SetInt(out.Extension.InterfaceType, gosoap::Child(e, "InterfaceType"));
}

DateTime ReadDateTime(const pugi::xml_node& n) {
  DateTime d;
  auto date = gosoap::Child(n, "Date");
  d.Date = {Int(gosoap::Child(date, "Year")), Int(gosoap::Child(date, "Month")), Int(gosoap::Child(date, "Day"))};
  auto time = gosoap::Child(n, "Time");
  d.Time = {Int(gosoap::Child(time, "Hour")), Int(gosoap::Child(time, "Minute")), Int(gosoap::Child(time, "Second"))};
  return d;
}

struct Reply {
  int status = 0;
  gosoap::Envelope env;
  pugi::xml_node response;
};

// Reads the body into the operation's response element ("reply: decode: ..." when not XML).
Result<Reply> ReadAndParse(const base::HttpResponse& r, std::string_view action) {
  std::string_view body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
  auto env = gosoap::ParseDocument(body);
  if (!env) return std::unexpected(Error{"reply: decode: " + env.error()});
  Reply out{static_cast<int>(r.status), *env, {}};
  out.response = gosoap::Child(env->Body(), std::string(action) + "Response");
  return out;
}

asio::awaitable<Result<Reply>> Call(Device d, Request req) {
  auto action = req.action;
  auto resp = co_await d.CallMethod(req);
  if (!resp) co_return std::unexpected(Error{"call: " + resp.error().text});
  co_return ReadAndParse(*resp, action);
}

// For the calls that judge the status: the fault's reason, flagged when it refuses credentials.
Result<void> StatusCheck(const Reply& r) {
  if (r.status == 200) return {};
  auto f = gosoap::ReadFault(r.env.Fault());
  return std::unexpected(Error{f.Reason, r.status == 401 || gosoap::IsAuthFault(f)});
}

}  // namespace

namespace sdkdevice {

asio::awaitable<Result<Capabilities>> Call_GetCapabilities(Device d, std::string category) {
  auto r = co_await Call(d, Req("tds:GetCapabilities").Text("tds:Category", category).Done(Service::kDevice, "GetCapabilities"));
  if (!r) co_return std::unexpected(r.error());
  auto c = gosoap::Child(r->response, "Capabilities");
  Capabilities out;
  out.AnalyticsXAddr = gosoap::Text(gosoap::Path(c, {"Analytics", "XAddr"}));
  out.DeviceXAddr = gosoap::Text(gosoap::Path(c, {"Device", "XAddr"}));
  out.EventsXAddr = gosoap::Text(gosoap::Path(c, {"Events", "XAddr"}));
  out.ImagingXAddr = gosoap::Text(gosoap::Path(c, {"Imaging", "XAddr"}));
  out.PTZXAddr = gosoap::Text(gosoap::Path(c, {"PTZ", "XAddr"}));
  auto m = gosoap::Child(c, "Media");
  out.Media.XAddr = gosoap::Text(gosoap::Child(m, "XAddr"));
  auto sc = gosoap::Child(m, "StreamingCapabilities");
  out.Media.RTPMulticast = Bool(gosoap::Child(sc, "RTPMulticast"));
  out.Media.RTP_TCP = Bool(gosoap::Child(sc, "RTP_TCP"));
  out.Media.RTP_RTSP_TCP = Bool(gosoap::Child(sc, "RTP_RTSP_TCP"));
  co_return out;
}

asio::awaitable<Result<DeviceInformation>> Call_GetDeviceInformation(Device d) {
  auto r = co_await Call(d, Req("tds:GetDeviceInformation").Done(Service::kDevice, "GetDeviceInformation"));
  if (!r) co_return std::unexpected(r.error());
  if (auto st = StatusCheck(*r); !st) co_return std::unexpected(st.error());
  DeviceInformation out;
  out.Manufacturer = gosoap::Text(gosoap::Child(r->response, "Manufacturer"));
  out.Model = gosoap::Text(gosoap::Child(r->response, "Model"));
  out.FirmwareVersion = gosoap::Text(gosoap::Child(r->response, "FirmwareVersion"));
  out.SerialNumber = gosoap::Text(gosoap::Child(r->response, "SerialNumber"));
  out.HardwareId = gosoap::Text(gosoap::Child(r->response, "HardwareId"));
  co_return out;
}

asio::awaitable<Result<NetworkInterface>> Call_GetNetworkInterfaces(Device d) {
  auto r = co_await Call(d, Req("tds:GetNetworkInterfaces").Done(Service::kDevice, "GetNetworkInterfaces"));
  if (!r) co_return std::unexpected(r.error());
  NetworkInterface out;
  for (auto n : gosoap::Children(r->response, "NetworkInterfaces")) ReadNetworkInterface(out, n);
  co_return out;
}

asio::awaitable<Result<StorageConfiguration>> Call_GetStorageConfigurations(Device d) {
  auto r = co_await Call(d, Req("tds:GetStorageConfigurations").Done(Service::kDevice, "GetStorageConfigurations"));
  if (!r) co_return std::unexpected(r.error());
  StorageConfiguration out;
  auto c = gosoap::Child(r->response, "StorageConfigurations");
  out.Token = c.attribute("token").value();
  auto data = gosoap::Child(c, "Data");
  out.Data.Type = data.attribute("type").value();
  out.Data.LocalPath = gosoap::Text(gosoap::Child(data, "LocalPath"));
  out.Data.StorageUri = gosoap::Text(gosoap::Child(data, "StorageUri"));
  auto user = gosoap::Child(data, "User");
  out.Data.User.UserName = gosoap::Text(gosoap::Child(user, "UserName"));
  out.Data.User.Password = gosoap::Text(gosoap::Child(user, "Password"));
  co_return out;
}

asio::awaitable<Result<SystemDateTime>> Call_GetSystemDateAndTime(Device d) {
  auto r = co_await Call(d, Req("tds:GetSystemDateAndTime").Done(Service::kDevice, "GetSystemDateAndTime"));
  if (!r) co_return std::unexpected(r.error());
  SystemDateTime out;
  auto t = gosoap::Child(r->response, "SystemDateAndTime");
  out.DateTimeType = gosoap::Text(gosoap::Child(t, "DateTimeType"));
  out.DaylightSavings = Bool(gosoap::Child(t, "DaylightSavings"));
  out.TimeZone.TZ = gosoap::Text(gosoap::Path(t, {"TimeZone", "TZ"}));
  out.UTCDateTime = ReadDateTime(gosoap::Child(t, "UTCDateTime"));
  out.LocalDateTime = ReadDateTime(gosoap::Child(t, "LocalDateTime"));
  co_return out;
}

asio::awaitable<Result<std::string>> Call_SystemReboot(Device d) {
  auto r = co_await Call(d, Req("tds:SystemReboot").Done(Service::kDevice, "SystemReboot"));
  if (!r) co_return std::unexpected(r.error());
  co_return gosoap::Text(gosoap::Child(r->response, "Message"));
}

}  // namespace sdkdevice

namespace sdkmedia {

asio::awaitable<Result<std::vector<Profile>>> Call_GetProfiles(Device d) {
  auto r = co_await Call(d, Req("trt:GetProfiles").Done(Service::kMedia, "GetProfiles"));
  if (!r) co_return std::unexpected(r.error());
  if (auto st = StatusCheck(*r); !st) co_return std::unexpected(st.error());
  std::vector<Profile> out;
  for (auto p : gosoap::Children(r->response, "Profiles")) {
    Profile pr;
    pr.Token = p.attribute("token").value();
    pr.Fixed = std::string_view(p.attribute("fixed").value()) == "true";
    pr.Name = gosoap::Text(gosoap::Child(p, "Name"));
    out.push_back(std::move(pr));
  }
  co_return out;
}

namespace {
MediaUri ReadMediaUri(const pugi::xml_node& response) {
  auto m = gosoap::Child(response, "MediaUri");
  MediaUri out;
  out.Uri = gosoap::Text(gosoap::Child(m, "Uri"));
  out.InvalidAfterConnect = Bool(gosoap::Child(m, "InvalidAfterConnect"));
  out.InvalidAfterReboot = Bool(gosoap::Child(m, "InvalidAfterReboot"));
  out.Timeout = gosoap::Text(gosoap::Child(m, "Timeout"));
  return out;
}
}  // namespace

asio::awaitable<Result<MediaUri>> Call_GetStreamUri(Device d, std::string stream, std::string protocol,
                                                    std::string profileToken) {
  Req q("trt:GetStreamUri");
  auto setup = q.root.append_child("trt:StreamSetup");
  setup.append_child("onvif:Stream").text() = stream.c_str();
  setup.append_child("onvif:Transport").append_child("onvif:Protocol").text() = protocol.c_str();
  q.Text("trt:ProfileToken", profileToken);
  auto resp = co_await d.CallMethod(q.Done(Service::kMedia, "GetStreamUri"));
  if (!resp) co_return std::unexpected(Error{"call: " + resp.error().text});
  if (resp->status != 200)
    co_return std::unexpected(Error{"unexpected status code " + std::to_string(resp->status), resp->status == 401});
  auto r = ReadAndParse(*resp, "GetStreamUri");
  if (!r) co_return std::unexpected(r.error());
  co_return ReadMediaUri(r->response);
}

asio::awaitable<Result<MediaUri>> Call_GetSnapshotUri(Device d, std::string profileToken) {
  auto r = co_await Call(d, Req("trt:GetSnapshotUri").Text("trt:ProfileToken", profileToken).Done(Service::kMedia, "GetSnapshotUri"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadMediaUri(r->response);
}

}  // namespace sdkmedia

namespace sdkptz {

asio::awaitable<Result<void>> Call_ContinuousMove(Device d, std::string profileToken, PTZSpeed velocity,
                                                  std::string timeout) {
  Req q("tptz:ContinuousMove");
  q.Text("tptz:ProfileToken", profileToken);
  AddSpeed(q.root, "tptz:Velocity", velocity, "onvif:");
  if (!timeout.empty()) q.Text("tptz:Timeout", timeout);
  auto r = co_await Call(d, q.Done(Service::kPTZ, "ContinuousMove"));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Call_RelativeMove(Device d, RelativeMove req) {
  Req q("tptz:RelativeMove");
  q.Text("tptz:ProfileToken", req.ProfileToken);
  AddSpeed(q.root, "tptz:Translation", req.Translation, "");
  AddSpeed(q.root, "tptz:Speed", req.Speed, "onvif:");
  auto r = co_await Call(d, q.Done(Service::kPTZ, "RelativeMove"));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Call_Stop(Device d, std::string profileToken, bool panTilt, bool zoom) {
  auto r = co_await Call(d, Req("tptz:Stop")
                                .Text("tptz:ProfileToken", profileToken)
                                .Text("tptz:PanTilt", panTilt ? "true" : "false")
                                .Text("tptz:Zoom", zoom ? "true" : "false")
                                .Done(Service::kPTZ, "Stop"));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<PTZPreset>>> Call_GetPresets(Device d, std::string profileToken) {
  auto r = co_await Call(d, Req("tptz:GetPresets").Text("tptz:ProfileToken", profileToken).Done(Service::kPTZ, "GetPresets"));
  if (!r) co_return std::unexpected(r.error());
  std::vector<PTZPreset> out;
  for (auto p : gosoap::Children(r->response, "Preset")) {
    PTZPreset pr;
    pr.Token = p.attribute("token").value();
    pr.Name = gosoap::Text(gosoap::Child(p, "Name"));
    auto pos = gosoap::Child(p, "PTZPosition");
    pr.PanX = Number(gosoap::Child(pos, "PanTilt").attribute("x"));
    pr.TiltY = Number(gosoap::Child(pos, "PanTilt").attribute("y"));
    pr.ZoomX = Number(gosoap::Child(pos, "Zoom").attribute("x"));
    out.push_back(std::move(pr));
  }
  co_return out;
}

asio::awaitable<Result<std::string>> Call_SetPreset(Device d, std::string profileToken, std::string presetName,
                                                    std::string presetToken) {
  Req q("tptz:SetPreset");
  q.Text("tptz:ProfileToken", profileToken).Text("tptz:PresetName", presetName);
  if (!presetToken.empty()) q.Text("tptz:PresetToken", presetToken);
  auto r = co_await Call(d, q.Done(Service::kPTZ, "SetPreset"));
  if (!r) co_return std::unexpected(r.error());
  co_return gosoap::Text(gosoap::Child(r->response, "PresetToken"));
}

asio::awaitable<Result<void>> Call_GotoPreset(Device d, std::string profileToken, std::string presetToken,
                                              PTZSpeed speed) {
  Req q("tptz:GotoPreset");
  q.Text("tptz:ProfileToken", profileToken).Text("tptz:PresetToken", presetToken);
  AddSpeed(q.root, "tptz:Speed", speed, "onvif:");
  auto r = co_await Call(d, q.Done(Service::kPTZ, "GotoPreset"));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Call_RemovePreset(Device d, std::string profileToken, std::string presetToken) {
  auto r = co_await Call(d, Req("tptz:RemovePreset")
                                .Text("tptz:ProfileToken", profileToken)
                                .Text("tptz:PresetToken", presetToken)
                                .Done(Service::kPTZ, "RemovePreset"));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<GetPresetToursResponse>> Call_GetPresetTours(Device d, std::string profileToken) {
  auto r = co_await Call(d, Req("tptz:GetPresetTours").Text("tptz:ProfileToken", profileToken).Done(Service::kPTZ, "GetPresetTours"));
  if (!r) co_return std::unexpected(r.error());
  GetPresetToursResponse out;
  auto t = gosoap::Child(r->response, "PresetTour");
  auto& tour = out.PresetTour;
  tour.Token = t.attribute("token").value();
  tour.Name = gosoap::Text(gosoap::Child(t, "Name"));
  tour.Status.State = gosoap::Text(gosoap::Path(t, {"Status", "State"}));
  tour.Status.CurrentTourSpot = gosoap::Text(gosoap::Path(t, {"Status", "CurrentTourSpot", "PresetDetail", "PresetToken"}));
  tour.AutoStart = Bool(gosoap::Child(t, "AutoStart"));
  auto sc = gosoap::Child(t, "StartingCondition");
  tour.StartingCondition.RecurringTime = Int(gosoap::Child(sc, "RecurringTime"));
  tour.StartingCondition.RecurringDuration = gosoap::Text(gosoap::Child(sc, "RecurringDuration"));
  tour.StartingCondition.Direction = gosoap::Text(gosoap::Child(sc, "Direction"));
  tour.StartingCondition.RandomPresetOrder = Bool(gosoap::Child(sc, "RandomPresetOrder"));
  for (auto s : gosoap::Children(t, "TourSpot"))
    tour.TourSpot.push_back({gosoap::Text(gosoap::Path(s, {"PresetDetail", "PresetToken"})),
                             gosoap::Text(gosoap::Child(s, "StayTime"))});
  co_return out;
}

}  // namespace sdkptz

}  // namespace onvif
