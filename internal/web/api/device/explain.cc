// Diagnosis of a GB28181 device, or of why a channel shows no video: the route answers with the
// address of an event stream made for the run, and the run's steps follow on that stream, each
// announced by a title and answered by its finding, until one finds a problem or all pass.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/web/api/device/device_api.h"
#include "internal/web/api/device/events.h"
#include "internal/web/api/device/sockets.h"
#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/on_blocking.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/sse/trace_feed.h"
#include "lib/pkg/xcrypto/random.h"
#include "pkg/brisal/api.h"
#include "pkg/gbcms/sdk.h"

namespace api {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

using Tips = std::vector<std::string>;
const Tips kDeviceTips = {"1.检查设备网线", "2.检查设备国标配置", "3.检查设备网络能否 Ping 通服务器",
                          "4.尝试将设备连接到我们其它演示平台"};
const Tips kPlayTips = {"1.检查设备网络是否正常", "2.检查流媒体配置是否正常", "3. 请确认推流地址是否能连接"};
const Tips kStreamRecordTips = {"1.检查操作日志是否有用户强制停止了流", "2.检查 HOME 服务配置否正常"};
const Tips kChoiceTips = {"1.检查 HOME 能否访问到 consul", "2.检查 consul 的配置是否正常"};
const Tips kGroupTips = {"1.检查 VAZ 服务是否正常运行"};

struct RegisterRecord {
  std::string time, result;
};

struct ExplainDeviceResponse {
  std::string device_id;
  bool is_online = false;
  std::string register_at;
  std::optional<std::vector<std::string>> heartbeat_history;
  std::string register_err;
  std::optional<std::vector<RegisterRecord>> register_history;
  std::string last_register_sip;
};

// One event of a run; every key is written, lists as null when not set.
struct ExplainSSE {
  std::string type, title, remark;
  std::optional<Tips> tips;
  ExplainDeviceResponse device;
  std::string last_device_info, bid;
  std::optional<std::vector<std::string>> logs;
  std::string status, vaz_name, video_codec, publish_type, last_update_at, start_at;
  std::uint64_t read_bytes_sum = 0;
  std::int64_t packet_loss_rate = 0, delay_ms = 0;

