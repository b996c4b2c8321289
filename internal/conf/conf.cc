#include "internal/conf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/conf/path.h"

namespace conf {
namespace {

std::atomic<std::int64_t> g_backup_counter{0};
std::mutex g_write_mu;  // one rewrite of config.toml at a time

std::string ErrnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// Writes data to a new file (0600) beside path and renames it over path.
std::expected<void, std::string> AtomicWrite(const std::string& path, std::string_view data) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(ErrnoText("open", path));
  auto fail = [&](const std::string& op) {
    std::string e = ErrnoText(op, path);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    std::string e = ErrnoText("close", path);
    ::unlink(tmpl.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string e = ErrnoText("rename", path);
    ::unlink(tmpl.c_str());
    return std::unexpected(e);
  }
  return {};
}

std::expected<std::string, std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ErrnoText("open", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(ErrnoText("read", path));
  return std::move(ss).str();
}

std::string ResolveInConfigDir(const std::string& dir, const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  return JoinPath(dir, file);
}

}  // namespace

std::string Bootstrap::ConfigDirPath() const { return JoinPath(ConfigDir, "config.toml"); }
std::string Bootstrap::Cert() const { return ResolveInConfigDir(ConfigDir, Server.HTTPS.CertFile); }
std::string Bootstrap::Key() const { return ResolveInConfigDir(ConfigDir, Server.HTTPS.KeyFile); }

std::string VAZ::GetPullAddr(bool https) const {
  std::string host = LanIP;
  if (EnabledWanPull) host = Domain.empty() ? WanIP : Domain;
  return host + ":" + std::to_string(https ? HTTPSPort : HTTPPort);
}

Bootstrap DefaultConfig() {
  using namespace std::chrono_literals;
  Bootstrap bc;
  auto& s = bc.Server;
  s.StorageConsumerName = "c1";
  s.HTTP.Port = "10000";
  s.HTTP.Timeout = Duration(70s);
  s.HTTP.Pprof.Enabled = true;
  s.HTTP.Pprof.AccessIps = {"::1", "127.0.0.1"};
  s.HTTPS.Port = 10010;
  s.HTTPS.CertFile = "cert.pem";
  s.HTTPS.KeyFile = "key.pem";
  s.DefaultUsername = "admin";
  s.DefaultPassword = "qelto";
  s.DisabledCaptcha = false;

  auto& db = bc.Data.Database;
  db.Dsn = "data.db";
  db.MaxIdleConns = 10;
  db.MaxOpenConns = 50;
  db.ConnMaxLifetime = Duration(6h);
  db.SlowThreshold = Duration(100ms);

  auto& sip = bc.Sip;
  sip.Port = "15060";
  sip.CascadePort = "15061";
  sip.Domain = "3402000000";
  sip.ID = "34020000002000000001";
  sip.PortStart = 30000;
  sip.PortEnd = 30500;
  sip.MaxKeepaliveDuration = Duration(1min);
  sip.MaxConnsPerIP = 512;

  auto local = std::make_shared<VAZ>();
  local->ServerID = "local";
  local->ServerName = "内置流媒体";
  local->HTTPPort = 28080;
  local->HTTPSPort = 24433;
  local->RTSPAddr = "25544";
  local->RTMPAddr = "21935";
  local->MaxLoadNum = 300;
  bc.VAZ.push_back(std::move(local));

  bc.Log.Dir = "./logs";
  bc.Log.Level = "info";
  bc.Log.MaxAge = Duration(744h);
  bc.Log.RotationTime = Duration(8h);
  bc.Log.RotationSize = 50;

  bc.Plugin.NTDEnable = true;
  bc.Plugin.EditPasswordEnable = true;
  bc.AI.Model = "glm-4-flash";
  return bc;
}

std::expected<void, std::string> SetupConfig(Bootstrap& bc, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return DecodeConfig(bc, *text);
}

std::expected<void, std::string> WriteConfig(const Bootstrap& bc, const std::string& path) {
  std::string text = EncodeConfig(bc);
  std::lock_guard lock(g_write_mu);
  std::int64_t n = g_backup_counter.fetch_add(1) + 1;
  if (n >= 9) g_backup_counter.store(0);
  // The old file is copied, not moved, so config.toml exists at every moment; a missing
  // old file (first start) uses the number up all the same.
  if (auto old = ReadFile(path)) (void)AtomicWrite(path + "." + std::to_string(n), *old);
  return AtomicWrite(path, text);
}

}  // namespace conf
