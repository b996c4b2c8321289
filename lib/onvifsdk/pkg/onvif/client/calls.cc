/*
 * Builds ONVIF requests as small XML trees, sends them through Device::CallMethod and decodes the
 * replies into typed records. Most calls follow one path: Req collects the elements, Done
 * serialises them, Call sends the request and ReadAndParse picks the response element that a Read
 * function decodes. Failures travel as Error values whose text tells a failed send from an
 * unreadable reply. A fault that is valid XML passes through that path as a reply without the
 * expected element; only calls that add StatusCheck or test the status themselves turn it into an
 * error.
 */
#include "lib/onvifsdk/pkg/onvif/client/calls.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include <pugixml.hpp>

#include "lib/onvifsdk/pkg/onvif/gosoap/soap.h"
#include "lib/pkg/logger/slog.h"

namespace onvif {

namespace asio = boost::asio;

// Writes the number in scientific form first, just to learn its decimal exponent, then picks the
// final form. 123456.5 has exponent 5 and is written in fixed form; 1000000 has exponent 6 and
// becomes "1e+06"; 0.0001 has exponent -4 and stays fixed. The value must be finite, since the
// exponent is read back from the text.
std::string FormatNumber(double v) {
  // Negative zero compares equal to 0, so its sign has to be asked for separately. It can occur in
  // practice: a direction of -1 times a speed of 0 gives -0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Large enough for both forms: the shortest scientific text of a double is at most 24
  // characters, and the fixed form is used just for exponents from -4 to 5. That is why the error
  // codes of to_chars are not looked at.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  // The text after the 'e' carries its sign, as in "+05" or "-05", and std::stoi accepts both.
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
  // A handle into doc, not a copy, so it is usable only while this Req exists.
  pugi::xml_node root;
  explicit Req(const char* name) { root = doc.append_child(name); }
  // Returns the builder so that calls can be chained. The order of the calls is the order of the
  // elements, which matters because ONVIF schemas define their requests as sequences.
  Req& Text(const char* name, const std::string& v) {
    root.append_child(name).text() = v.c_str();
    return *this;
  }
  // Serialises while doc is still alive; in a chained expression the temporary Req is gone once
  // the full expression ends.
  Request Done(Service s, std::string action) { return Request{s, std::move(action), gosoap::Serialize(root)}; }
};

// Appends one element holding PanTilt and Zoom children. All attributes are written even when they
// are zero or empty: a pan of -0.5 and a tilt of 0.5 give x "-0.5", y "0.5" and an empty space.
// The prefix goes on the children only; RelativeMove passes an empty one for its translation.
void AddSpeed(pugi::xml_node parent, const char* name, const PTZSpeed& sp, const char* prefix) {
  auto n = parent.append_child(name);
  auto pt = n.append_child((std::string(prefix) + "PanTilt").c_str());
  // The temporary string lives to the end of the statement, and pugixml copies the value on
  // assignment.
  pt.append_attribute("x") = FormatNumber(sp.PanTilt.X).c_str();
  pt.append_attribute("y") = FormatNumber(sp.PanTilt.Y).c_str();
  pt.append_attribute("space") = sp.PanTilt.Space.c_str();
  auto z = n.append_child((std::string(prefix) + "Zoom").c_str());
  z.append_attribute("x") = FormatNumber(sp.Zoom.X).c_str();
  z.append_attribute("space") = sp.Zoom.Space.c_str();
}

// One answer on its way from ReadAndParse to a typed call. The response node is a handle into the
// parsed document, so it must not be used after that document is gone.
struct Reply {
  int status = 0;
  gosoap::Envelope env;
  pugi::xml_node response;
};

// Reads the body into the operation's response element ("reply: decode: ..." when not XML).
// The library's own console line for every reply, on standard error: UTC time, level, message
// and fields.
void ConsoleRPC(int status, std::string_view action) {
  namespace http = boost::beast::http;
  // The formatted time takes 20 characters and a NUL.
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime shares one static buffer between threads.
  gmtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // A code that Beast does not know still yields a reason text. The result is a view without a
  // guaranteed NUL, hence the explicit lengths in the format below.
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  // A status of 200 for GetProfiles prints the time, then DEBUG RPC msg="200 OK" status=200
  // action=GetProfiles. One fprintf call writes the whole line, so lines from several threads do
  // not mix.
  std::fprintf(stderr, "%s DEBUG RPC msg=\"%d %.*s\" status=%d action=%.*s\n", ts, status,
               static_cast<int>(reason.size()), reason.data(), status, static_cast<int>(action.size()), action.data());
}

Result<Reply> ReadAndParse(const base::HttpResponse& r, std::string_view action) {
  // Logged ahead of parsing, so a reply that is not XML shows up on the console as well.
  ConsoleRPC(static_cast<int>(r.status), action);
  std::string_view body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
  auto env = gosoap::ParseDocument(body);
  if (!env) return std::unexpected(Error{"reply: decode: " + env.error()});
  // The status is carried along without being judged; that is left to the caller.
  Reply out{static_cast<int>(r.status), *env, {}};
  // The element is found by the action's name plus "Response", so the action given to Done must be
  // the exact operation name: "GetPresets" leads to "GetPresetsResponse".
  out.response = gosoap::Child(env->Body(), std::string(action) + "Response");
  return out;
}

// The common path of the typed calls. Both parameters are taken by value, so the coroutine owns
// them across its suspension even when the caller passed temporaries.
asio::awaitable<Result<Reply>> Call(Device d, Request req) {
  auto action = req.action;
  auto resp = co_await d.CallMethod(req);
  if (!resp) co_return std::unexpected(Error{"call: " + resp.error().text});
  co_return ReadAndParse(*resp, action);
}

// For the calls that judge the status: the fault's reason, flagged when it refuses credentials.
Result<void> StatusCheck(const Reply& r) {
  // Exactly 200 passes; other success codes are treated as refusals too.
  if (r.status == 200) return {};
  auto f = gosoap::ReadFault(r.env.Fault());
  // Two signs mark refused credentials, since a device may report them with status 401 or with an
  // authentication fault under another status.
  return std::unexpected(Error{f.Reason, r.status == 401 || gosoap::IsAuthFault(f)});
}

}  // namespace

