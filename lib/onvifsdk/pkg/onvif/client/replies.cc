#include "lib/onvifsdk/pkg/onvif/client/replies.h"

#include <charconv>

#include "lib/onvifsdk/pkg/onvif/gosoap/soap.h"

namespace onvif {

namespace {

// One element of a reply; a missing step gives an empty node, which reads as empty values.
struct X {
  pugi::xml_node n;
  X operator[](std::string_view local) const { return {gosoap::Child(n, local)}; }
  std::vector<X> all(std::string_view local) const {
    std::vector<X> out;
    for (auto c : gosoap::Children(n, local)) out.push_back({c});
    return out;
  }
  explicit operator bool() const { return static_cast<bool>(n); }
  std::string s() const { return gosoap::Text(n); }
  bool b() const { return ParseBool(s()); }
  int i() const { return ParseInt(s()); }
  double d() const { return ParseDouble(s()); }
  std::string attr(const char* name) const { return n.attribute(name).value(); }
  bool battr(const char* name) const { return ParseBool(attr(name)); }
  double dattr(const char* name) const { return ParseDouble(attr(name)); }
  int iattr(const char* name) const { return ParseInt(attr(name)); }

  static bool ParseBool(const std::string& t) { return t == "true" || t == "1"; }
  static int ParseInt(const std::string& t) {
    int v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  static double ParseDouble(const std::string& t) {
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
};

// ---- capabilities ----

DeviceCapabilities ReadDevice(X d) {
  DeviceCapabilities out;
  out.XAddr = d["XAddr"].s();
  auto n = d["Network"];
  out.Network = {n["IPFilter"].b(), n["ZeroConfiguration"].b(), n["IPVersion6"].b(), n["DynDNS"].b(),
                 {n["Extension"]["Dot11Configuration"].b()}};
  auto s = d["System"];
  auto& sys = out.System;
  sys.DiscoveryResolve = s["DiscoveryResolve"].b();
  sys.DiscoveryBye = s["DiscoveryBye"].b();
  sys.RemoteDiscovery = s["RemoteDiscovery"].b();
  sys.SystemBackup = s["SystemBackup"].b();
  sys.SystemLogging = s["SystemLogging"].b();
  sys.FirmwareUpgrade = s["FirmwareUpgrade"].b();
  for (auto v : s.all("SupportedVersions")) sys.SupportedVersions.push_back({v["Major"].i(), v["Minor"].i()});
  auto se = s["Extension"];
  sys.Extension = {se["HttpFirmwareUpgrade"].b(), se["HttpSystemBackup"].b(), se["HttpSystemLogging"].b(),
                   se["HttpSupportInformation"].b()};
  auto io = d["IO"];
  out.IO.InputConnectors = io["InputConnectors"].i();
  out.IO.RelayOutputs = io["RelayOutputs"].i();
  out.IO.Extension.Auxiliary = io["Extension"]["Auxiliary"].b();
  for (auto c : io["Extension"].all("AuxiliaryCommands")) out.IO.Extension.AuxiliaryCommands.push_back(c.s());
  auto sec = d["Security"];
  out.Security = {sec["TLS1.1"].b(),          sec["TLS1.2"].b(),       sec["OnboardKeyGeneration"].b(),
                  sec["AccessPolicyConfig"].b(), sec["X.509Token"].b(), sec["SAMLToken"].b(),
                  sec["KerberosToken"].b(),   sec["RELToken"].b(),     {sec["Extension"]["TLS1.0"].b()}};
  return out;
}

CapabilitiesExtension ReadCapabilitiesExtension(X e) {
  CapabilitiesExtension out;
  auto io = e["DeviceIO"];
  out.DeviceIO = {io["XAddr"].s(),       io["VideoSources"].i(), io["VideoOutputs"].i(),
                  io["AudioSources"].i(), io["AudioOutputs"].i(), io["RelayOutputs"].i()};
  out.Display = {e["Display"]["XAddr"].s(), e["Display"]["FixedLayout"].b()};
  auto r = e["Recording"];
  out.Recording = {r["XAddr"].s(),          r["ReceiverSource"].b(), r["MediaProfileSource"].b(),
                   r["DynamicRecordings"].b(), r["DynamicTracks"].b(), r["MaxStringLength"].i()};
  out.Search = {e["Search"]["XAddr"].s(), e["Search"]["MetadataSearch"].b()};
  out.Replay = {e["Replay"]["XAddr"].s()};
  auto rc = e["Receiver"];
  out.Receiver = {rc["XAddr"].s(),         rc["RTP_Multicast"].b(),      rc["RTP_TCP"].b(), rc["RTP_RTSP_TCP"].b(),
                  rc["SupportedReceivers"].i(), rc["MaximumRTSPURILength"].i()};
  out.AnalyticsDevice = {e["AnalyticsDevice"]["XAddr"].s(), e["AnalyticsDevice"]["RuleSupport"].b()};
  return out;
}

// ---- network interfaces: a field is set only when its element is there ----

void SetText(std::string& f, X n) {
  if (n) f = n.s();
}
void SetBool(bool& f, X n) {
  if (n) f = n.b();
}
void SetInt(int& f, X n) {
  if (n) f = n.i();
}

PrefixedIPAddress ReadPrefixed(X n) { return {n["Address"].s(), n["PrefixLength"].i()}; }
void SetPrefixedList(std::vector<PrefixedIPAddress>& f, X parent, std::string_view name) {
  auto items = parent.all(name);
  if (items.empty()) return;
  f.clear();
  for (auto n : items) f.push_back(ReadPrefixed(n));
}

void ReadLinkSettings(NetworkInterfaceConnectionSetting& l, X n) {
  SetBool(l.AutoNegotiation, n["AutoNegotiation"]);
  SetInt(l.Speed, n["Speed"]);
  SetText(l.Duplex, n["Duplex"]);
}

void ReadNetworkInterface(NetworkInterface& out, X n) {
  if (auto t = n.n.attribute("token")) out.Token = t.value();
  SetBool(out.Enabled, n["Enabled"]);
  if (auto info = n["Info"]) {
    SetText(out.Info.Name, info["Name"]);
    SetText(out.Info.HwAddress, info["HwAddress"]);
    SetInt(out.Info.MTU, info["MTU"]);
  }
  if (auto link = n["Link"]) {
    if (auto a = link["AdminSettings"]) ReadLinkSettings(out.Link.AdminSettings, a);
    if (auto o = link["OperSettings"]) ReadLinkSettings(out.Link.OperSettings, o);
    SetInt(out.Link.InterfaceType, link["InterfaceType"]);
  }
  if (auto v4 = n["IPv4"]) {
    SetBool(out.IPv4.Enabled, v4["Enabled"]);
    if (auto c = v4["Config"]) {
      SetPrefixedList(out.IPv4.Config.Manual, c, "Manual");
      if (auto l = c["LinkLocal"]) out.IPv4.Config.LinkLocal = ReadPrefixed(l);
      if (auto f = c["FromDHCP"]) out.IPv4.Config.FromDHCP = ReadPrefixed(f);
      SetBool(out.IPv4.Config.DHCP, c["DHCP"]);
    }
  }
  if (auto v6 = n["IPv6"]) {
    SetBool(out.IPv6.Enabled, v6["Enabled"]);
    if (auto c = v6["Config"]) {
      auto& k = out.IPv6.Config;
      SetBool(k.AcceptRouterAdvert, c["AcceptRouterAdvert"]);
      SetText(k.DHCP, c["DHCP"]);
      SetPrefixedList(k.Manual, c, "Manual");
      SetPrefixedList(k.LinkLocal, c, "LinkLocal");
      SetPrefixedList(k.FromDHCP, c, "FromDHCP");
      SetPrefixedList(k.FromRA, c, "FromRA");
    }
  }
  if (auto e = n["Extension"]) {
    SetInt(out.Extension.InterfaceType, e["InterfaceType"]);
    auto wifi = e.all("Dot11");
    if (!wifi.empty()) out.Extension.Dot11.clear();
    for (auto w : wifi) {
      auto sec = w["Security"];
      out.Extension.Dot11.push_back({w["SSID"].s(), w["Mode"].s(), w["Alias"].s(), w["Priority"].s(),
                                     {sec["Mode"].s(), sec["Algorithm"].s(), sec["Dot1X"].s()}});
    }
  }
}

DateTime ReadDateTime(X n) {
  return {{n["Date"]["Year"].i(), n["Date"]["Month"].i(), n["Date"]["Day"].i()},
          {n["Time"]["Hour"].i(), n["Time"]["Minute"].i(), n["Time"]["Second"].i()}};
}

// ---- PTZ ----

PTZVector ReadVector(X v) {
  return {{v["PanTilt"].dattr("x"), v["PanTilt"].dattr("y"), v["PanTilt"].attr("space")},
          {v["Zoom"].dattr("x"), v["Zoom"].attr("space")}};
}

PTZPresetTourSpot ReadTourSpot(X s) {
  auto d = s["PresetDetail"];
  return {{d["PresetToken"].s(), d["Home"].b(), ReadVector(d["PTZPosition"])}, ReadVector(s["Speed"]),
          s["StayTime"].s()};
}

// ---- profiles ----

MulticastConfiguration ReadMulticast(X m) {
  auto a = m["Address"];
  return {{a["Type"].s(), a["IPv4Address"].s(), a["IPv6Address"].s()}, m["Port"].i(), m["TTL"].i(),
          m["AutoStart"].b()};
}

std::vector<Config> ReadConfigs(X parent, std::string_view name) {
  std::vector<Config> out;
  for (auto c : parent.all(name)) {
    Config cfg{c.attr("Name"), c.attr("Type"), {}};
    for (auto s : c["Parameters"].all("SimpleItem")) cfg.Parameters.SimpleItem.push_back({s.attr("Name"), s.attr("Value")});
    for (auto e : c["Parameters"].all("ElementItem")) cfg.Parameters.ElementItem.push_back({e.attr("Name")});
    out.push_back(std::move(cfg));
  }
  return out;
}

VideoEncoderConfiguration ReadVideoEncoder(X v) {
  VideoEncoderConfiguration out;
  out.Token = v.attr("token");
  out.Name = v["Name"].s();
  out.UseCount = v["UseCount"].i();
  out.Encoding = v["Encoding"].s();
  out.Resolution = {v["Resolution"]["Width"].i(), v["Resolution"]["Height"].i()};
  out.Quality = v["Quality"].d();
  auto rc = v["RateControl"];
  out.RateControl = {rc["FrameRateLimit"].i(), rc["EncodingInterval"].i(), rc["BitrateLimit"].i()};
  out.MPEG4 = {v["MPEG4"]["GovLength"].i(), v["MPEG4"]["Mpeg4Profile"].s()};
  out.H264 = {v["H264"]["GovLength"].i(), v["H264"]["H264Profile"].s()};
  out.Multicast = ReadMulticast(v["Multicast"]);
  out.SessionTimeout = v["SessionTimeout"].s();
  return out;
}

PTZConfiguration ReadPTZConfiguration(X p) {
  PTZConfiguration out;
  out.Token = p.attr("token");
  out.Name = p["Name"].s();
  out.UseCount = p["UseCount"].i();
  out.NodeToken = p["NodeToken"].s();
  out.DefaultAbsolutePantTiltPositionSpace = p["DefaultAbsolutePantTiltPositionSpace"].s();
  out.DefaultAbsoluteZoomPositionSpace = p["DefaultAbsoluteZoomPositionSpace"].s();
  out.DefaultRelativePanTiltTranslationSpace = p["DefaultRelativePanTiltTranslationSpace"].s();
  out.DefaultRelativeZoomTranslationSpace = p["DefaultRelativeZoomTranslationSpace"].s();
  out.DefaultContinuousPanTiltVelocitySpace = p["DefaultContinuousPanTiltVelocitySpace"].s();
  out.DefaultContinuousZoomVelocitySpace = p["DefaultContinuousZoomVelocitySpace"].s();
  out.DefaultPTZSpeed = ReadVector(p["DefaultPTZSpeed"]);
  out.DefaultPTZTimeout = p["DefaultPTZTimeout"].s();
  auto pt = p["PanTiltLimits"]["Range"];
  out.PanTiltLimits.Range = {pt["URI"].s(),
                             {pt["XRange"]["Min"].d(), pt["XRange"]["Max"].d()},
                             {pt["YRange"]["Min"].d(), pt["YRange"]["Max"].d()}};
  auto z = p["ZoomLimits"]["Range"];
  out.ZoomLimits.Range = {z["URI"].s(), {z["XRange"]["Min"].d(), z["XRange"]["Max"].d()}};
  return out;
}

Profile ReadProfile(X p) {
  Profile out;
  out.Token = p.attr("token");
  out.Fixed = p.battr("fixed");
  out.Name = p["Name"].s();
  auto vs = p["VideoSourceConfiguration"];
  auto b = vs["Bounds"];
  out.VideoSourceConfiguration = {vs.attr("token"),
                                  vs["Name"].s(),
                                  vs["UseCount"].i(),
                                  vs["SourceToken"].s(),
                                  {b.iattr("x"), b.iattr("y"), b.iattr("width"), b.iattr("height")},
                                  {{vs["Extension"]["Rotate"]["Mode"].s(), vs["Extension"]["Rotate"]["Degree"].i()}}};
  auto as = p["AudioSourceConfiguration"];
  out.AudioSourceConfiguration = {as.attr("token"), as["Name"].s(), as["UseCount"].i(), as["SourceToken"].s()};
  out.VideoEncoderConfiguration = ReadVideoEncoder(p["VideoEncoderConfiguration"]);
  auto ae = p["AudioEncoderConfiguration"];
  out.AudioEncoderConfiguration = {ae.attr("token"),       ae["Name"].s(),       ae["UseCount"].i(),
                                   ae["Encoding"].s(),     ae["Bitrate"].i(),    ae["SampleRate"].i(),
                                   ReadMulticast(ae["Multicast"]), ae["SessionTimeout"].s()};
  auto va = p["VideoAnalyticsConfiguration"];
  out.VideoAnalyticsConfiguration = {va.attr("token"), va["Name"].s(), va["UseCount"].i(),
                                     {ReadConfigs(va["AnalyticsEngineConfiguration"], "AnalyticsModule")},
                                     {ReadConfigs(va["RuleEngineConfiguration"], "Rule")}};
  out.PTZConfiguration = ReadPTZConfiguration(p["PTZConfiguration"]);
  auto md = p["MetadataConfiguration"];
  out.MetadataConfiguration = {md.attr("token"),
                               md["Name"].s(),
                               md["UseCount"].i(),
                               {md["PTZStatus"]["Status"].b(), md["PTZStatus"]["Position"].b()},
                               md["Analytics"].b(),
                               ReadMulticast(md["Multicast"]),
                               md["SessionTimeout"].s(),
                               {ReadConfigs(md["AnalyticsEngineConfiguration"], "AnalyticsModule")}};
  auto ao = p["Extension"]["AudioOutputConfiguration"];
  out.Extension.AudioOutputConfiguration = {ao.attr("token"),      ao["Name"].s(),        ao["UseCount"].i(),
                                            ao["OutputToken"].s(), ao["SendPrimacy"].s(), ao["OutputLevel"].i()};
  auto ad = p["Extension"]["AudioDecoderConfiguration"];
  out.Extension.AudioDecoderConfiguration = {ad.attr("token"), ad["Name"].s(), ad["UseCount"].i()};
  return out;
}

}  // namespace

Capabilities ReadGetCapabilitiesResponse(const pugi::xml_node& response) {
  X c = X{response}["Capabilities"];
  Capabilities out;
  auto a = c["Analytics"];
  out.Analytics = {a["XAddr"].s(), a["RuleSupport"].b(), a["AnalyticsModuleSupport"].b()};
  out.Device = ReadDevice(c["Device"]);
  auto e = c["Events"];
  out.Events = {e["XAddr"].s(), e["WSSubscriptionPolicySupport"].b(), e["WSPullPointSupport"].b(),
                e["WSPausableSubscriptionManagerInterfaceSupport"].b()};
  out.Imaging = {c["Imaging"]["XAddr"].s()};
  auto m = c["Media"];
  auto sc = m["StreamingCapabilities"];
  out.Media = {m["XAddr"].s(),
               {sc["RTPMulticast"].b(), sc["RTP_TCP"].b(), sc["RTP_RTSP_TCP"].b()},
               {{m["Extension"]["ProfileCapabilities"]["MaximumNumberOfProfiles"].i()}}};
  out.PTZ = {c["PTZ"]["XAddr"].s()};
  out.Extension = ReadCapabilitiesExtension(c["Extension"]);
  return out;
}

DeviceInformation ReadGetDeviceInformationResponse(const pugi::xml_node& response) {
  X r{response};
  return {r["Manufacturer"].s(), r["Model"].s(), r["FirmwareVersion"].s(), r["SerialNumber"].s(),
          r["HardwareId"].s()};
}

NetworkInterface ReadGetNetworkInterfacesResponse(const pugi::xml_node& response) {
  NetworkInterface out;
  for (auto n : X{response}.all("NetworkInterfaces")) ReadNetworkInterface(out, n);
  return out;
}

StorageConfiguration ReadGetStorageConfigurationsResponse(const pugi::xml_node& response) {
  X c = X{response}["StorageConfigurations"];
  X d = c["Data"];
  return {c.attr("token"),
          {d.attr("type"), d["LocalPath"].s(), d["StorageUri"].s(), {d["User"]["UserName"].s(), d["User"]["Password"].s()}}};
}

SystemDateTime ReadGetSystemDateAndTimeResponse(const pugi::xml_node& response) {
  X t = X{response}["SystemDateAndTime"];
  return {t["DateTimeType"].s(), t["DaylightSavings"].b(), {t["TimeZone"]["TZ"].s()}, ReadDateTime(t["UTCDateTime"]),
          ReadDateTime(t["LocalDateTime"])};
}

std::string ReadSystemRebootResponse(const pugi::xml_node& response) { return X{response}["Message"].s(); }

std::vector<Profile> ReadGetProfilesResponse(const pugi::xml_node& response) {
  std::vector<Profile> out;
  for (auto p : X{response}.all("Profiles")) out.push_back(ReadProfile(p));
  return out;
}

MediaUri ReadMediaUriResponse(const pugi::xml_node& response) {
  X m = X{response}["MediaUri"];
  return {m["Uri"].s(), m["InvalidAfterConnect"].b(), m["InvalidAfterReboot"].b(), m["Timeout"].s()};
}

std::vector<PTZPreset> ReadGetPresetsResponse(const pugi::xml_node& response) {
  std::vector<PTZPreset> out;
  for (auto p : X{response}.all("Preset")) out.push_back({p.attr("token"), p["Name"].s(), ReadVector(p["PTZPosition"])});
  return out;
}

std::string ReadSetPresetResponse(const pugi::xml_node& response) { return X{response}["PresetToken"].s(); }

GetPresetToursResponse ReadGetPresetToursResponse(const pugi::xml_node& response) {
  X t = X{response}["PresetTour"];
  GetPresetToursResponse out;
  auto& tour = out.PresetTour;
  tour.Token = t.attr("token");
  tour.Name = t["Name"].s();
  tour.Status = {t["Status"]["State"].s(), ReadTourSpot(t["Status"]["CurrentTourSpot"])};
  tour.AutoStart = t["AutoStart"].b();
  auto sc = t["StartingCondition"];
  tour.StartingCondition = {sc.battr("RandomPresetOrder"), sc["RecurringTime"].i(), sc["RecurringDuration"].s(),
                            sc["Direction"].s()};
  for (auto s : t.all("TourSpot")) tour.TourSpot.push_back(ReadTourSpot(s));
  return out;
}

}  // namespace onvif
