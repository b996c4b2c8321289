// The rest of the device commands: channel lookups, PTZ position and cruise queries, precise
// PTZ, the configuration query, SVAC settings and the memory card. Their bodies carry a random
// ten-digit SN and go out as written, without the GB2312 conversion.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/gbsdk/pkg/util/strand.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace gosip {

namespace {

// Maps the short keys that ConfigQuery accepts to the ConfigType names sent to the device. Keys
// must stay lower case, because ConfigQuery lowers its input before the lookup; a key with a
// capital letter could never match. A key absent from here is answered with ErrDeviceUnsupported
// and nothing is sent.
const std::map<std::string, std::string> kConfigTypeKeys = {
    {"base", "BasicParam"},
    {"video", "VideoParamAttribute"},
    {"svac_encode", "SVACEncodeConfig"},
    {"svac_decode", "SVACDecodeConfig"},
    {"video_record_plan", "VideoRecordPlan"},
    {"video_alarm_record", "VideoAlarmRecord"},
    {"picture_mask", "PictureMask"},
    {"frame_mirror", "FrameMirror"},
    {"alarm_report", "AlarmReport"},
    {"osd_config", "OSDConfig"},
    {"snap_shot_config", "SnapShotConfig"},
};

// The body builders take element values as strings, so numbers pass through here as plain decimal
// text, with a minus sign when negative: -5 becomes "-5".
std::string N(int64_t v) { return std::to_string(v); }

// The reason phrase shown when the stream server's reply names no error of its own.
std::string StatusText(int code) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<int, std::string> kText = {{400, "Bad Request"}, {403, "Forbidden"},
                                                   {404, "Not Found"},   {500, "Internal Server Error"},
                                                   {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  // The number is always part of the text, and the phrase follows only for listed codes: 404 gives
  // "404 Not Found", while 418 gives just "418".
  auto it = kText.find(code);
  return std::to_string(code) + (it == kText.end() ? "" : " " + it->second);
}

// The snapshot route's reply: {"msg": text, "data": Base64 bytes}.
std::expected<std::pair<std::string, std::string>, Error> DecodeFrameReply(std::string_view body) {
  // With exceptions turned off, malformed input comes back as a discarded value that has to be
  // tested before use; it does not throw through the calling coroutine.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(Error("invalid JSON"));
  // An array or a bare string is valid JSON too, so this is checked before the member lookups,
  // which make sense only on an object.
  if (!j.is_object()) return std::unexpected(Error("reply is not an object"));
  std::pair<std::string, std::string> out;
  // A missing msg and a null msg are treated alike: the first half of the pair stays empty, which
  // GetIFrame reads as "no error text given". Any other non-string type is rejected.
  if (auto m = j.find("msg"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return std::unexpected(Error("msg is not a string"));
    out.first = m->get<std::string>();
  }
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_string()) return std::unexpected(Error("data is not a string"));
    // The second half of the pair holds decoded bytes, not the Base64 text, so it may contain zero
    // bytes and must be handled by length. It stays empty when data is missing or null.
    auto raw = jsonx::Base64Decode(d->get<std::string>(), false);
    if (!raw) return std::unexpected(Error("data is not Base64"));
    out.second = std::move(*raw);
  }
  return out;
}

// Builds one Item block per region, in the order given, for SvacEncodeBody to nest inside
// ROIParam. An empty list gives an empty string.
std::string RegionItems(const std::vector<ROIInfo>& regions) {
  std::string out;
  for (size_t i = 0; i < regions.size(); ++i) {
    // The line break goes between items only, so two regions get one separator and a single region
    // gets none.
    if (i) out += "\r\n";
    const auto& r = regions[i];
    out += sip::FormatBlock("Item", {{"ROISeq", N(r.ROISeq)},
                                     {"TopLeft", N(r.TOPLeft)},
                                     {"BottomRight", N(r.BottomRight)},
                                     {"ROIQP", N(r.ROIQP)}});
  }
  return out;
}

// Works from the inside out: the ROIParam and SVCParam blocks are formatted first, then placed in
// SVACEncodeCfgType, which goes into the Control body. Entries with an empty name carry text that
// is already formatted as elements, where named entries carry a plain value.
std::string SvacEncodeBody(const std::string& channel, int64_t roiFlag, const std::vector<ROIInfo>& regions,
                           const SVCEncodeParam& svc) {
  // ROINumber is taken from the list itself, so it agrees with the Items that follow: three
  // regions give ROINumber 3 and three Items. roiFlag is independent of the list and is passed on
  // even when there are no regions.
  auto roi = sip::FormatBlock("ROIParam", {{"ROIFlag", N(roiFlag)},
                                           {"ROINumber", N(static_cast<int64_t>(regions.size()))},
                                           {"", RegionItems(regions)}});
  auto svcBlock = sip::FormatBlock("SVCParam", {{"SVCSpaceDomainMode", N(svc.SVCSpaceDomainMode)},
                                                {"SVCTimeDomainMode", N(svc.SVCTimeDomainMode)},
                                                {"SSVCRatioValue", svc.SSVCRatioValue}});
  return sip::FormatBody("Control", {{"DeviceID", channel},
                                     {"SN", sip::RandomSN()},
                                     {"CmdType", "DeviceConfig"},
                                     {"", sip::FormatBlock("SVACEncodeCfgType", {{"", roi}, {"", svcBlock}})}});
}

// Same nesting as SvacEncodeBody, with the decoding and overlay blocks side by side inside
// SVACDecodeCfgType.
std::string SvacDecodeBody(const std::string& channel, const SVCDecodeParam& svc, const SurveillanceParam& sp) {
  auto svcBlock = sip::FormatBlock("SVCParam", {{"SVCSTMMode", N(svc.SVCSTMMode)},
                                                {"SVCTimeSupportMode", N(svc.SVCTimeSupportMode)},
                                                {"SVCSpaceSupportMode", N(svc.SVCSpaceSupportMode)}});
  auto spBlock = sip::FormatBlock("SurveillanceParam", {{"TimeShowFlag", N(sp.TimeShowFlag)},
                                                        {"OSDShowFlag", N(sp.OSDShowFlag)},
                                                        {"AlShowFlag", N(sp.AlShowFlag)},
                                                        {"GISShowFlag", N(sp.GISShowFlag)}});
  return sip::FormatBody("Control", {{"DeviceID", channel},
                                     {"SN", sip::RandomSN()},
                                     {"CmdType", "DeviceConfig"},
                                     {"", sip::FormatBlock("SVACDecodeCfgType", {{"", svcBlock}, {"", spBlock}})}});
}


std::string PositionBody(const std::string& ch) {
  return sip::FormatBody("Query", {{"CmdType", "PTZPostion"}, {"DeviceID", ch}, {"SN", sip::RandomSN()}});
}

// The three positions are integers, so only whole numbers can be sent.
std::string PreciseBody(const std::string& ch, int64_t pan, int64_t tilt, int64_t zoom) {
  auto block = sip::FormatBlock("PTZPreciseCtrl", {{"Pan", N(pan)}, {"Title", N(tilt)}, {"Zoom", N(zoom)}});
  return sip::FormatBody("Control",
                         {{"DeviceID", ch}, {"SN", sip::RandomSN()}, {"CmdType", "DeviceControl"}, {"", block}});
}

std::string CruiseListBody(const std::string& ch) {
  return sip::FormatBody("Query", {{"DeviceID", ch}, {"SN", sip::RandomSN()}, {"CmdType", "CruiseTrackListQuery"}});
}

std::string CruiseBody(const std::string& ch, int64_t number) {
  return sip::FormatBody(
      "Query", {{"DeviceID", ch}, {"SN", sip::RandomSN()}, {"CmdType", "CruiseTrackQuery"}, {"Number", N(number)}});
}

// The type is the device's own name, such as "BasicParam", not the short key; ConfigQuery does the
// translation before calling.
std::string ConfigBody(const std::string& ch, const std::string& type) {
  return sip::FormatBody(
      "Query", {{"DeviceID", ch}, {"SN", sip::RandomSN()}, {"CmdType", "ConfigDownload"}, {"ConfigType", type}});
}

std::string CardResetBody(const std::string& ch, int64_t card) {
  return sip::FormatBody(
      "Control", {{"CmdType", "DeviceControl"}, {"DeviceID", ch}, {"SN", sip::RandomSN()}, {"FormatSDCard", N(card)}});
}

}  // namespace

