// The device operations of the facade: most forward to the device server, after checking that
// the device is online (ErrDeviceIsOffline, the device is not contacted) or at least known.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/gbsdk/core/core.h"
#include "lib/gbsdk/pkg/gosip/ptz.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace core {

namespace {

using Offline = std::unexpected<Error>;
// An unexpected converts to an expected of any value type with the same error, so this one helper
// serves plain results, lists, strings and optionals alike.
Offline IsOffline() { return std::unexpected(ErrDeviceIsOffline); }

}  // namespace

// Returns a copy of the device's state at this moment, or nothing when there is none; changing the
// copy does not change the device.
std::optional<gosip::IPC> Core::GetDevice(const std::string& device) { return sip_->GetDevice(device); }

// Forwarded without an online check, so a device that is offline can be deleted too.
asio::awaitable<Result> Core::DeleteDevice(std::string device) { co_return co_await sip_->DeleteDevice(device); }

asio::awaitable<std::pair<std::vector<gosip::Channel>, bool>> Core::FindChannels(std::string device) {
  // The lambda captures by reference. That holds because this coroutine's frame keeps the
  // parameters until the awaited work has ended; the same goes for the other OnStrand calls in
  // this file.
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::pair<std::vector<gosip::Channel>, bool>> {
    // There is no error in this return type, so an offline device looks the same as one that was
    // not found: an empty list and false.
    if (!Online(device)) co_return std::pair<std::vector<gosip::Channel>, bool>{{}, false};
    co_return co_await sip_->FindChannels(device);
  });
}

// Works on a copy and does not suspend, so it can be called outside a coroutine. An unknown
// device, an unknown channel and an offline one all give false.
bool Core::GetChannelStatus(const std::string& device, const std::string& channel) {
  auto d = sip_->GetDevice(device);  // a copy read on the strand
  // The device comes first: a channel marked online under an offline device is reported as
  // offline.
  if (!d || !d->IsOnline()) return false;
  auto ch = d->GetChannel(channel);
  return ch && ch->IsOnline();
}

Result Core::SetDeviceNotifyAddr(const std::string& device, const std::string& addr) {
  // No online check, since the address is stored on the server side and the device need not be
  // reached.
  return sip_->SetDeviceNotfiyAddr(device, addr);
}

asio::awaitable<Result> Core::RefreshCatalog(std::string device) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    // The check runs on the strand, right before the request starts. Done before the switch, it
    // could be outdated by the time the request is made, because other work on the strand may
    // change the device in between.
    if (!Online(device)) co_return IsOffline();
    co_return co_await sip_->RefreshCatalog(device);
  });
}

// Forwarded as is, so an offline device gets the device server's answer and not
// ErrDeviceIsOffline.
asio::awaitable<Result> Core::GetDeviceStatus(std::string device) { co_return co_await sip_->GetDeviceStatus(device); }

asio::awaitable<Result> Core::TeleBootControll(std::string device) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    co_return co_await sip_->TeleBootControll(device);
  });
}

// Ending a subscription needs an online device just as starting one does, because the check does
// not look at on.
asio::awaitable<Result> Core::SubscribeCatalog(std::string device, bool on) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    auto r = co_await sip_->SubscribeCatalog(device, on);
    // A failed request is logged and also returned. The offline refusal has left the function by
    // then and does not reach the log.
    if (!r) slog::Error("Subscrite", slog::Err(r.error()));
    co_return r;
  });
}

asio::awaitable<Result> Core::SubscriteAlarm(std::string device, std::string channel, bool on) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // Unlike the catalog and position subscriptions, this one also names a channel.
    auto r = co_await sip_->SubscriteAlarm(device, channel, on);
    if (!r) slog::Error("Subscrite", slog::Err(r.error()));
    co_return r;
  });
}

asio::awaitable<Result> Core::SubscribePosition(std::string device, bool on) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    auto r = co_await sip_->SubscribePosition(device, on);
    if (!r) slog::Error("Subscribe", slog::Err(r.error()));
    co_return r;
  });
}

asio::awaitable<Result> Core::PTZControll(std::string device, std::string channel, std::string command, int speed) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // PTZCode turns the command and the speed into a code and a converted speed, and that speed,
    // not the caller's number, goes into the command string. LEFT at 50 ends up as
    // A50F010280808037.
    auto [code, s] = gosip::PTZCode(command, speed);
    co_return co_await sip_->PTZControll(device, channel, gosip::CmdString(code, s));
  });
}

