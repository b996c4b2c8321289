// PTZ and presets: each finds the channel (and for most the device), picks the capability of
// the channel's protocol and hands the command to that bridge with the channel key.
#include "internal/core/media/await.h"
#include "internal/core/media/core_internal.h"

namespace media {

namespace {

// GB28181 carries the preset number in one byte of the PTZ command, and 0 is no preset.
constexpr int kMinGBPreset = 1, kMaxGBPreset = 255;

// Fills ch in place. A channel the store cannot find comes back as ErrStore like any other failed
// read, so callers cannot tell the two apart; FindPreset, which reports a missing channel as not
// found, does its own lookup.
Status LoadChannel(Storer& store, Channel& ch, const std::string& channelID) {
  if (channelID.empty()) return {};  // an empty channel: no protocol, so no capability
  if (auto r = store.GetChannel(ch, channelID); !r)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, channelID[{}])", Text(r.error()), channelID));
  return {};
}

// The stop names a missing device without the store's error, the preset commands with it.
Status LoadDevice(Storer& store, Device& dev, const std::string& deviceID, bool errPrefixWhenMissing) {
  auto r = store.GetDevice(dev, deviceID);
  if (r) return {};
  // Only a missing device becomes ErrNotFound with a message of its own; any other failed read
  // stays ErrStore, so a store outage is not reported as an absent device.
  if (NotFound(r.error())) {
    auto e = web::ErrNotFound.Msg("设备不存在");
    if (errPrefixWhenMissing)
      return std::unexpected(e.Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(r.error()), deviceID));
    return std::unexpected(e.Withf("c.store.GetDevice(&dev, deviceID[{}])", deviceID));
  }
  return std::unexpected(
      web::ErrStore.Withf("err[{}] := c.store.GetDevice(&dev, deviceID[{}])", Text(r.error()), deviceID));
}

}  // namespace