// The flag in the result tells an unknown device (empty list, false) from a known one that has no
// channels (empty list, true). The id is taken by value because the lambda refers to it across
// suspensions, and a parameter held in the coroutine frame lives that long.
asio::awaitable<std::pair<std::vector<Channel>, bool>> Server::FindChannels(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::pair<std::vector<Channel>, bool>> {
    auto d = db_->Load(id);
    if (!d) co_return std::pair<std::vector<Channel>, bool>{{}, false};
    // Asks the device for its catalog before reading the list. A failure is only logged, and the
    // call still succeeds with the channels already held.
    if (auto r = co_await sipCatalog(d); !r) slog::Error("FindChannels", slog::Err(r.error()));
    std::vector<Channel> out;
    // Channels are copied out while on the strand, so the caller gets values of its own and not
    // pointers into the device's state.
    for (auto& c : d->Channels) out.push_back(*c);
    co_return std::pair{std::move(out), true};
  });
}

// An unknown device gives nullopt; otherwise the answer is that of the device's own lookup. The
// call is synchronous, unlike FindChannels, and does not ask the device for a fresh catalog.
std::optional<Channel> Server::GetChannel(const std::string& id, const std::string& channel) {
  return onStrand([&]() -> std::optional<Channel> {
    auto d = db_->Load(id);
    if (!d) return std::nullopt;
    return d->GetChannel(channel);
  });
}

