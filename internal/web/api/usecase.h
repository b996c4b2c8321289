// The dependency container that the wiring fills once at start-up and the HTTP handler
// reads. Cores of later parts join it in their place in the member order.
#pragma once

#include <memory>

#include "internal/conf/conf.h"
#include "internal/core/lookupd/core.h"
#include "internal/core/persistence/persistence.h"
#include "lib/plugin/core/alarm/core.h"
#include "lib/plugin/core/dict/dict.h"
#include "lib/plugin/core/log/log.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/db.h"
#include "lib/plugin/core/user/core.h"
#include "lib/plugin/core/user/store/userdb/db.h"

namespace conc {
class G;
}
namespace broadcast {
class Service;
}
namespace sse {
class Server;
}
namespace finder {
class Engine;
}
namespace onvifcms {
struct Client;
}
namespace media {
class Core;
}
namespace pushcms {
class Core;
}
namespace pullcms {
class Core;
}
namespace record {
class Core;
}
namespace cascade::app {
class Core;
}

namespace api {

struct Usecase {
  slog::Logger Log;
  conf::Bootstrap* Conf = nullptr;  // shared, lives for the process
  conc::G* G = nullptr;
  orm::DB DB;
  bool AutoMigrate = false;  // the schema version gate's answer; every store migrates by it
  lookupd::Core Lookupd;     // stream-server selection over Conf->VAZ
  oplog::Core Bzlog;         // the operation log; routes take their recorders from it
  dict::Core Dict;           // dictionaries; empty: no dictionary routes
  alarmcore::Core Alarm;     // the alarm intake and plans; empty: no alarm routes
  std::shared_ptr<persistence::Core> Persistence;
  std::shared_ptr<userdb::DB> UserStore;
  std::shared_ptr<user::Core> User;  // null: no user routes (tests of other parts)
  std::shared_ptr<media::Core> Device;  // the device and channel core; null: no device routes
  // Told of every deleted user; the device core attaches itself to it.
  std::shared_ptr<user::UserEventRelay> UserEvents;
  std::shared_ptr<broadcast::Service> Broadcast;  // LAN discovery; null when it could not start
  std::shared_ptr<finder::Engine> GbRecords;      // the GB28181 download folder; null: no /gbrecords route
  std::shared_ptr<finder::Engine> RecordPlaylists;  // generated record playlists (12 h); made by NewHTTPHandler
  std::shared_ptr<onvifcms::Client> OnvifCMS;     // the ONVIF bridge
  std::shared_ptr<sse::Server> Sse;               // the one events server (SIP trace, later more)
  std::shared_ptr<pushcms::Core> PushCore;        // the pushed-stream bridge
  std::shared_ptr<pullcms::Core> PullCore;        // the pulled-stream bridge
  std::shared_ptr<record::Core> Record;           // recording plans; null: no plan routes
  std::shared_ptr<cascade::app::Core> Cascade;    // superior platforms; null: the cascade routes refuse
};

}  // namespace api
