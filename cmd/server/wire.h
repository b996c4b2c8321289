// Assembles the application's object graph once, during start-up: the database, every
// core in its fixed order, then the HTTP handler.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "internal/conf/conf.h"
#include "internal/data/data.h"
#include "internal/web/api/http.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/logger.h"

namespace conc {
class G;
}

namespace app {

struct Wired {
  api::HTTPHandler handler;
  std::function<void()> cleanup;  // LAN discovery offline notice, the ONVIF manager, the GB28181 library
  std::shared_ptr<api::Usecase> usecase;
};

// The application logger as the ORM's statement log.
orm::LogFunc OrmLog(slog::Logger log);

// LAN discovery is on unless OMBRINO_DISCOVERY holds a false value ("0", "f", "false", ...).
bool DiscoveryEnabled(const char* value);

// The database settings of the record.
data::DatabaseOptions DatabaseOptionsOf(const conf::Bootstrap& bc);

// The only error is the database's.
std::expected<Wired, std::string> wireApp(conf::Bootstrap& bc, conf::Server& server, slog::Logger log, conc::G* g);

}  // namespace app
