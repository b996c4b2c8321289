// GB28181 server settings, settings texts, home-page counts and the media transport of a device.
#include <boost/asio/post.hpp>

#include <charconv>
#include <future>
#include <mutex>

#include "internal/conf/conf_json.h"
#include "internal/core/persistence/persistence.h"
#include "internal/web/api/device/device_api.h"
#include "lib/pkg/orm/db.h"
#include "lib/pkg/orm/schema.h"
#include "lib/pkg/system/system.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/response.h"
#include "pkg/gbcms/sdk.h"

namespace api {
namespace {

struct editGBBaseConfigInput {
  std::string ID, Host, Port, Domain;
  // Absent (or the masked form a read gave) keeps the configured password.
  std::optional<std::string> Password;
  std::uint32_t PortEnd = 0, PortStart = 0;
};

struct indexDataOutput {
  std::int64_t OnlineDevices = 0, TotalDevices = 0, LivingCount = 0, RecordingDevices = 0, OnlineChannels = 0,
               TotalChannels = 0, H265Count = 0, PlayCount = 0;
};

struct getConfigOutput {
  std::string ID, Config;
};

struct transportOutput {
  std::string DeviceID, Transport;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::editGBBaseConfigInput, OMB_FIELD(api::editGBBaseConfigInput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(api::editGBBaseConfigInput, Host, "Host", R"(json:"host")"),
            OMB_FIELD(api::editGBBaseConfigInput, Port, "Port", R"(json:"port")"),
            OMB_FIELD(api::editGBBaseConfigInput, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(api::editGBBaseConfigInput, Password, "Password", R"(json:"password")"),
            OMB_FIELD(api::editGBBaseConfigInput, PortEnd, "PortEnd", R"(json:"port_end")"),
            OMB_FIELD(api::editGBBaseConfigInput, PortStart, "PortStart", R"(json:"port_start")"));
OMB_REFLECT(api::indexDataOutput,
            OMB_FIELD(api::indexDataOutput, OnlineDevices, "OnlineDevices", R"(json:"online_devices")"),
            OMB_FIELD(api::indexDataOutput, TotalDevices, "TotalDevices", R"(json:"total_devices")"),
            OMB_FIELD(api::indexDataOutput, LivingCount, "LivingCount", R"(json:"living_count")"),
            OMB_FIELD(api::indexDataOutput, RecordingDevices, "RecordingDevices", R"(json:"recording_devices")"),
            OMB_FIELD(api::indexDataOutput, OnlineChannels, "OnlineChannels", R"(json:"online_channels")"),
            OMB_FIELD(api::indexDataOutput, TotalChannels, "TotalChannels", R"(json:"total_channels")"),
            OMB_FIELD(api::indexDataOutput, H265Count, "H265Count", R"(json:"h265_count")"),
            OMB_FIELD(api::indexDataOutput, PlayCount, "PlayCount", R"(json:"play_count")"));
OMB_REFLECT(api::getConfigOutput, OMB_FIELD(api::getConfigOutput, ID, "ID", R"(json:"id")"),
            OMB_FIELD(api::getConfigOutput, Config, "Config", R"(json:"config")"));
OMB_REFLECT(api::transportOutput, OMB_FIELD(api::transportOutput, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(api::transportOutput, Transport, "Transport", R"(json:"transport")"));

namespace api {

// The process-wide configuration lock (declared in app.h for the configuration and system
// routes). Defined here, in the lower of the two libraries, so that both take the same one.
std::mutex& ConfigMutex() {
  static std::mutex mu;
  return mu;
}

namespace {

// The binder's reading of a bound route's body (an empty body binds nothing).
template <class T>
std::optional<web::Error> BindBody(http::Context& c, T& in) {
  if (auto err = web::Bind(c, in)) return web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or(""));
  return std::nullopt;
}

std::optional<std::int64_t> ParsePort(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool KeepsPassword(const std::optional<std::string>& p) { return !p || *p == conf::kMasked; }

conf::Sip MaskedSip(conf::Sip s) {
  if (!s.Password.empty()) s.Password = std::string(conf::kMasked);
  return s;
}

// Hands the settings to the running device server on its strand: its own address, the
// announced host, the password and the RTP range; with a new port its listeners restart.
std::optional<std::string> ApplyToDeviceServer(const media::Core& core, const conf::Sip& s, bool portChanged) {
  auto client = std::dynamic_pointer_cast<gbcms::Clinet>(core.GB28181);
  if (!client || !client->core) return std::nullopt;  // no device server in this process
  auto gb = client->core;
  auto srv = gb->Server();
  if (!srv) return std::nullopt;
  // Shared with the task: after a time-out the task still runs and must find it alive.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  boost::asio::post(gb->Executor(), [gb, srv, s, portChanged, done] {
    std::optional<std::string> err;
    try {
      // The record the server was built on is its own and read only on this strand.
      auto& cfg = const_cast<gosip::Config&>(srv->Conf());
      cfg.ID = s.ID;
      cfg.Domain = s.Domain;
      cfg.Host = s.Host;
      cfg.Port = s.Port;
      cfg.Password = s.Password;
      cfg.PortStart = s.PortStart;
      cfg.PortEnd = s.PortEnd;
      gb->ReloadConfig();
      if (portChanged)
        if (auto r = gb->Reload(); !r) err = r.error();
    } catch (const std::exception& e) {
      err = e.what();
    }
    done->set_value(std::move(err));
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::string("device server did not answer");
  return result.get();
}

// The first column of the statement's first row.
template <class... A>
std::expected<std::int64_t, std::string> Count(orm::DB db, orm::Sql sql, const A&... args) {
  auto r = orm::Raw(db, sql, args...);
  if (!r) return std::unexpected(r.error().message());
  if (r->rows.empty() || r->rows[0].empty()) return std::unexpected(std::string("no count returned"));
  std::int64_t n = 0;
  if (auto st = orm::detail::ScanInt(r->rows[0][0], n); !st) return std::unexpected(st.error().message());
  return n;
}

// A store that keeps no counts (or could not read them): counted in the database.
std::optional<web::Error> CountTables(orm::DB db, indexDataOutput& out) {
  using Counted = std::expected<std::int64_t, std::string>;
  Counted devices = Count(db, "SELECT count(*) FROM devices");
  Counted online = devices ? Count(db, "SELECT count(*) FROM devices WHERE status = ?", true) : devices;
  if (!devices || !online) {
    const auto& e = devices ? online.error() : devices.error();
    return web::ErrNotFound.Msg("查询设备列表失败！")
        .Withf("err[{}] := c.store.FindDevices(&devices, FindDevicesInput{{}})", e);
  }
  Counted channels = Count(db, "SELECT count(*) FROM channels");
  Counted onlineChannels = channels ? Count(db,
                                            "SELECT count(*) FROM channels JOIN devices ON devices.id = "
                                            "channels.device_id WHERE channels.status = ? AND devices.status = ?",
                                            true, true)
                                    : channels;
  if (!channels || !onlineChannels) {
    const auto& e = channels ? onlineChannels.error() : channels.error();
    return web::ErrNotFound.Msg("查询通道列表失败！")
        .Withf("err[{}] :=  c.store.FindChannels(&channels, FindChannelsInput{{}})", e);
  }
  out.TotalDevices = *devices;
  out.OnlineDevices = *online;
  out.TotalChannels = *channels;
  out.OnlineChannels = *onlineChannels;
  return std::nullopt;
}

}  // namespace

void DeviceAPI::gbBaseConfig(http::Context& c) const {
  conf::Sip s;
  {
    std::lock_guard lk(ConfigMutex());
    s = uc_->Conf->Sip;
  }
  web::Success(c, MaskedSip(std::move(s)));
}

void DeviceAPI::editGBBaseConfig(http::Context& c) const {
  editGBBaseConfigInput in;
  if (auto e = BindBody(c, in)) return web::Fail(c, *e);
  std::lock_guard lk(ConfigMutex());
  conf::Bootstrap& bc = *uc_->Conf;
  auto port = ParsePort(in.Port);
  // Port 0 would have the listeners take a port nobody knows.
  if (!port || *port == 0) return web::Fail(c, web::ErrBadRequest.Msg("端口设置不合理 " + in.Port));
  const bool portChanged = in.Port != bc.Sip.Port;
  if (portChanged && (*port < 0 || *port > 65535 || sys::PortUsed("tcp", *port) || sys::PortUsed("udp", *port)))
    return web::Fail(c, web::ErrBadRequest.Msg("SIP 服务端口已经被占用"));

  if (!KeepsPassword(in.Password)) bc.Sip.Password = *in.Password;
  bc.Sip.ID = in.ID;
  bc.Sip.Domain = in.Domain;
  bc.Sip.Host = in.Host;
  bc.Sip.Port = in.Port;
  if (in.PortStart > 0 && in.PortStart < 65535) bc.Sip.PortStart = in.PortStart;
  if (in.PortEnd > 0 && in.PortEnd < 65535) bc.Sip.PortEnd = in.PortEnd;
  if (bc.Sip.PortStart == 0 || bc.Sip.PortEnd == 0 || bc.Sip.PortStart >= bc.Sip.PortEnd) {
    bc.Sip.PortStart = 20000;
    bc.Sip.PortEnd = 30000;
  }
  if (auto err = ApplyToDeviceServer(*core_, bc.Sip, portChanged))
    uc_->Log.Error("ReloadConfig", slog::Err(*err), slog::String("port", in.Port));
  // The settings already run; a file that can not be written loses them at the next start.
  if (auto w = conf::WriteConfig(bc, bc.ConfigDirPath()); !w) {
    uc_->Log.Error("WriteConfig", slog::Err(w.error()));
    return web::Fail(c, web::ErrServer.Withf("WriteConfig: {}", w.error()));
  }
  if (in.Password && !in.Password->empty()) in.Password = std::string(conf::kMasked);
  web::Success(c, in);
}

void DeviceAPI::updateGBAlarmS3Config(http::Context& c) const {
  persistence::GBAlarmInput in;
  if (auto e = DecodeBody(c, in)) return web::Fail(c, *e);
  if (!uc_->Persistence) return web::Fail(c, web::ErrServer);
  if (auto r = uc_->Persistence->SaveGBAlarm(in); !r) return web::Fail(c, r.error());
  web::Success(c, in);
}

void DeviceAPI::gbAlarmConfig(http::Context& c) const {
  if (!uc_->Persistence) return web::Fail(c, web::ErrServer);
  auto r = uc_->Persistence->GBAlarm();
  if (!r) return web::Fail(c, r.error());
  web::Success(c, r->Ext);
}

void DeviceAPI::updateConfig(http::Context& c) const {
  persistence::ConfigInput in;
  if (auto e = BindBody(c, in)) return web::Fail(c, *e);
  if (!uc_->Persistence) return web::Fail(c, web::ErrServer);
  if (auto r = uc_->Persistence->SaveConfig(in); !r) return web::Fail(c, r.error());
  web::Success(c, in);
}

void DeviceAPI::getIndexData(http::Context& c) const {
  indexDataOutput out;
  // Kept by the store as it writes: the same at 100 devices as at 10,000.
  if (auto kept = core_->Counts()) {
    out.TotalDevices = kept->Devices;
    out.OnlineDevices = kept->OnlineDevices;
    out.TotalChannels = kept->Channels;
    out.OnlineChannels = kept->OnlineChannels;
  } else if (auto failed = CountTables(uc_->DB, out)) {
    return web::Fail(c, *failed);
  }
  auto [live, playback] = core_->GetStreamInfo(conc::Context());
  out.LivingCount = live;
  out.RecordingDevices = playback;
  web::Success(c, out);
}

void DeviceAPI::getConfig(http::Context& c) const {
  getConfigOutput out{std::string(c.Param("id")), ""};
  if (!uc_->Persistence) return web::Success(c, out);
  auto r = uc_->Persistence->GetConfig(out.ID);
  if (!r) {
    uc_->Log.Error("查询配置失败", slog::Err(web::ErrorText(r.error())));
    return web::Success(c, out);
  }
  out.Config = std::move(*r);
  web::Success(c, out);
}

void DeviceAPI::changeMediaTransport(http::Context& c) const {
  std::string id(c.Param("id"));
  std::string command(c.Param("command"));
  if (!ValidID(id)) return web::Fail(c, web::ErrBadRequest.Msg("ID格式有误"));
  if (auto r = core_->UpdateMediaTransport(id, command); !r) return web::Fail(c, r.error());
  web::Success(c, transportOutput{id, command});
}

}  // namespace api
