// One connection of a driver (internal to the package).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "lib/pkg/orm/db.h"

namespace orm::driver {

class Conn {
 public:
  virtual ~Conn() = default;
  // sql with '?' placeholders; args already flattened.
  virtual Result<Rows> Exec(const std::string& sql, std::span<const Arg> args, const std::stop_token& stop) = 0;
  // True when the connection can no longer be used (dropped by the server).
  virtual bool Broken() const = 0;
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point released;  // set by the pool when given back
};

Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path);
Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, std::chrono::milliseconds timeout);

}  // namespace orm::driver