namespace sdkdevice {

// Does not judge the status, so a fault that is XML is decoded like a reply with nothing in it.
asio::awaitable<Result<Capabilities>> Call_GetCapabilities(Device d, std::string category) {
  auto r = co_await Call(d, Req("tds:GetCapabilities").Text("tds:Category", category).Done(Service::kDevice, "GetCapabilities"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadGetCapabilitiesResponse(r->response);
}

asio::awaitable<Result<DeviceInformation>> Call_GetDeviceInformation(Device d) {
  auto r = co_await Call(d, Req("tds:GetDeviceInformation").Done(Service::kDevice, "GetDeviceInformation"));
  if (!r) co_return std::unexpected(r.error());
  // Turns a refusal into an error that keeps the fault's reason and the unauthorized flag, where
  // decoding it would give a record with no information.
  if (auto st = StatusCheck(*r); !st) {
    slog::Warn("Call_GetDeviceInformation Failed", slog::Int("status", r->status));
    co_return std::unexpected(st.error());
  }
  co_return ReadGetDeviceInformationResponse(r->response);
}

// Gives a single record even if the device lists several interfaces; values from a later one
// overwrite those already read.
asio::awaitable<Result<NetworkInterface>> Call_GetNetworkInterfaces(Device d) {
  auto r = co_await Call(d, Req("tds:GetNetworkInterfaces").Done(Service::kDevice, "GetNetworkInterfaces"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadGetNetworkInterfacesResponse(r->response);
}

asio::awaitable<Result<StorageConfiguration>> Call_GetStorageConfigurations(Device d) {
  auto r = co_await Call(d, Req("tds:GetStorageConfigurations").Done(Service::kDevice, "GetStorageConfigurations"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadGetStorageConfigurationsResponse(r->response);
}

asio::awaitable<Result<SystemDateTime>> Call_GetSystemDateAndTime(Device d) {
  auto r = co_await Call(d, Req("tds:GetSystemDateAndTime").Done(Service::kDevice, "GetSystemDateAndTime"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadGetSystemDateAndTimeResponse(r->response);
}

asio::awaitable<Result<std::string>> Call_SystemReboot(Device d) {
  auto r = co_await Call(d, Req("tds:SystemReboot").Done(Service::kDevice, "SystemReboot"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadSystemRebootResponse(r->response);
}

}  // namespace sdkdevice

namespace sdkmedia {

// Checks the status before decoding, so that a refused request is not mistaken for a camera
// without profiles.
asio::awaitable<Result<std::vector<Profile>>> Call_GetProfiles(Device d) {
  auto r = co_await Call(d, Req("trt:GetProfiles").Done(Service::kMedia, "GetProfiles"));
  if (!r) co_return std::unexpected(r.error());
  if (auto st = StatusCheck(*r); !st) {
    slog::Warn("Call_GetProfiles Failed", slog::Int("status", r->status));
    co_return std::unexpected(st.error());
  }
  co_return ReadGetProfilesResponse(r->response);
}

namespace {
// Writes the protocol, then goes one level deeper for each tunnel in the chain. RTSP tunnelled in
// HTTP becomes a Transport with protocol RTSP that contains a Tunnel with protocol HTTP; a null
// tunnel ends the loop at once.
void AddTransport(pugi::xml_node parent, const Transport& t) {
  auto n = parent.append_child("onvif:Transport");
  n.append_child("onvif:Protocol").text() = t.Protocol.c_str();
  // A tunnel is a transport of its own, nested as onvif:Tunnel.
  for (auto tun = t.Tunnel; tun; tun = tun->Tunnel) {
    // Moving n to the new element makes the next tunnel a child of this one instead of a sibling.
    n = n.append_child("onvif:Tunnel");
    n.append_child("onvif:Protocol").text() = tun->Protocol.c_str();
  }
}
}  // namespace

// Goes around Call because it must see the status before the body is parsed. A refusal is
// therefore reported by its number even when its body is not XML, the fault's reason is not read,
// and no console line is printed for it.
asio::awaitable<Result<MediaUri>> Call_GetStreamUri(Device d, std::string stream, std::string protocol,
                                                    std::shared_ptr<const Transport> tunnel, std::string profileToken) {
  Req q("trt:GetStreamUri");
  auto setup = q.root.append_child("trt:StreamSetup");
  setup.append_child("onvif:Stream").text() = stream.c_str();
  AddTransport(setup, Transport{protocol, std::move(tunnel)});
  // Appended after the stream setup, which the request puts first.
  q.Text("trt:ProfileToken", profileToken);
  auto resp = co_await d.CallMethod(q.Done(Service::kMedia, "GetStreamUri"));
  if (!resp) co_return std::unexpected(Error{"call: " + resp.error().text});
  if (resp->status != 200)
    co_return std::unexpected(Error{"unexpected status code " + std::to_string(resp->status), resp->status == 401});
  auto r = ReadAndParse(*resp, "GetStreamUri");
  if (!r) co_return std::unexpected(r.error());
  co_return ReadMediaUriResponse(r->response);
}

asio::awaitable<Result<MediaUri>> Call_GetSnapshotUri(Device d, std::string profileToken) {
  auto r = co_await Call(d, Req("trt:GetSnapshotUri").Text("trt:ProfileToken", profileToken).Done(Service::kMedia, "GetSnapshotUri"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadMediaUriResponse(r->response);
}

}  // namespace sdkmedia

namespace sdkptz {

// The velocity is always sent in full, with zero for an axis that should not move. Like the other
// PTZ calls, it reports an error when sending or parsing fails, not when the camera answers with a
// fault.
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
  // The two vectors differ in their children's names: the translation's go without a prefix, the
  // speed's with "onvif:".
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
  co_return ReadGetPresetsResponse(r->response);
}

// Without a token the camera chooses one itself, so callers should keep the returned token in
// order to reach the preset later.
asio::awaitable<Result<std::string>> Call_SetPreset(Device d, std::string profileToken, std::string presetName,
                                                    std::string presetToken) {
  Req q("tptz:SetPreset");
  q.Text("tptz:ProfileToken", profileToken).Text("tptz:PresetName", presetName);
  if (!presetToken.empty()) q.Text("tptz:PresetToken", presetToken);
  auto r = co_await Call(d, q.Done(Service::kPTZ, "SetPreset"));
  if (!r) co_return std::unexpected(r.error());
  co_return ReadSetPresetResponse(r->response);
}

// The Speed element is sent even when the vector is all zero, which is what Core::GotoPreset
// passes.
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
  co_return ReadGetPresetToursResponse(r->response);
}

}  // namespace sdkptz

}  // namespace onvif
