// PTZ and preset routes: movement, presets, and the cruise and lock commands of PL devices,
// which go to the core's generic PL command.
#include <cctype>
#include <charconv>

#include "internal/web/api/device/device_api.h"

namespace api {
namespace {

// Action names of the generic PL command.
constexpr std::string_view kPLCruiseLock = "PL_COMMAND_CRUISE_LOCK";
constexpr std::string_view kPLCruise = "PL_COMMAND_CRUISE";
constexpr std::string_view kPLPresetCruise = "PL_COMMAND_PRESET_CRUISE";

constexpr std::int32_t kMinSpeed = 0, kMaxSpeed = 100;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Ids that reach the core: the path's device id, and the channel id when one is given (none
// leaves the channel empty, which the core refuses by its protocol).
std::optional<web::Error> CheckTarget(std::string_view deviceID, std::string_view channelID) {
  if (!ValidID(deviceID) || (!channelID.empty() && !ValidID(channelID)))
    return web::ErrBadRequest.Msg("ID格式有误");
  return std::nullopt;
}

// The path's preset index; a text that is not a whole integer counts as 0.
int PathIndex(std::string_view s) {
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

void Answer(http::Context& c, const media::Status& st, std::string deviceID) {
  if (!st) return web::Fail(c, st.error());
  web::Success(c, DeviceAPI::deviceIDOutput{std::move(deviceID)});
}

}  // namespace

void DeviceAPI::ptzStart(http::Context& c) const {
  PTZInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (EqualFold(in.Direction, "lock")) {
    (void)core_->PLCommonHandler(conc::Context(), id, std::string(kPLCruiseLock), R"({"enable":1})");
    return web::Success(c, deviceIDOutput{id});
  }
  if (auto e = CheckTarget(id, in.ChannelID)) return web::Fail(c, *e);
  if (in.Speed < kMinSpeed || in.Speed > kMaxSpeed)
    return web::Fail(c, web::ErrBadRequest.Withf("speed[{}] not in {}..{}", in.Speed, kMinSpeed, kMaxSpeed));
  Answer(c, core_->PTZStart(conc::Context(), id, in.ChannelID, in.Direction, in.Speed), id);
}

void DeviceAPI::ptzStop(http::Context& c) const {
  PTZInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (EqualFold(in.Direction, "lock")) {
    (void)core_->PLCommonHandler(conc::Context(), id, std::string(kPLCruiseLock), R"({"enable":0})");
    return web::Success(c, deviceIDOutput{id});
  }
  if (EqualFold(in.Direction, "cruise")) {
    (void)core_->PLCommonHandler(conc::Context(), id, std::string(kPLCruise), R"({"enable":0})");
    return web::Success(c, deviceIDOutput{id});
  }
  // The speed is not used by a stop: a stop is never refused for it.
  if (auto e = CheckTarget(id, in.ChannelID)) return web::Fail(c, *e);
  Answer(c, core_->PTZStop(conc::Context(), id, in.ChannelID, in.Direction, in.Speed), id);
}

void DeviceAPI::ptzCruise(http::Context& c) const {
  ptzCruiseInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  if (in.Presets.empty()) return web::Fail(c, web::ErrBadRequest.Msg("未选择任何预置位"));
  std::string id(c.Param("id"));
  (void)core_->PLCommonHandler(conc::Context(), id, std::string(kPLPresetCruise),
                               R"({"preset":)" + jsonx::Marshal(in.Presets) + "}");
  web::Success(c, deviceIDOutput{id});
}

Reply<web::PageOutput<std::vector<media::Core::PresetOutput>>> DeviceAPI::findPreset(http::Context&,
                                                                                     findPresetInput* in) const {
  if ((!in->DeviceID.empty() && !ValidID(in->DeviceID)) || (!in->ChannelID.empty() && !ValidID(in->ChannelID)))
    return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  auto got = core_->FindPreset(conc::Context(), in->DeviceID, in->ChannelID);
  if (!got) return std::unexpected(got.error());
  for (std::size_t i = 0; i < got->size(); ++i)
    if ((*got)[i].name.empty()) (*got)[i].name = "预置位" + std::to_string(i);
  auto total = static_cast<std::int64_t>(got->size());
  return web::PageOutput<std::vector<media::Core::PresetOutput>>{total, std::move(*got)};
}

void DeviceAPI::setPreset(http::Context& c) const {
  setPresetInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  std::string id(c.Param("id"));
  if (auto e = CheckTarget(id, in.ChannelID)) return web::Fail(c, *e);
  Answer(c, core_->SetPreset(conc::Context(), id, in.ChannelID, in.Index, in.Name), id);
}

void DeviceAPI::gotoPreset(http::Context& c) const {
  std::string id(c.Param("id")), channelID = c.Query("channel_id");
  if (auto e = CheckTarget(id, channelID)) return web::Fail(c, *e);
  Answer(c, core_->GotoPreset(conc::Context(), id, channelID, PathIndex(c.Param("index"))), id);
}

void DeviceAPI::clearPreset(http::Context& c) const {
  std::string id(c.Param("id")), channelID = c.Query("channel_id");
  if (auto e = CheckTarget(id, channelID)) return web::Fail(c, *e);
  Answer(c, core_->ClearPreset(conc::Context(), id, channelID, PathIndex(c.Param("index"))), id);
}

}  // namespace api