asio::awaitable<Result> Core::PTZStopControll(std::string device, std::string channel) {
  // Goes through PTZControll and so gets the same strand and online check. Both strings can be
  // moved, as nothing reads them afterwards.
  co_return co_await PTZControll(std::move(device), std::move(channel), "STOP", 0);
}

asio::awaitable<Result> Core::PTZPrecisCtrl(std::string device, std::string channel, int pan, int tilt, int zoom) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // Sends the three numbers as they are, without the command string of PTZControll: 10, 20 and 3
    // appear in the request as such.
    co_return co_await sip_->PTZPrecisCtrl(device, channel, pan, tilt, zoom);
  });
}

asio::awaitable<Result> Core::QueryPTZPostion(std::string device, std::string channel) {
  // Has no check of its own, so the error for an offline device is worded by the device server and
  // differs from ErrDeviceIsOffline.
  co_return co_await sip_->PTZPostioinQuery(device, channel);
}

asio::awaitable<std::expected<std::string, Error>> Core::PresetControl(PresetControlInput in) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::expected<std::string, Error>> {
    if (!Online(in.DeviceID)) co_return IsOffline();
    // Builds the command from Cmd and Preset alone; a name given in the input is not read. GOTO
    // with 10 becomes A50F0182000A0041.
    auto r = co_await sip_->DeviceControll(in.DeviceID, in.ChannelID, gosip::PresetCmd(in.Cmd, in.Preset));
    if (!r) co_return std::unexpected(r.error());
    // Success carries an empty string for each command, including the one that sets a preset.
    co_return std::string();
  });
}

asio::awaitable<std::expected<std::vector<PresetQueryOutput>, Error>> Core::PresetQuery(std::string device,
                                                                                       std::string channel) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::expected<std::vector<PresetQueryOutput>, Error>> {
    if (!Online(device)) co_return IsOffline();
    auto r = co_await sip_->SipDevicePresetQuery(device, channel);
    if (!r) co_return std::unexpected(r.error());
    std::vector<PresetQueryOutput> out;
    out.reserve(r->size());
    // The number becomes a text token, 12 becoming "12", and the braces leave the position at its
    // defaults, so callers read zeros there.
    for (const auto& p : *r) out.push_back(PresetQueryOutput{std::to_string(p.PresetID), p.PresetName, {}});
    co_return out;
  });
}

asio::awaitable<Result> Core::VerbControll(std::string device, std::string channel, std::string command, int a, int b,
                                           int c) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // The three numbers are handed on in the given order: ADD with 1, 2, 0 becomes
    // A50F01840102003C.
    co_return co_await sip_->DeviceControll(device, channel, gosip::VerbCmd(command, a, b, c));
  });
}

asio::awaitable<Result> Core::ScanControll(std::string device, std::string channel, std::string command, int group,
                                           int value) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // The value is passed for each command, also where the caller has none and gives 0: LEFT with
    // group 1 and 0 becomes A50F018901010040, SPEED with 1 and 30 becomes A50F018A01001E5E.
    co_return co_await sip_->DeviceControll(device, channel, gosip::ScanCmd(command, group, value));
  });
}

asio::awaitable<Result> Core::HomePositionControll(std::string device, std::string channel, int32_t enable,
                                                   int32_t resetTime, int32_t presetIndex) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // Filled by position, so this order must follow the fields of HomePosition. All three have the
    // same type, and the compiler would not notice a swap.
    co_return co_await sip_->HomePositionControl(device, channel, gosip::HomePosition{enable, resetTime, presetIndex});
  });
}

// Has three outcomes: an error, success without a home position, and success with one. Callers
// must test the inner optional as well.
asio::awaitable<std::expected<std::optional<gosip::HomePosition>, Error>> Core::HomePositionQuery(
    std::string device, std::string channel) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::expected<std::optional<gosip::HomePosition>, Error>> {
    if (!Online(device)) co_return IsOffline();
    co_return co_await sip_->HomePositionQuery(device, channel);
  });
}

asio::awaitable<Result> Core::CruiseListQuery(std::string device, std::string channel) {
  // The result tells whether the request succeeded; it carries no list.
  co_return co_await sip_->CruiseListQuery(device, channel);
}

asio::awaitable<Result> Core::CruiseQuery(std::string device, std::string channel, int number) {
  co_return co_await sip_->CruiseQuery(device, channel, number);
}