  std::string JSON() const {
    nlohmann::ordered_json j;
    j["type"] = type;
    j["title"] = title;
    j["remark"] = remark;
    j["tips"] = tips ? nlohmann::ordered_json(*tips) : nullptr;
    j["device_id"] = device.device_id;
    j["is_online"] = device.is_online;
    j["register_at"] = device.register_at;
    j["heartbeat_history"] = device.heartbeat_history ? nlohmann::ordered_json(*device.heartbeat_history) : nullptr;
    j["register_err"] = device.register_err;
    if (device.register_history) {
      j["register_history"] = nlohmann::ordered_json::array();
      for (const auto& r : *device.register_history)
        j["register_history"].push_back(nlohmann::ordered_json{{"time", r.time}, {"result", r.result}});
    } else {
      j["register_history"] = nullptr;
    }
    j["last_register_sip"] = device.last_register_sip;
    j["last_device_info"] = last_device_info;
    j["bid"] = bid;
    j["logs"] = logs ? nlohmann::ordered_json(*logs) : nullptr;
    j["status"] = status;
    j["vaz_name"] = vaz_name;
    j["video_codec"] = video_codec;
    j["publish_type"] = publish_type;
    j["last_update_at"] = last_update_at;
    j["start_at"] = start_at;
    j["read_bytes_sum"] = read_bytes_sum;
    j["packet_loss_rate"] = packet_loss_rate;
    j["delay_ms"] = delay_ms;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

// A step's finding and whether the run ends with it.
struct Finding {
  ExplainSSE msg;
  bool stop = false;
};
// One step: its first part, which may already have the finding, a pause, and the part that
// has it. Both parts run on the blocking pool; the pause on the run's timer.
struct explainInput {
  std::string titile;
  std::function<std::optional<Finding>()> fn;
  std::chrono::milliseconds pause{0};
  std::function<Finding()> then;
};

// The ring's entries, oldest first, without the slots never written.
template <class T, std::size_t N, class Empty>
std::vector<T> Oldest(const gosip::Circular<T, N>& ring, Empty empty) {
  std::vector<T> out;
  for (std::size_t i = 0; i < N; ++i) {
    const T& v = ring.items[(ring.next + i) % N];
    if (!empty(v)) out.push_back(v);
  }
  return out;
}

std::shared_ptr<core::Core> Library(const media::Core& core) {
  auto client = std::dynamic_pointer_cast<gbcms::Clinet>(core.GB28181);
  return client ? client->core : nullptr;
}

// What the GB28181 library holds of the device; "设备未注册" when it has never seen it.
std::expected<ExplainDeviceResponse, std::string> ExplainDevice(const media::Core& core, const std::string& id) {
  auto lib = Library(core);
  auto d = lib ? lib->GetDevice(id) : std::nullopt;
  if (!d) return std::unexpected(std::string("设备未注册"));
  ExplainDeviceResponse r;
  r.device_id = id;
  r.is_online = d->IsOnline();
  r.register_at = gosip::Stamp14(d->RegisterAt);
  r.heartbeat_history = Oldest(d->HeartbeatHistory, [](const std::string& s) { return s.empty(); });
  if (r.heartbeat_history->empty()) r.heartbeat_history = std::vector<std::string>{gosip::Stamp14(d->HeartbeatAt)};
  r.register_err = d->RegisterStatus.empty() ? "OK" : d->RegisterStatus;
  r.register_history.emplace();
  for (const auto& h : Oldest(d->RegisterHistory, [](const gosip::RegisterResult& x) { return x.Time.empty(); }))
    r.register_history->push_back({h.Time, h.Result});
  // The device's digest answer is a credential: it is not shown.
  r.last_register_sip = sse::RedactSipText(d->LastRegisterSIP);
  return r;
}

// The SIP lines and status the library recorded for the channel's live stream.
std::expected<std::pair<std::optional<std::vector<std::string>>, std::string>, std::string> ExplainPlay(
    const media::Core& core, const std::string& deviceID, const std::string& key) {
  auto lib = Library(core);
  auto s = lib ? lib->GetStream(deviceID, key) : std::nullopt;
  if (!s) return std::unexpected(std::string("流不存在"));
  std::optional<std::vector<std::string>> logs;
  if (!s->SIPHistory.empty()) logs = s->SIPHistory;
  return std::pair{logs, s->SIPStatus.empty() ? std::string("OK") : s->SIPStatus};
}

ExplainSSE Error(std::string title, std::string remark, const Tips& tips) {
  ExplainSSE m;
  m.type = "ERROR";
  m.title = std::move(title);
  m.remark = std::move(remark);
  m.tips = tips;
  return m;
}

constexpr char kStatusTitle[] = "诊断设备状态";

// The device's state: from the GB28181 library for its devices, from the device core for a
// device of another protocol, which never registers.
Finding DeviceStatus(media::Core& core, const std::string& deviceID, const std::string& bid, bool gb) {
  ExplainSSE m;
  if (gb) {
    auto d = ExplainDevice(core, deviceID);
    if (!d) {
      m = Error(kStatusTitle, d.error(), kDeviceTips);
      m.device.device_id = deviceID;
      m.bid = bid;
      return {m, true};
    }
    m.device = std::move(*d);
  } else {
    auto d = core.GetDevice(deviceID);
    if (!d || !d->second) {
      m = Error(kStatusTitle, d ? "设备不存在" : d.error().Text(), kDeviceTips);
      m.device.device_id = deviceID;
      m.bid = bid;
      return {m, true};
    }
    m.device.device_id = deviceID;
    m.device.is_online = d->first.Status;
    m.device.register_err = "OK";
  }
  m.type = "STATUS";
  m.title = kStatusTitle;
  m.bid = bid;
  return {m, !m.device.is_online};
}

Finding DeviceInfo(const media::Core& core, const std::string& deviceID) {
  constexpr char kTitle[] = "附上设备信息";
  auto lib = Library(core);
  auto d = lib ? lib->GetDevice(deviceID) : std::nullopt;
  ExplainSSE m;
  if (d) {
    m.type = "DEVICE_INFO";
    m.title = kTitle;
    m.last_device_info = d->LastDeviceInfoSIP;
  } else {
    m = Error(kTitle, "设备不存在", kDeviceTips);
  }
  m.device.device_id = deviceID;
  return {m, true};
}

constexpr char kSignallingTitle[] = "诊断信令交互";

// Starts the channel's live stream, as any play request does.
std::optional<Finding> SignallingPlay(media::Core& core, const media::Channel& ch) {
  media::Core::PlayInput in;
  in.ChannelID = ch.ID;
  in.Network = "WAN";
  in.ActiveSecond = 120;
  in.Reason = "视频诊断拉起直播流";
  if (auto r = core.Play(conc::Context(), in); !r) return Finding{Error(kSignallingTitle, r.error().Text(), kPlayTips), true};
  return std::nullopt;
}

Finding Signalling(media::Core& core, const media::Channel& ch) {
  ExplainSSE m;
  if (ch.Protocol == media::kProtocolGB28181) {
    auto p = ExplainPlay(core, ch.DeviceID, ch.GetID());
    if (!p) {
      m = Error(kSignallingTitle, p.error(), kStreamRecordTips);
      m.bid = ch.BID;
      return {m, true};
    }
    m.logs = std::move(p->first);
    m.status = std::move(p->second);
  } else {
    m.status = "OK";  // no signalling: the play request was the exchange
  }
  m.type = "PLAYSIP";
  m.title = kSignallingTitle;
  m.bid = ch.BID;
  return {m, m.status != "OK"};
}

std::string LocalDateTime(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

constexpr char kStreamTitle[] = "诊断视频流";

std::optional<Finding> ChooseServer(const Usecase& uc, conf::VAZ& out) {
  auto vaz = uc.Lookupd.BestVAZ();
  if (!vaz) return Finding{Error(kStreamTitle, vaz.error(), kChoiceTips), true};
  out = std::move(*vaz);
  return std::nullopt;
}

Finding VideoStream(const conf::VAZ& vaz, const media::Channel& ch) {
  brisal::StatGroup g;
  if (auto r = brisal::GetGroup(vaz.LanIP, vaz.HTTP(), ch.GetStreamName(), g); !r)
    return {Error(kStreamTitle, r.error(), kGroupTips), true};
  // A stream the server pulls itself (a PULL channel's relay) has no publisher: its input is
  // the pull session, and judging by the absent publisher would call every such stream dead.
  const brisal::StatSession& in = g.Pub.SessionID.empty() && !g.Pull.SessionID.empty() ? g.Pull : g.Pub;
  ExplainSSE m;
  m.type = "STREAM";
  m.title = kStreamTitle;
  m.vaz_name = vaz.ServerName;
  m.video_codec = g.VideoCodec;
  m.publish_type = in.BaseType;
  if (in.LastUpdateAt > 0) m.last_update_at = LocalDateTime(in.LastUpdateAt);
  m.start_at = in.StartTime;
  m.read_bytes_sum = in.ReadBytesSum;
  m.delay_ms = in.DelayMs;
  m.packet_loss_rate = g.Pull.PacketLossRate;
  return {m, in.ReadBytesSum == 0 && in.BitrateKbits <= 0};
}

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One run: titles and findings on the stream, then the verdict. Events that reach the stream
// before its browser does are kept for it.
asio::awaitable<void> explainProce(std::shared_ptr<sse::Server> events, std::string stream,
                                   std::vector<explainInput> steps) {
  auto publish = [&](const ExplainSSE& m) { events->Publish(stream, sse::Event{"", m.JSON(), ""}); };
  co_await Pause(300ms);
  bool stopped = false;
  for (auto& step : steps) {
    co_await Pause(100ms);
    ExplainSSE title;
    title.type = "TITLE";
    title.title = step.titile;
    publish(title);
    co_await Pause(100ms);
    std::optional<Finding> f = co_await conc::OnBlocking(step.fn);
    if (!f && step.then) {
      co_await Pause(step.pause);
      f = co_await conc::OnBlocking(step.then);
    }
    if (!f) continue;
    publish(f->msg);
    if (f->stop) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    co_await Pause(100ms);
    ExplainSSE r;
    r.type = "RESULT";
    r.title = "诊断结果";
    r.remark = "本次诊断各项指标均在正常范围内，未发现异常状况。受检设备目前状态正常，建议保持良好的网络连接。";
    publish(r);
  }
  co_await Pause(100ms);
  ExplainSSE end;
  end.type = "END";
  end.title = "诊断结束";
  publish(end);
}

// The run's stream: the route's id and five random letters or digits.
std::string RunStream(const std::string& id) { return id + xcrypto::RandomString(5, kAlnum); }

}  // namespace

void DeviceAPI::gbExplainStatus(http::Context& c) const {
  const std::string id(c.Param("id"));
  auto dev = core_->GetDevice(id);
  if (!dev) return web::Fail(c, dev.error());
  if (!dev->second) return web::Fail(c, web::ErrNotFound.Msg("设备不存在"));
  if (!uc_->Sse) return web::Fail(c, web::ErrServer.Msg("no event server"));
  std::string stream = RunStream(id);
  uc_->Sse->CreateStream(stream);
  std::string base = LinkBase(c) + (uc_->Conf ? uc_->Conf->Server.PublicPrefix : std::string());
  nlohmann::ordered_json out;
  out["device_id"] = id;
  out["url"] = EventURL(c, uc_->Conf, base, stream);
  c.JSONText(200, out.dump());
  auto core = core_;
  std::vector<explainInput> steps;
  steps.push_back({kStatusTitle, [core, id] { return std::optional(DeviceStatus(*core, id, "", true)); }});
  steps.push_back({"附上设备信息", [core, id] { return std::optional(DeviceInfo(*core, id)); }});
  asio::co_spawn(conc::TimerExecutor(), explainProce(uc_->Sse, stream, std::move(steps)), LogEnd("explainProce"));
}

void DeviceAPI::videoExplain(http::Context& c) const {
  const std::string id(c.Param("id"));
  auto got = core_->GetChannel(id);
  if (!got) return web::Fail(c, got.error());
  if (!got->second) return web::Fail(c, web::ErrNotFound.Msg("设备不存在"));
  if (!uc_->Sse) return web::Fail(c, web::ErrServer.Msg("no event server"));
  std::string stream = RunStream(id);
  uc_->Sse->CreateStream(stream);
  std::string base = LinkBase(c) + (uc_->Conf ? uc_->Conf->Server.PublicPrefix : std::string());
  nlohmann::ordered_json out;
  out["channel_id"] = id;
  out["url"] = EventURL(c, uc_->Conf, base, stream);
  c.JSONText(200, out.dump());
  auto core = core_;
  const Usecase* uc = uc_;
  media::Channel ch = got->first;
  const bool gb = ch.Protocol == media::kProtocolGB28181;
  std::vector<explainInput> steps;
  auto vaz = std::make_shared<conf::VAZ>();
  steps.push_back({kStatusTitle, [core, ch, gb] { return std::optional(DeviceStatus(*core, ch.DeviceID, ch.BID, gb)); }});
  steps.push_back({kSignallingTitle, [core, ch] { return SignallingPlay(*core, ch); }, 100ms,
                   [core, ch] { return Signalling(*core, ch); }});
  steps.push_back({kStreamTitle, [uc, vaz] { return ChooseServer(*uc, *vaz); }, 3s,
                   [vaz, ch] { return VideoStream(*vaz, ch); }});
  asio::co_spawn(conc::TimerExecutor(), explainProce(uc_->Sse, stream, std::move(steps)), LogEnd("explainProce"));
}

}  // namespace api
