// The database handle: a connection pool over SQLite or PostgreSQL, safe for many threads.
// Every call blocks; run it on the blocking pool, never on an event loop. SQLite always uses
// one connection, so its work is serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/pkg/orm/logger.h"
#include "lib/pkg/orm/query.h"

namespace orm {

using Loc = std::source_location;

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::int64_t affected = 0;  // changed rows, or returned rows of a query
};

// The database driver with its data source: an SQLite file path or a libpq connection string.
struct Dialector {
  Dialect dialect = Dialect::kSQLite;
  std::string dsn;
};
inline Dialector SQLite(std::string path) { return {Dialect::kSQLite, std::move(path)}; }
inline Dialector Postgres(std::string dsn) { return {Dialect::kPostgres, std::move(dsn)}; }

// Where statements run: the database (one pooled connection per statement) or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;
  virtual Result<Rows> Exec(const Stmt& st, std::stop_token stop = {}, Loc loc = Loc::current()) = 0;
  // Runs fn in a transaction (a savepoint inside one); an error or exception of fn rolls back.
  virtual Status Transaction(std::stop_token stop, const std::function<Status(Executor&)>& fn) = 0;
};

struct Config {
  bool debug = false;
  Dialector dialector;
  int max_idle_conns = 2;
  int max_open_conns = 0;  // 0: no limit
  std::chrono::nanoseconds conn_max_lifetime{0};  // 0: forever
  std::chrono::nanoseconds slow_threshold{std::chrono::milliseconds(100)};
  LogFunc log;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int max_open = 0;
  int max_idle = 0;
  std::chrono::nanoseconds max_lifetime{0};
  std::uint64_t dialled = 0;  // connections opened since the pool was made
};

class DB final : public Executor {
 public:
  DB() = default;
  Dialect dialect() const override;
  Result<Rows> Exec(const Stmt& st, std::stop_token stop = {}, Loc loc = Loc::current()) override;
  Status Transaction(std::stop_token stop, const std::function<Status(Executor&)>& fn) override;

  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  PoolStats Stats() const;
  const Logger& logger() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

  struct Impl;

 private:
  friend Result<DB> New(const Config& cfg);
  std::shared_ptr<Impl> impl_;
};

// Opens the database, checks it with a ping that must answer within 3 seconds and sets the pool.
Result<DB> New(const Config& cfg);

// Runs a literal statement (DDL, maintenance) with bound arguments.
template <class... A>
Result<Rows> Raw(Executor& db, Sql sql, const A&... args) {
  Stmt st;
  if (auto s = sql::AppendFragment(st, sql.text(), {ToArg(args)...}); !s) return std::unexpected(s.error());
  return db.Exec(st);
}

}  // namespace orm