Result Server::SetDeviceNotfiyAddr(const std::string& id, const std::string& addr) {
  return onStrand([&]() -> Result {
    auto d = db_->Load(id);
    if (!d) return std::unexpected(ErrDeviceOfflineOrUnregistered);
    d->device.NotfyAddr = addr;
    // Called after the assignment, so that the store is notified with the new address already in
    // place.
    db_->Touch();
    return {};
  });
}

// The pattern shared by most commands here: commandTarget yields the device or the error to
// return, a builder makes the body, and simpleCommand sends it. Result carries only success or an
// error, so the position itself is not returned to the caller.
asio::awaitable<Result> Server::PTZPostioinQuery(std::string id, std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceNotOnline, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = PositionBody(channel);
    co_return co_await simpleCommand(*d, std::move(body), "PTZPostioinQuery", true);
  });
}

asio::awaitable<Result> Server::PTZPrecisCtrl(std::string id, std::string channel, int64_t pan, int64_t tilt,
                                              int64_t zoom) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceNotOnline, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = PreciseBody(channel, pan, tilt, zoom);
    co_return co_await simpleCommand(*d, std::move(body), "PTZPrecisCtrl", true);
  });
}

asio::awaitable<Result> Server::CruiseListQuery(std::string id, std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = CruiseListBody(channel);
    co_return co_await simpleCommand(*d, std::move(body), "CruiseListQuery", true);
  });
}

asio::awaitable<Result> Server::CruiseQuery(std::string id, std::string channel, int64_t number) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = CruiseBody(channel, number);
    co_return co_await simpleCommand(*d, std::move(body), "CruiseQuery", true);
  });
}

// The device is checked before the key, so an unreachable device is reported as such even when the
// key is also unknown.
asio::awaitable<Result> Server::ConfigQuery(std::string id, std::string channel, std::string key) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceNotOnline, true);
    if (!d) co_return std::unexpected(d.error());
    // Makes the key case-insensitive: "Video" becomes "video" and selects VideoParamAttribute. The
    // key is the coroutine's own copy, so it can be changed in place. The unsigned char parameter
    // matters, since tolower is undefined for negative values other than EOF.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto type = kConfigTypeKeys.find(key);
    if (type == kConfigTypeKeys.end()) co_return std::unexpected(ErrDeviceUnsupported);
    auto body = ConfigBody(channel, type->second);
    co_return co_await simpleCommand(*d, std::move(body), "ConfigQuery", true);
  });
}

