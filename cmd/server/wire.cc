#include "cmd/server/wire.h"

#include <cstdlib>

#include "cmd/server/devices.h"
#include "cmd/server/gb28181.h"
#include "cmd/server/onvif.h"
#include "internal/web/api/alarm.h"
#include "internal/core/cascade/core.h"
#include "internal/core/cascade/store/cascadedb/db.h"
#include "internal/core/lookupd/store/lookupddb/db.h"
#include "internal/core/persistence/store/persistencedb/db.h"
#include "internal/data/data.h"
#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/store/recorddb/db.h"
#include "lib/crontab/crontab.h"
#include "lib/plugin/core/log/store/logdb/db.h"
#include "lib/plugin/core/version/gate.h"
#include "lib/pkg/vcode/vcode.h"
#include "lib/pkg/broadcast/broadcast.h"
#include "lib/pkg/conc/group.h"
#include "lib/pkg/sse/sse.h"
#include "pkg/gbcms/sdk.h"
#include "pkg/onvifcms/drain.h"
#include "pkg/pullcms/pullcms.h"
#include "pkg/pushcms/pushcms.h"
#include "platform/expvar/expvar.h"

namespace app {

orm::LogFunc OrmLog(slog::Logger log) {
  return [log](orm::LogLevel l, std::string_view msg, const orm::LogAttrs& attrs) {
    slog::Level lvl = l == orm::LogLevel::kDebug  ? slog::Level::kDebug
                      : l == orm::LogLevel::kInfo ? slog::Level::kInfo
                      : l == orm::LogLevel::kWarn ? slog::Level::kWarn
                                                  : slog::Level::kError;
    if (!log.Enabled(lvl)) return;
    std::vector<slog::Attr> out;
    out.reserve(attrs.size());
    for (const auto& [k, v] : attrs) out.push_back(slog::String(k, v));
    log.Emit(lvl, slog::Msg(msg), out);
  };
}

bool DiscoveryEnabled(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  return !(v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False");
}

namespace {

// The operation log: its table when this start migrates, the core, and the cron purge.
std::expected<oplog::Core, std::string> NewLog(orm::DB db, bool migrate, slog::Logger log) {
  auto store = std::make_shared<logdb::DB>(db);
  if (auto st = store->AutoMigrate(migrate); !st) return std::unexpected(st.error().message());
  crontab::Register("CleanLogs", [store](const std::string&, std::chrono::nanoseconds expired)
                                     -> std::expected<void, std::string> {
    if (auto st = store->Clear(expired); !st) return std::unexpected(st.error().message());
    return {};
  });
  return oplog::NewCore(store, std::move(log));
}

// The settings store; its rows ("web" once, "plugin" and "system" rewritten) come later.
std::expected<std::shared_ptr<persistence::Core>, std::string> NewPersistence(orm::DB db, bool migrate) {
  auto store = std::make_shared<persistencedb::DB>(db);
  if (auto st = store->AutoMerge(migrate); !st) return std::unexpected(st.error().message());
  // Its rows are written by NewHTTPHandler, in the order of the start-up steps.
  return std::make_shared<persistence::Core>(store);
}

// The ONVIF bridge reports on the device core's queues.
// The device core's question to the plan store: how many bindings of plan and channel.
class PlanBindings final : public media::PlanCounter {
 public:
  explicit PlanBindings(std::shared_ptr<record::Storer> store) : store_(std::move(store)) {}
  std::expected<int64_t, std::string> CountPlanWithChannels(int64_t planID, const std::string& channelID) override {
    auto n = store_->CountPlanWithChannels(planID, channelID);
    if (!n) return std::unexpected(n.error().message());
    return *n;
  }

 private:
  std::shared_ptr<record::Storer> store_;
};

// The device core's question to the cascade core: a channel never shared with the platform
// counts 0 (the store's not-found is no failure here).
class CascadeShares final : public media::CascadeCounter {
 public:
  explicit CascadeShares(std::shared_ptr<cascade::app::Core> core) : core_(std::move(core)) {}
  std::expected<Count, std::string> CountCascadeWithChannels(const std::string& cascadeID,
                                                             const std::string& channelID) override {
    auto n = core_->CountCascadeWithChannels(cascadeID, channelID);
    if (!n) {
      if (n.error() == orm::ErrRecordNotFound) return Count{};
      return std::unexpected(n.error().message());
    }
    return Count{n->N, n->CustomID};
  }

 private:
  std::shared_ptr<cascade::app::Core> core_;
};

class CoreQueues final : public onvifcms::DeviceQueues {
 public:
  explicit CoreQueues(std::shared_ptr<media::Core> c) : c_(std::move(c)) {}
  std::shared_ptr<media::StatusCh> StatusQueue() override { return c_->StatusCh; }
  std::shared_ptr<media::LogsCh> LogsQueue() override { return c_->LogsCh; }
  std::shared_ptr<media::ChannelCh> ChannelQueue() override { return c_->ChannelCh; }

 private:
  std::shared_ptr<media::Core> c_;
};

// The core's relay of user events takes the device core (it drops a deleted user's shares).
class DeviceUserEvents final : public user::UserEventer {
 public:
  explicit DeviceUserEvents(std::shared_ptr<media::Core> c) : c_(std::move(c)) {}
  void OnDelUser(const std::string& username) override { c_->OnDelUser(username); }

 private:
  std::shared_ptr<media::Core> c_;
};

// LAN discovery: three online notices after start, one offline notice at shutdown.
// The one events server: 128 pending events a subscriber, streams made by their first
// subscriber, a short replay of what was published while nobody listened.
std::shared_ptr<sse::Server> NewSSE() {
  sse::Options o;
  o.BufferSize = 128;
  o.OnUnsubscribe = [](std::string_view id) { slog::Debug("OnUnsubscribe", slog::String("stream_id", std::string(id))); };
  return std::make_shared<sse::Server>(std::move(o));
}

std::shared_ptr<broadcast::Service> NewBroadcast(const conf::Bootstrap& bc) {
  broadcast::ServiceOptions o;
  o.enabled = DiscoveryEnabled(std::getenv("OMBRINO_DISCOVERY"));
  if (expvar::Get("version")) o.version = api::ProcVar("version");
  o.web_addr = bc.Server.HTTP.LanIP + ":" + bc.Server.HTTP.Port;
  o.name = "Ombrino";
  return std::shared_ptr<broadcast::Service>(broadcast::Service::Start(std::move(o)));
}

}  // namespace

data::DatabaseOptions DatabaseOptionsOf(const conf::Bootstrap& bc) {
  const auto& d = bc.Data.Database;
  data::DatabaseOptions o;
  o.dsn = d.Dsn;
  o.max_idle_conns = d.MaxIdleConns;
  o.max_open_conns = d.MaxOpenConns;
  o.conn_max_lifetime = d.ConnMaxLifetime.Std();
  o.slow_threshold = d.SlowThreshold.Std();
  o.config_dir = bc.ConfigDir;
  o.debug = bc.Debug;
  return o;
}

std::expected<Wired, std::string> wireApp(conf::Bootstrap& bc, conf::Server& server, slog::Logger log, conc::G* g) {
  (void)server;
  auto db = data::SetupDB(DatabaseOptionsOf(bc), OrmLog(log));
  if (!db) return std::unexpected(db.error().message());
  auto uc = std::make_shared<api::Usecase>();
  uc->Log = log;
  uc->Conf = &bc;
  uc->G = g;
  uc->DB = *db;
  auto migrate = version::NewVersion(*db, log);
  if (!migrate) return std::unexpected(migrate.error());
  uc->AutoMigrate = *migrate;
  // Selection over the live VAZ list (edits of the configuration routes are seen at once).
  auto lookupStore = std::make_shared<lookupddb::DB>(*db);
  if (auto st = lookupStore->AutoMigrate(uc->AutoMigrate); !st) return std::unexpected(st.error().message());
  // One key-value client for the process: nothing configures an outside store.
  auto kv = data::NewMemoryKv();
  uc->Lookupd = lookupd::NewCore(lookupStore, log, kv, bc.VAZ);
  // Recording plans: templates and bindings; the device core asks them whether a channel is
  // bound to a plan.
  auto recordStore = std::make_shared<recorddb::DB>(*db);
  if (auto st = recordStore->AutoMigrate(uc->AutoMigrate); !st) return std::unexpected(st.error().message());
  uc->Record = std::make_shared<record::Core>(record::NewCore(recordStore));
  // Superior platforms and their shares; the core reaches the GB28181 library once it runs.
  auto cascadeStore = std::make_shared<cascadedb::DB>(*db);
  if (auto st = cascadeStore->AutoMigrate(uc->AutoMigrate); !st) return std::unexpected(st.error().message());
  uc->Cascade = std::make_shared<cascade::app::Core>(cascadeStore, log);
  auto device = NewDeviceCore(*db, uc->AutoMigrate, log, uc->Lookupd, kv, bc, std::make_shared<PlanBindings>(recordStore),
                              std::make_shared<CascadeShares>(uc->Cascade));
  if (!device) return std::unexpected(device.error());
  uc->Device = *device;
  // A deleted device's channels leave their recording plans (bindings and the mirror) and
  // every superior platform they were shared with.
  uc->Device->OnChannelsDeleted([rec = uc->Record, cas = uc->Cascade](const std::string& deviceID,
                                                                      const std::vector<std::string>& ids) {
    if (auto st = cas->DelChannelByDeviceID(deviceID); !st)
      slog::Error("cascadeID, err := d.uc.cascadeCore.DelChannelByDeviceID(did)", slog::Err(st.error().Text()),
                  slog::String("deviceID", deviceID));
    if (ids.empty()) return;
    if (auto st = rec->DelRecordWithChannels(ids); !st)
      slog::Error("DelRecordWithChannels", slog::Err(st.error().Text()), slog::String("deviceID", deviceID));
  });
  uc->UserStore = std::make_shared<userdb::DB>(*db);
  if (auto st = uc->UserStore->AutoMigrate(uc->AutoMigrate); !st) return std::unexpected(st.error().message());
  // Captchas older than the task's age go on the cron schedule.
  crontab::Register("CleanVcode", [store = uc->UserStore](const std::string&, std::chrono::nanoseconds expired)
                                      -> std::expected<void, std::string> {
    if (auto st = store->ClearVcode(expired); !st) return std::unexpected(st.error().message());
    return {};
  });
  std::shared_ptr<const vcode::SlideCaptcha> vc;
  if (auto made = vcode::NewSlideCaptcha()) vc = *made;
  else slog::Error("NewSlideCaptcha", slog::String("err", made.error()));
  uc->UserEvents = std::make_shared<user::UserEventRelay>(log);
  uc->UserEvents->Attach(std::make_shared<DeviceUserEvents>(uc->Device));
  uc->User = std::make_shared<user::Core>(uc->UserStore, log, uc->UserEvents, vc,
                                          std::vector<user::Option>{user::WithDisabledCaptcha(&bc.Server.DisabledCaptcha)});
  // Order of the cores after the database: version gate, stream-server lookup, recording,
  // cascade records, devices, users, dictionaries, operation log, alarms, settings, events,
  // GB28181, ONVIF, push and pull bridges, LAN discovery; each joins here as it is built.
  auto dicts = api::NewDictCore(*uc);
  if (!dicts) return std::unexpected(dicts.error());
  uc->Dict = *dicts;
  auto bzlog = NewLog(*db, uc->AutoMigrate, log);
  if (!bzlog) return std::unexpected(bzlog.error());
  uc->Bzlog = *bzlog;
  // Alarms: the GB28181 bridge below sends every device alarm into the core's intake.
  auto alarms = api::NewAlarmCore(*uc);
  if (!alarms) return std::unexpected(alarms.error());
  uc->Alarm = *alarms;
  auto settings = NewPersistence(*db, uc->AutoMigrate);
  if (!settings) return std::unexpected(settings.error());
  uc->Persistence = *settings;
  uc->Broadcast = NewBroadcast(bc);
  uc->Sse = NewSSE();
  auto gb28181 = StartDeviceServer(bc, uc->Lookupd, uc->Device, uc->Sse, uc->Alarm.GetAlarmch());
  uc->GbRecords = DeviceServerRecords(gb28181);
  CoreQueues onvifQueues(uc->Device);
  uc->OnvifCMS = NewOnvif(bc, onvifQueues);
  auto streams = StreamBridges::Start(bc, *uc->Device);
  uc->PushCore = streams->push;
  uc->PullCore = streams->pull;
  // The bridges are set before any route or the start-up hand-over can reach them.
  uc->Device->GB28181 = DeviceServerBridge(gb28181);
  uc->Cascade->GB28181 = DeviceServerBridge(gb28181);
  uc->Device->ONVIF = uc->OnvifCMS;
  uc->Device->PUSH = uc->PushCore;
  uc->Device->PULL = uc->PullCore;
  Wired w;
  try {
    w.handler = api::NewHTTPHandler(*uc);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Stored ONVIF, pushed and pulled devices go to their bridges once the routes exist.
  try {
    uc->Device->InitDevice();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The stored superior platforms start, then their share rows reach them.
  uc->Cascade->InitCascade();
  if (auto st = uc->Cascade->InitCascadeChannel(); !st) slog::Error("InitCascadeChannel", slog::Err(st.error().Text()));
  // The live check for the life of the process: channels that should record but do not play
  // are started by the device core, in a pool as wide as the processor count.
  auto liveTick = uc->Record->Plan->StartTickCheckLive(
      conc::Background(), [device = uc->Device](const std::string& channelID, bool shouldRecord) {
        device->RecordHandle(channelID, shouldRecord);
      });
  w.usecase = uc;
  w.cleanup = [b = uc->Broadcast, bzlog = uc->Bzlog, alarm = uc->Alarm, gb28181, onvif = uc->OnvifCMS, streams, device = uc->Device,
               liveTick] {
    liveTick->Stop();
    // Requests have ended by now: what the operation log still holds goes to the store.
    bzlog.Close(std::chrono::seconds(3));
    if (b) b->Close();
    CloseOnvif(onvif);
    streams->Close();
    CloseDeviceServer(gb28181);
    // No alarm comes in any more: what the intake holds is stored, snapshots end with the device core.
    alarm.Close(std::chrono::seconds(3));
    // The bridges are quiet: what their queues still hold is applied before the store closes.
    device->Close();
  };
  return w;
}

}  // namespace app
