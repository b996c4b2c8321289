// PTZ moves, presets and snapshots of registered cameras.
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <fstream>

#include "lib/onvifsdk/core/core.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/logger/slog.h"

namespace onvifsdk {

namespace asio = boost::asio;

namespace {

// One named move as signs: pan, tilt and zoom are each -1, 0 or 1, and the speed is applied later,
// in Velocity.
struct Direction {
  const char* cmd;
  int pan, tilt, zoom;
};
// Right, up and zoom in are the positive directions. A diagonal sets two axes at once, so TOP_LEFT
// is pan -1 and tilt 1. Names must be in upper case here, because Velocity raises the command
// before it compares.
constexpr Direction kDirections[] = {
    {"TOP", 0, 1, 0},          {"BOTTOM", 0, -1, 0},     {"LEFT", -1, 0, 0},      {"RIGHT", 1, 0, 0},
    {"TOP_LEFT", -1, 1, 0},    {"TOP_RIGHT", 1, 1, 0},   {"BOTTOM_LEFT", -1, -1, 0}, {"BOTTOM_RIGHT", 1, -1, 0},
    {"ZOOM_IN", 0, 0, 1},      {"ZOOM_OUT", 0, 0, -1},
};

// Turns a command name and a speed in percent into a velocity vector, or nullopt when the name is
// not in the table. LEFT at speed 50 gives s = 0.5, so PanTilt.X is -0.5 while PanTilt.Y and
// Zoom.X are 0. Callers turn nullopt into kErrUnsupported.
std::optional<onvif::PTZSpeed> Velocity(std::string cmd, int speed) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char c) { return std::toupper(c); });
  // The divisor is a double on purpose: with integers a speed of 50 would become 0.
  double s = speed / 100.0;
  for (const auto& d : kDirections)
    if (cmd == d.cmd) {
      onvif::PTZSpeed v;
      v.PanTilt.X = d.pan * s;
      v.PanTilt.Y = d.tilt * s;
      v.Zoom.X = d.zoom * s;
      return v;
    }
  return std::nullopt;
}

