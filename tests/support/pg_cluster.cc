#include "tests/support/pg_cluster.h"

#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Runs argv (no shell) with output appended to log; returns the exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Below the ephemeral range and claimed for the process: a port the kernel hands out can be
// taken by an outgoing connection before the postmaster binds it.
int FreePort() { return ClaimPort(); }

// Starts "sh -c" with a pipe as its standard input, in a session of its own; returns the pid
// and the pipe's write end.
bool SpawnWatchdog(const std::string& script, int& pid_out, int& fd_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  pid_out = pid;
  fd_out = fds[1];
  return true;
}

}  // namespace

std::string PgCluster::BinDir() {
  std::vector<fs::path> candidates{"/usr/lib/postgresql/15/bin"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) candidates.push_back(e.path() / "bin");
  for (const auto& c : candidates)
    if (fs::exists(c / "initdb", ec) && fs::exists(c / "pg_ctl", ec)) return c.string();
  return {};
}

std::expected<std::unique_ptr<PgCluster>, std::string> PgCluster::Start() {
  std::unique_ptr<PgCluster> pg(new PgCluster);
  pg->bin_ = BinDir();
  if (pg->bin_.empty()) return std::unexpected("PostgreSQL binaries not found under /usr/lib/postgresql");
  char tmpl[] = "/tmp/ombrino-pg-XXXXXX";
  if (!mkdtemp(tmpl)) return std::unexpected("mkdtemp failed");
  pg->dir_ = tmpl;
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    // The server refuses to run as root: hand the folder to the postgres system user.
    const passwd* pw = getpwnam("postgres");
    if (!pw) pw = getpwnam("nobody");
    if (!pw) return std::unexpected("no unprivileged user to run PostgreSQL");
    pg->user_ = pw->pw_name;
    if (chown(pg->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return std::unexpected("chown failed");
    prefix = {"runuser", "-u", pg->user_, "--"};
  }
  auto as_user = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
  };
  std::string data = pg->dir_ + "/data", log = pg->dir_ + "/setup.log";
  // Paths are ours (mkdtemp, the package's folder): nothing from outside reaches the script.
  std::string stop_cmd;
  for (const auto& a : as_user({pg->bin_ + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"})) stop_cmd += "'" + a + "' ";
  if (!SpawnWatchdog("read _ignored; " + stop_cmd + ">/dev/null 2>&1; rm -rf '" + pg->dir_ + "'", pg->watchdog_pid_,
                     pg->watchdog_fd_))
    return std::unexpected("cannot start the clean-up watchdog");
  // initdb takes seconds; a cluster copied from a template made once takes a tenth of that.
  std::string version = fs::path(pg->bin_).parent_path().filename().string();
  std::string templ = "/tmp/ombrino-pg-template-" + version + "-" + (pg->user_.empty() ? std::to_string(geteuid()) : pg->user_);
  {
    int lock = open("/tmp/ombrino-pg-template.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::unexpected("cannot lock the template");
    std::error_code ec;
    if (!fs::exists(templ + "/global/pg_control", ec)) {
      std::string fresh = templ + ".new" + std::to_string(getpid());
      fs::remove_all(fresh, ec);
      int rc = Run(as_user({pg->bin_ + "/initdb", "-D", fresh, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                            "--locale=C", "--no-sync", "--no-instructions"}),
                   log);
      if (rc == 0) {
        fs::remove_all(templ, ec);
        fs::rename(fresh, templ, ec);
      }
      if (rc != 0 || ec) {
        fs::remove_all(fresh, ec);
        close(lock);
        return std::unexpected("initdb failed: " + Tail(log));
      }
    }
    close(lock);
  }
  if (Run(as_user({"cp", "-a", templ, data}), log) != 0) return std::unexpected("copying the template failed: " + Tail(log));
  for (int attempt = 0; attempt < 5 && !pg->running_; ++attempt) {
    pg->port_ = FreePort();
    std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(pg->port_) + " -k " + pg->dir_ +
                       " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=60";
    if (Run(as_user({pg->bin_ + "/pg_ctl", "-D", data, "-l", pg->dir_ + "/server.log", "-w", "-t", "60", "-o", opts,
                     "start"}),
            log) == 0)
      pg->running_ = true;
  }
  if (!pg->running_) return std::unexpected("pg_ctl start failed: " + Tail(log) + Tail(pg->dir_ + "/server.log"));
  return pg;
}

PgCluster::~PgCluster() {
  std::string log = dir_ + "/setup.log";
  if (running_) {
    std::vector<std::string> argv{bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"};
    if (!user_.empty()) argv.insert(argv.begin(), {"runuser", "-u", user_, "--"});
    Run(argv, log);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);  // the watchdog finds nothing left to do and ends
    int status;
    while (waitpid(watchdog_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

PgCluster* PgCluster::Shared(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<PgCluster> shared;
  static std::string error;
  static bool tried = false;
  std::lock_guard lk(mu);
  if (!tried) {
    tried = true;
    auto r = Start();
    if (r) shared = std::move(*r);
    else error = r.error();
  }
  if (!shared && why) *why = error;
  return shared.get();
}

std::string PgCluster::Dsn(std::string_view db) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + std::string(db) + "?sslmode=disable";
}

std::expected<void, std::string> PgCluster::Exec(std::string_view sql, std::string_view db) const {
  PGconn* c = PQconnectdb(Dsn(db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    return std::unexpected(e);
  }
  PGresult* r = PQexec(c, std::string(sql).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string e = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) return std::unexpected(e);
  return {};
}

std::expected<std::string, std::string> PgCluster::CreateSchema() {
  std::string name = "s" + std::to_string(getpid()) + "_" + std::to_string(++next_db_);
  if (auto r = Exec("CREATE SCHEMA " + name); !r) return std::unexpected(r.error());
  return Dsn() + "&options=-csearch_path%3D" + name;
}

std::expected<std::string, std::string> PgCluster::CreateDatabase() {
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++next_db_);
  if (auto r = Exec("CREATE DATABASE " + name); !r) return std::unexpected(r.error());
  return Dsn(name);
}

}  // namespace testsupport
