// A throwaway PostgreSQL cluster for tests: a copy of a cluster that initdb made once (kept in
// /tmp as a template), started with pg_ctl in a temporary folder, listening
// on 127.0.0.1 only, on a free port; stopped and removed when the object goes. When the test
// runs as root the server runs as the "postgres" system user (the server refuses root).
// A small watchdog process stops the server and removes the folder should the test process
// die without running its destructors (a signal, a time-out).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class PgCluster {
 public:
  // Folder of initdb and pg_ctl (version 15 first); empty when PostgreSQL is not installed.
  static std::string BinDir();
  static std::expected<std::unique_ptr<PgCluster>, std::string> Start();
  // One cluster per test process, started on first use and stopped at exit; nullptr with the
  // reason in *why when it cannot start.
  static PgCluster* Shared(std::string* why = nullptr);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "postgres://postgres@127.0.0.1:<port>/<db>?sslmode=disable"
  std::string Dsn(std::string_view db = "postgres") const;
  // Creates a new empty database and returns its DSN (slow: copies a template database).
  std::expected<std::string, std::string> CreateDatabase();
  // Creates a new empty schema in the "postgres" database and returns a DSN whose search
  // path is that schema (fast; what the store tests use for isolation).
  std::expected<std::string, std::string> CreateSchema();
  // Runs one statement on the "postgres" database (test set-up).
  std::expected<void, std::string> Exec(std::string_view sql, std::string_view db = "postgres") const;

 private:
  PgCluster() = default;
  std::string bin_, dir_, user_;
  int port_ = 0;
  int watchdog_fd_ = -1;  // write end; the watchdog cleans up when it closes
  int watchdog_pid_ = -1;
  int next_db_ = 0;
  bool running_ = false;
};

}  // namespace testsupport