// The device ID argument is ignored: the device to move is the one named in the channel's record,
// and no device is loaded, so a missing device record does not stop the command here as it does in
// PTZStop.
Status Core::PTZStart(conc::Context, const std::string&, const std::string& channelID, const std::string& direction,
                      int32_t speed) {
  Channel ch;
  if (auto r = LoadChannel(*store_, ch, channelID); !r) return r;
  // The capability is chosen by the channel's protocol, so the channel has to be loaded first. An
  // empty channel ID gets past LoadChannel and is turned away at this lookup.
  auto ptz = Iface<PTZer>{this}.Get(ch.Protocol);
  if (!ptz) return std::unexpected(web::ErrDevice.Msg(ptz.error()));
  log_.Info("PTZControll", slog::String("DeviceID", ch.DeviceID), slog::String("ChannelID", ch.GetID()));
  if (auto r = Await((*ptz)->PTZControll(ch.DeviceID, ch.GetID(), direction, speed)); !r)
    return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

// Direction and speed are ignored, as one stop command serves whatever movement is under way. The
// device is loaded only to prove that it exists; the command is addressed from the channel's
// record.
Status Core::PTZStop(conc::Context, const std::string& deviceID, const std::string& channelID, const std::string&,
                     int32_t) {
  Device dev;
  if (auto r = LoadDevice(*store_, dev, deviceID, false); !r) return r;
  Channel ch;
  if (auto r = LoadChannel(*store_, ch, channelID); !r) return r;
  auto ptz = Iface<PTZer>{this}.Get(ch.Protocol);
  if (!ptz) return std::unexpected(web::ErrDevice.Msg(ptz.error()));
  if (auto r = Await((*ptz)->PTZStopControll(ch.DeviceID, ch.BID)); !r)
    return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

namespace {

// The shared path of SetPreset, GotoPreset and ClearPreset. Checks run in the order device,
// channel, capability, number, and the first failure is the one returned: an unknown device with
// preset 0 gives the not found error, not the range error.
Status PresetCommand(const Core& core, Storer& store, const std::string& deviceID, const std::string& channelID,
                     std::string cmd, std::string name, int preset) {
  Device dev;
  if (auto r = LoadDevice(store, dev, deviceID, true); !r) return r;
  Channel ch;
  if (auto r = LoadChannel(store, ch, channelID); !r) return r;
  auto p = Iface<Preseter>{&core}.Get(ch.Protocol);
  if (!p) return std::unexpected(web::ErrDevice.Msg(p.error()));
  // A number outside the byte would corrupt the command the device receives.
  if (Upper(ch.Protocol) == kProtocolGB28181 && (preset < kMinGBPreset || preset > kMaxGBPreset))
    return std::unexpected(
        web::ErrBadRequest.Withf("preset[{}] not in {}..{}", preset, kMinGBPreset, kMaxGBPreset));
  // For GB28181 the number is within 1..255 from here on: 255 passes, 0 and 256 have already
  // returned ErrBadRequest. For other protocols it goes to the bridge as given.
  PresetControlInput in;
  in.DeviceID = dev.ID;
  in.ChannelID = ch.GetID();
  in.Cmd = std::move(cmd);
  in.Name = std::move(name);
  in.Preset = preset;
  if (auto r = Await((*p)->PresetControl(std::move(in))); !r) return std::unexpected(web::ErrDevice.Msg(r.error()));
  return {};
}

}  // namespace

// Of the three preset commands only this one passes a name on; the other two send an empty one.
Status Core::SetPreset(conc::Context, const std::string& deviceID, const std::string& channelID, int preset,
                       const std::string& name) {
  return PresetCommand(*this, *store_, deviceID, channelID, "SET", name, preset);
}

Status Core::GotoPreset(conc::Context, const std::string& deviceID, const std::string& channelID, int preset) {
  return PresetCommand(*this, *store_, deviceID, channelID, "GOTO", "", preset);
}

// The bridge receives the word DELETE for a clear, so code that matches on Cmd must look for that
// word.
Status Core::ClearPreset(conc::Context, const std::string& deviceID, const std::string& channelID, int preset) {
  return PresetCommand(*this, *store_, deviceID, channelID, "DELETE", "", preset);
}

// Unlike the preset commands, this reads the channel before the device and sends even an empty
// channel ID to the store.
Res<std::vector<Core::PresetOutput>> Core::FindPreset(conc::Context, const std::string& deviceID,
                                                      const std::string& channelID) {
  Channel ch;
  if (auto r = store_->GetChannel(ch, channelID); !r) {
    if (NotFound(r.error()))
      return std::unexpected(web::ErrNotFound.Msg("通道不存在")
                                 .Withf("err[{}] := c.store.GetChannel(&ch, channelID[{}])", Text(r.error()),
                                        channelID));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.GetChannel(&ch, channelID)", Text(r.error())));
  }
  // A channel stored under device A but asked for with device B ends here as a bad request, before
  // B is looked up. Past this check deviceID and ch.DeviceID are equal, so the query below may use
  // either.
  if (deviceID != ch.DeviceID)
    return std::unexpected(web::ErrBadRequest.Msg("设备与通道不匹配")
                               .Withf("deviceID[{}] != ch.DeviceID[{}]", deviceID, ch.DeviceID));
  Device dev;
  // The record itself is not read afterwards; the call only makes a missing device fail before the
  // bridge is asked. The error is wrapped anew because Status and this method's result are
  // different types.
  if (auto r = LoadDevice(*store_, dev, deviceID, true); !r) return std::unexpected(r.error());
  auto p = Iface<Preseter>{this}.Get(ch.Protocol);
  if (!p) return std::unexpected(web::ErrDevice.Msg(p.error()));
  auto got = Await((*p)->PresetQuery(deviceID, ch.GetID()));
  if (!got) return std::unexpected(web::ErrDevice.Msg(got.error()));
  std::vector<PresetOutput> out;
  out.reserve(got->size());
  // The strings are moved out of the bridge's answer, so got must not be read after this loop. An
  // answer without presets gives an empty list, not an error.
  for (auto& q : *got) out.push_back(PresetOutput{std::move(q.Name), std::move(q.Token), true});
  return out;
}

Status Core::SystemCall(conc::Context, const std::string&, const std::string&) { return {}; }

}  // namespace media
