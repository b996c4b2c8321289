// Opening the application's database: an SQLite file under the configuration folder, or
// PostgreSQL when the data source names it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/pkg/orm/db.h"

namespace data {

// The values of Data.Database and of the run-time part that the opening needs.
struct DatabaseOptions {
  std::string dsn = "data.db";
  int max_idle_conns = 10;
  int max_open_conns = 50;
  std::chrono::nanoseconds conn_max_lifetime = std::chrono::hours(6);
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(100);
  std::string config_dir;  // Memory.ConfigDir
  bool debug = false;      // Memory.Debug
};

// The dialect for the data source, and whether it is SQLite.
std::pair<orm::Dialector, bool> getDialector(const DatabaseOptions& opts, std::string_view dsn);

// Opens the database; the ORM's statement log goes to log. SQLite uses one connection.
orm::Result<orm::DB> SetupDB(const DatabaseOptions& opts, orm::LogFunc log);

// Joins and cleans like a file-path join: "a" + "/b/../c" -> "a/c"; a second part that begins
// with "/" still lands below the first.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace data