asio::awaitable<std::expected<nlohmann::ordered_json, Error>> Server::GetDeviceCfgBasicParam(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<nlohmann::ordered_json, Error>> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    // Registered before the request is sent, so an answer that arrives quickly still finds its
    // observer.
    auto w = configObserver_.Add(id, ex_);
    auto tx = sendTo(**d, "MESSAGE", sip::GetDeviceCfgXML(id), false);
    if (!tx) slog::Error("sipDeviceCfg", slog::Err(tx.error()));
    // A failed send is not returned at once: tx is handed on with its error inside, so failed
    // sends and refused requests leave through the single error path below.
    auto r = co_await SipResponse(std::move(tx));
    if (!r) {
      // No answer is going to be waited for on this path, so the observer is withdrawn before
      // leaving.
      configObserver_.Remove(w);
      co_return std::unexpected(r.error());
    }
    // The SIP response only acknowledges the request; the configuration comes separately, which is
    // why there is a second wait. The result is then read from the device record, not from the
    // wait.
    co_await configObserver_.Wait(w, opts_.answerWait);
    co_return (*d)->Config;
  });
}

asio::awaitable<Result> Server::ConfigSvacEncode(std::string id, std::string channel, int64_t roiFlag,
                                                 std::vector<ROIInfo> regions, SVCEncodeParam svc) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceNotOnline, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = SvacEncodeBody(channel, roiFlag, regions, svc);
    co_return co_await simpleCommand(*d, std::move(body), "ConfigSvacEncode", true);
  });
}

asio::awaitable<Result> Server::ConfigSvacDecode(std::string id, std::string channel, SVCDecodeParam svc,
                                                 SurveillanceParam sp) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceNotOnline, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = SvacDecodeBody(channel, svc, sp);
    co_return co_await simpleCommand(*d, std::move(body), "ConfigSvacDecode", true);
  });
}

asio::awaitable<Result> Server::SdCardQuery(std::string id, std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::GetDeviceSdCardQuery(channel), "SdCardQuery", true);
  });
}

// The body carries FormatSDCard with the given card number, so this wipes storage, unlike
// SdCardQuery, which only asks about it.
asio::awaitable<Result> Server::SdCardReset(std::string id, std::string channel, int64_t card) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    auto body = CardResetBody(channel, card);
    co_return co_await simpleCommand(*d, std::move(body), "SdCardReset", true);
  });
}

// Makes its own checks instead of using commandTarget, keeping an unknown device apart from one
// that is known but not online. A device marked online without a connection counts as not online.
// A failed request is both logged and returned.
asio::awaitable<Result> Server::ForeIFrame(std::string id, std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline() || !d->device.conn) co_return std::unexpected(ErrDeviceNotOnline);
    auto r = co_await wrapDefaultReq(*d, sip::GetIFrameXML(channel));
    if (!r) slog::Error("CatchPicture", "err", r.error());
    co_return r;
  });
}

asio::awaitable<std::expected<std::string, Error>> Server::GetIFrame(std::string id, std::string channel,
                                                                     int64_t timestamp) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<std::string, Error>> {
    // Holds the server alive while the HTTP request is outstanding, even if other owners let go of
    // it.
    auto self = shared_from_this();
    auto s = streams_->Load(LiveKey(channel, id));
    // The stream key is built from the channel first, then the device id. An entry without
    // KeepAliveURL offers no host to ask, so it is treated like a missing stream.
    if (!s || s->KeepAliveURL.empty()) co_return std::unexpected(ErrStreamNotFound);
    const std::string url = "http://" + s->KeepAliveURL + "/api/groups/" + s->VAZStreamName +
                            "/snapshot?timestamp=" + std::to_string(timestamp);
    auto r = co_await vazDo(base::HttpMethodGet, url, {});
    if (!r) {
      slog::Error("GetIFrame NewRequest", "err", r.error());
      co_return std::unexpected(r.error());
    }
    // The body is decoded before the status is looked at, because an error reply can also carry
    // its reason in msg. An error reply that is not JSON is therefore reported as a parsing
    // failure, not by its status.
    auto out = DecodeFrameReply(r->body);
    if (!out) {
      slog::Error("GetIFrame json.NewDecoder(resp.Body).Decode(&out)", "err", out.error());
      co_return std::unexpected("数据解析异常 " + out.error());
    }
    if (r->status == 200) co_return std::move(out->second);
    // The server's own text wins over the status: a 500 with msg "busy" returns "busy", and a 500
    // with an empty object returns "500 Internal Server Error". Any status other than 200 ends
    // here, other 2xx codes included.
    co_return std::unexpected(out->first.empty() ? StatusText(r->status) : out->first);
  });
}

}  // namespace gosip