// A device id or profile token named in a file name must not leave the snapshot folder.
bool SafeFilePart(const std::string& s) {
  // "." and ".." are refused as whole names, both kinds of slash anywhere in the text. A NUL is
  // refused too, since it would end the path early once that is handed to the system as a C
  // string.
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// The host of "scheme://[user@]host[:port]/path" or of "host[:port]", lower-cased, without
// the brackets of an IPv6 address.
std::string HostOf(std::string_view s) {
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  // The last '@' counts, so a user part that itself contains an '@' is dropped whole.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it ends at ']' and not at the first ':'.
  if (s.starts_with('[')) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Builds the value of an HTTP Basic Authorization header: user and password joined by a colon,
// then Base64.
std::string Basic(const std::string& user, const std::string& pass) {
  std::string in = user + ":" + pass;
  // Base64 writes four characters for every three bytes begun, so 7 bytes need 4 * ((7 + 2) / 3) =
  // 12. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // its result does not count that NUL.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace

// Starts a move that carries no end time of its own: the empty timeout leaves the element out of
// the request, and PTZStopControll is the counterpart that ends the move. Success means the camera
// answered with readable XML, as the call below does not judge the HTTP status.
asio::awaitable<std::expected<void, std::string>> Core::PTZControll(std::string deviceID, std::string token,
                                                                    std::string cmd, int speed) {
  auto dev = co_await getDev(deviceID);
  if (!dev) co_return std::unexpected(dev.error().text);
  auto v = Velocity(cmd, speed);
  if (!v) co_return std::unexpected(std::string(kErrUnsupported));
  auto r = co_await onvif::sdkptz::Call_ContinuousMove(*dev, token, *v, "");
  if (!r) co_return std::unexpected(std::string(kErrBadArgs));
  co_return std::expected<void, std::string>{};
}

// Stops both pan/tilt and zoom, whichever of them PTZControll had started.
asio::awaitable<std::expected<void, std::string>> Core::PTZStopControll(std::string deviceID, std::string token) {
  auto dev = co_await getDev(deviceID);
  if (!dev) co_return std::unexpected(dev.error().text);
  auto r = co_await onvif::sdkptz::Call_Stop(*dev, token, true, true);
  if (!r) co_return std::unexpected(std::string(kErrBadArgs));
  co_return std::expected<void, std::string>{};
}

// Uses the direction table for a distance instead of a velocity: LEFT at 25 asks for a pan
// translation of -0.25. The request's Speed keeps its defaults and is still sent.
asio::awaitable<std::expected<void, std::string>> Core::PTZRelativeControl(std::string deviceID, std::string token,
                                                                           std::string cmd, int speed) {
  auto dev = co_await getDev(deviceID);
  if (!dev) co_return std::unexpected(dev.error().text);
  auto v = Velocity(cmd, speed);
  if (!v) co_return std::unexpected(std::string(kErrUnsupported));
  onvif::RelativeMove req;
  req.ProfileToken = token;
  req.Translation.PanTilt = v->PanTilt;
  auto r = co_await onvif::sdkptz::Call_RelativeMove(*dev, req);
  if (!r) co_return std::unexpected(std::string(kErrBadArgs));
  co_return std::expected<void, std::string>{};
}

// Flattens the nested position of a preset into one row: token, name, pan, tilt, zoom. The order
// of the braces has to match the fields of PresetQueryOutput.
asio::awaitable<std::expected<std::vector<PresetQueryOutput>, std::string>> Core::PresetQuery(std::string deviceID,
                                                                                             std::string token) {
  auto r = co_await onDevice(std::move(deviceID), onvif::sdkptz::Call_GetPresets, std::move(token));
  if (!r) co_return std::unexpected(r.error());
  std::vector<PresetQueryOutput> out;
  for (const auto& p : *r) out.push_back({p.Token, p.Name, p.PTZPosition.PanTilt.X, p.PTZPosition.PanTilt.Y, p.PTZPosition.Zoom.X});
  co_return out;
}

// Dispatches on the exact upper-case command; unlike Velocity it does not change the case first.
// The numeric preset becomes the token text, 7 turning into "7", and ChannelID serves as the
// profile token. GOTO and DELETE answer with an empty string, SET with the token the camera
// returned.
asio::awaitable<std::expected<std::string, std::string>> Core::PresetControl(PresetControlInput in) {
  std::string token = std::to_string(in.Preset);
  if (in.Cmd == "GOTO") {
    auto r = co_await GotoPreset(in.DeviceID, in.ChannelID, token);
    if (!r) co_return std::unexpected(r.error());
    co_return std::string();
  }
  if (in.Cmd == "DELETE") {
    auto r = co_await RemovePreset(in.DeviceID, in.ChannelID, token);
    if (!r) co_return std::unexpected(r.error());
    co_return std::string();
  }
  if (in.Cmd == "SET") co_return co_await SetPreset(in.DeviceID, in.ChannelID, token, in.Name);
  co_return std::unexpected(std::string(kErrNoCommand));
}

// Not a coroutine itself: it has no co_await or co_return and hands onDevice's awaitable to the
// caller, who awaits it. The other one-line wrappers below work the same way.
asio::awaitable<std::expected<void, std::string>> Core::GotoPreset(std::string deviceID, std::string token,
                                                                  std::string presetToken) {
  onvif::PTZSpeed zero;  // a named value: g++ 12 mishandles a braced temporary as a coroutine argument
  return onDevice(std::move(deviceID), onvif::sdkptz::Call_GotoPreset, std::move(token), std::move(presetToken), zero);
}

asio::awaitable<std::expected<std::string, std::string>> Core::SetPreset(std::string deviceID, std::string token,
                                                                        std::string presetToken,
                                                                        std::string presetName) {
  // The name goes ahead of the token here, the reverse of this method's own parameters, because
  // Call_SetPreset takes them in that order. Both are strings, so the compiler would not notice a
  // swap.
  return onDevice(std::move(deviceID), onvif::sdkptz::Call_SetPreset, std::move(token), std::move(presetName),
                  std::move(presetToken));
}

asio::awaitable<std::expected<void, std::string>> Core::RemovePreset(std::string deviceID, std::string token,
                                                                    std::string presetToken) {
  return onDevice(std::move(deviceID), onvif::sdkptz::Call_RemovePreset, std::move(token), std::move(presetToken));
}

asio::awaitable<std::expected<onvif::GetPresetToursResponse, std::string>> Core::GetPresetTours(std::string deviceID,
                                                                                               std::string token) {
  return onDevice(std::move(deviceID), onvif::sdkptz::Call_GetPresetTours, std::move(token));
}

// A device that cannot be had is an error; a failed call comes back as an empty message.
asio::awaitable<std::expected<std::string, std::string>> Core::SystemReboot(std::string deviceID) {
  auto dev = co_await getDev(deviceID);
  if (!dev) co_return std::unexpected(dev.error().text);
  auto r = co_await onvif::sdkdevice::Call_SystemReboot(*dev);
  co_return r ? *r : std::string();
}

// Asks the camera where its picture is, downloads it and hands it over for writing to the snapshot
// folder. Success means the picture was fetched; the result of the write is only logged.
asio::awaitable<std::expected<void, std::string>> Core::RefreshSnapshot(std::string deviceID, std::string token) {
  std::string user, pass, addr;
  {
    // The fields are copied inside a block so that the mutex is released before the next co_await.
    // Held across a suspension, it would block other users of devices_ and might be unlocked on a
    // different thread.
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) co_return std::unexpected(std::string(kErrNoDevice));
    user = it->second.UserName;
    pass = it->second.Password;
    addr = it->second.IP;
  }
  auto dev = co_await getDev(deviceID);
  if (!dev) {
    slog::Error("onvif.NewDevice", slog::Err(dev.error().text));
    co_return std::unexpected(std::string(kErrBadArgs));
  }
  {
    // Looked up afresh, because the device may have been removed while getDev was suspended and
    // the earlier iterator may no longer be valid. The token must also be a known channel of the
    // device.
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end() || !it->second.Channel.count(token)) co_return std::unexpected(std::string(kErrNoDevice));
  }
  auto uri = co_await onvif::sdkmedia::Call_GetSnapshotUri(*dev, token);
  if (!uri) co_return std::unexpected(uri.error().text);
  // With no folder configured the method ends here successfully, after the camera has given an
  // address but before anything is downloaded.
  if (opt_.snapshotDir.empty()) co_return std::expected<void, std::string>{};
  if (!SafeFilePart(deviceID) || !SafeFilePart(token)) co_return std::unexpected(std::string(kErrBadArgs));
  // The address comes from the device: its credentials go only to the device's own host.
  base::HttpHeaders h;
  if (!HostOf(addr).empty() && HostOf(uri->Uri) == HostOf(addr))
    h["Authorization"] = {Basic(user, pass)};
  else
    slog::Warn("GetSnapshot: snapshot address on another host, sent without credentials",
               slog::String("device_id", deviceID), slog::String("host", HostOf(uri->Uri)));
  auto http = opt_.http ? opt_.http : &onvif::SharedHttpClient();
  auto resp = co_await onvif::HttpDo(*http, base::HttpMethodGet, uri->Uri, std::move(h), "");
  if (resp.err) co_return std::unexpected(resp.err.Text());
  // Whatever the camera answers is kept, as the picture of the channel.
  std::string path = opt_.snapshotDir + "/" + deviceID + "_" + token + ".jpeg";
  // Shared ownership keeps the picture alive after this coroutine has ended, and copying the task
  // copies a pointer instead of the image.
  auto body = std::make_shared<std::vector<uint8_t>>(std::move(resp.body));
  // The file is written in a separate task, so this coroutine does not wait for the disk.
  // Truncation replaces the channel's previous picture, and the check after the write also catches
  // a file that could not be opened.
  conc::PostBlocking([path, body] {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
    if (!f) slog::Error("GetSnapshot", slog::String("file", path), slog::Err("write failed"));
  });
  co_return std::expected<void, std::string>{};
}

}  // namespace onvifsdk