asio::awaitable<Result> Core::ConfigQuery(std::string device, std::string channel, std::string type) {
  // Takes the short form of the type, "base" leading to a request for BasicParam, and returns
  // success or an error without the configuration.
  co_return co_await sip_->ConfigQuery(device, channel, type);
}

asio::awaitable<std::expected<nlohmann::ordered_json, Error>> Core::ConfigDownloadQuery(std::string device,
                                                                                        std::string channel,
                                                                                        std::string type) {
  // Takes the type as the request spells it, such as "BasicParam", and returns the camera's answer
  // as JSON, unlike ConfigQuery.
  co_return co_await sip_->SipConfigDownloadQuery(device, channel, type);
}

asio::awaitable<std::expected<nlohmann::ordered_json, Error>> Core::GetDeviceCfgBasicParam(std::string device) {
  // Addressed to the device itself and not to one of its channels.
  co_return co_await sip_->GetDeviceCfgBasicParam(device);
}

asio::awaitable<Result> Core::SetDeviceCfgBasicParam(std::string device, std::string name, int64_t expiration,
                                                     int64_t interval, int64_t count) {
  // The three numbers share a type, so their order here is the only thing that keeps expiration,
  // interval and count apart.
  co_return co_await sip_->SetDeviceCfgBasicParam(device, name, expiration, interval, count);
}

asio::awaitable<Result> Core::ConfigSvacEncode(std::string device, std::string channel, bool roiFlag,
                                               std::vector<gosip::ROIInfo> regions, gosip::SVCEncodeParam svc) {
  // The request carries the flag as a number, hence 1 or 0. The regions are moved because the
  // parameter is not used again.
  co_return co_await sip_->ConfigSvacEncode(device, channel, roiFlag ? 1 : 0, std::move(regions), std::move(svc));
}

asio::awaitable<Result> Core::ConfigSvacDecode(std::string device, std::string channel, gosip::SVCDecodeParam svc,
                                               gosip::SurveillanceParam sp) {
  co_return co_await sip_->ConfigSvacDecode(device, channel, svc, sp);
}

asio::awaitable<Result> Core::SnapShotConfigControl(std::string device, std::string channel, int64_t num,
                                                    int64_t interval, std::string url, std::string session) {
  // The number of pictures goes before the interval, and both have the same type.
  co_return co_await sip_->SipSnapShotConfigControl(device, channel, num, interval, url, session);
}

asio::awaitable<Result> Core::AlarmReportControl(std::string device, std::string channel, AlarmReport report) {
  // Unpacks the report into two separate values, motion detection first.
  co_return co_await sip_->SipAlarmReportControl(device, channel, report.MotionDetection, report.FieldDetection);
}

asio::awaitable<Result> Core::SdCardQuery(std::string device, std::string channel) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    co_return co_await sip_->SdCardQuery(device, channel);
  });
}

asio::awaitable<Result> Core::SdCardReset(std::string device, std::string channel, int card) {
  co_return co_await sip_->SdCardReset(device, channel, card);
}

asio::awaitable<std::expected<std::vector<gosip::Record>, Error>> Core::RecordInfo(std::string device,
                                                                                  std::string channel, Time start,
                                                                                  Time end) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::expected<std::vector<gosip::Record>, Error>> {
    if (!Online(device)) co_return IsOffline();
    // The range is handed on as given; its ends are neither ordered nor limited here.
    co_return co_await sip_->DeviceRecordQuery(device, channel, start, end);
  });
}

asio::awaitable<Result> Core::ForeIFrame(std::string device, std::string channel) {
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<Result> {
    if (!Online(device)) co_return IsOffline();
    // Asks the camera to send a key frame and returns no picture. GetIFrame is the call that
    // fetches one.
    co_return co_await sip_->ForeIFrame(device, channel);
  });
}

asio::awaitable<std::expected<std::string, Error>> Core::GetIFrame(std::string device, std::string channel,
                                                                  int64_t timestamp) {
  // Asks the stream server of the live stream, not the camera, so the device's registration is not
  // checked. What it needs is a live stream with a known server address.
  co_return co_await sip_->GetIFrame(device, channel, timestamp);
}

std::expected<uint16_t, std::string> Core::Reload() {
  auto r = sip_->Reload();
  // Follows the outcome in both directions: a failed reload clears the flag even if the server was
  // listening before. The caller gets the port or the error unchanged.
  listening_ = r.has_value();
  return r;
}

// Gives no result and leaves listening_ as it is, unlike Reload.
void Core::ReloadConfig() { sip_->ReloadConfig(); }

}  // namespace core
