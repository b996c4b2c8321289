// The server process: command line, configuration, logging, the stream server's task,
// wiring, the HTTP and HTTPS servers, then the wait for a stop and the ordered shutdown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/device/catalogue.h"
#include "cmd/server/banner.h"
#include "cmd/server/brand.h"
#include "cmd/server/build_info.h"
#include "cmd/server/flags.h"
#include "cmd/server/gb28181.h"
#include "cmd/server/procvars.h"
#include "cmd/server/reset.h"
#include "cmd/server/secret.h"
#include "cmd/server/wire.h"
#include "internal/conf/conf.h"
#include "internal/conf/path.h"
#include "lib/crontab/crontab.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/group.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/server/server.h"
#include "lib/pkg/system/system.h"
#include "pkg/brisal/brisal.h"
#include "pkg/brisal/vaz_hook.h"
#include "platform/profiler/profiler.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kEndLine = "\n>>> 程序结束 >>>>>>>>>>>>>>>\n";
constexpr int kExitAbort = 2;
constexpr int kExitFailure = 1;

// Go's time.String(): "2006-01-02 15:04:05.999999999 -0700 MST".
std::string LongTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void PrintRed(const std::string& s) { Print("\33[31m" + s + "\33[0m"); }

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s = v;
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Start-up failed: the end line, then the error on standard error, status 2.
[[noreturn]] void Abort(const std::string& err) {
  Print(kEndLine);
  std::fprintf(stderr, "%s\n", err.c_str());
  std::fflush(stderr);
  std::_Exit(kExitAbort);
}

// Ends the process without running static destructors: background tasks (the stream
// server's, the servers' loops) may still be running and must not see torn-down globals.
[[noreturn]] void Exit(int code) {
  vorniklog::DefaultLogger().Flush();  // the stream server's buffered lines would be lost
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// What ends the wait: a server error or a signal, whichever comes first.
class StopEvents {
 public:
  void ServerFailed(std::string text) {
    std::lock_guard lock(mu_);
    if (!server_err_) server_err_ = std::move(text);
    cv_.notify_all();
  }
  // A queue of one: signals that find it full are dropped.
  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (!signal_) signal_ = sig;
    cv_.notify_all();
  }
  // Blocks until something arrived; true for a server error (text in err).
  bool Wait(std::string* err, int* sig) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return server_err_ || signal_; });
    if (server_err_) {
      *err = *server_err_;
      return true;
    }
    *sig = *signal_;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> server_err_;
  std::optional<int> signal_;
};

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return ::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : std::to_string(sig);
}

// An absolute path cleaned, a relative one joined to the program's folder.
std::string ResolvePath(const std::string& p) {
  auto abs = sys::Abs(p);
  return abs ? *abs : conf::CleanPath(p);
}

// Steps 4 to 10: configuration folder, default file, record, run-time part, working folder.
conf::Bootstrap LoadConfig(const std::string& conf_flag, const std::string& daemon, std::string* display_name) {
  std::string dir = conf_flag;
  dir = ResolvePath(dir);
  std::string path = conf::JoinPath(dir, "config.toml");
  Print("配置文件路径: " + path + "\n");

  conf::Bootstrap defaults = conf::DefaultConfig();
  *display_name = brand::Apply(buildinfo::kAppName, defaults);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = conf::WriteConfig(defaults, path); !r) Abort(r.error());
  }

  conf::Bootstrap bc;
  if (auto r = conf::SetupConfig(bc, path); !r) Abort(r.error());
  // The shipped default password is known to anyone who reads the code: the first start puts
  // a random one in the file (0600) and shows it this once. A password the owner set stays.
  const bool newAdminPassword =
      bc.Server.DefaultPassword.empty() || bc.Server.DefaultPassword == conf::DefaultConfig().Server.DefaultPassword;
  if (newAdminPassword) bc.Server.DefaultPassword = secret::RandomAlnum(16);
  // Devices register with a password unless the owner opened registration.
  const bool newDevicePassword = app::GenerateDevicePassword(bc);
  // One rewrite for both, so a first start leaves one numbered copy.
  if (newAdminPassword || newDevicePassword) {
    if (auto r = conf::WriteConfig(bc, path); !r) Abort(r.error());
  }
  if (newAdminPassword)
    Print("管理员初始密码 (仅显示这一次，已写入 config.toml 的 Server.DefaultPassword): " + bc.Server.DefaultPassword + "\n");
  if (newDevicePassword) Print("设备注册密码已生成并写入 config.toml 的 Sip.Password\n");
  bc.ConfigDir = dir;
  bc.DaemonAddr = daemon;
  bc.Version = buildinfo::kVersion;
  bc.Debug = std::string_view(buildinfo::kBuildMode) != "release";
  std::string build_time = buildinfo::kBuildTime;
  if (build_time.empty()) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 10;
    tm.tm_isdst = -1;
    build_time = std::to_string(static_cast<long long>(std::mktime(&tm)));
  }
  char* end = nullptr;
  long long secs = std::strtoll(build_time.c_str(), &end, 10);
  if (!end || *end != '\0') secs = 0;
  bc.BuildAt = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(secs));

  if (bc.Debug && std::string_view(buildinfo::kDevWord).size() > 0) {
    bc.Data.Database.SlowThreshold = conf::Duration(100ms);
    bc.Server.DefaultUsername = buildinfo::kDevWord;
    bc.Server.DefaultPassword = buildinfo::kDevWord;
    bc.Server.HTTP.JwtSecret = buildinfo::kDevWord;
    bc.Server.DisabledCaptcha = true;
  } else if (bc.Debug) {
    bc.Data.Database.SlowThreshold = conf::Duration(100ms);
    bc.Server.DisabledCaptcha = true;
  }
  if (!bc.Server.DisabledCaptcha) bc.Server.DisabledCaptcha = false;

  std::string work = bc.Server.WorkDir;
  if (work.empty()) work = sys::Executable();
  else work = ResolvePath(work);
  // Made before it is entered, so that a new folder serves from the first start on.
  logger::MkdirAll(work, 0777);
  bool entered = ::chdir(work.c_str()) == 0;
  int chdir_errno = errno;
  if (!entered) {
    // Logging is not set up yet; the platform's default log takes the record.
    slog::Error("Chdir", slog::Err(std::strerror(chdir_errno)));
  }
  Print("配置目录路径: " + work + "\n实际工作目录: " + Cwd() + "\n");
  Print("程序构建时间: " + LongTime(bc.BuildAt) + "\n");
  Print("程序启动时间: " + LongTime(std::chrono::system_clock::now()) + "\n");
  Print(">>>>>>>>>>>\n\n\n");
  return bc;
}

// Algorithm 3: empty addresses from the host, in memory only. The host is asked only when
// some address is missing.
void FillAddresses(conf::Bootstrap& bc) {
  std::optional<std::string> lan_cache;
  auto lan = [&]() -> const std::string& {
    if (!lan_cache) lan_cache = sys::LocalIP();
    return *lan_cache;
  };
  if (bc.Server.HTTP.LanIP.empty()) bc.Server.HTTP.LanIP = lan();
  if (bc.Sip.Host.empty()) bc.Sip.Host = lan();
  if (bc.Server.HTTP.WanIP.empty()) {
    auto wan = sys::ExternalIP();
    bc.Server.HTTP.WanIP = wan ? *wan : lan();
  }
  for (auto& v : bc.VAZ) {
    if (v && v->LanIP.empty()) {
      v->LanIP = lan();
      v->WanIP = bc.Server.HTTP.WanIP;
    }
    // A configured LAN address alone: the public one is the server's, not an empty host.
    if (v && v->WanIP.empty()) v->WanIP = bc.Server.HTTP.WanIP;
  }
}

int Main(int argc, char** argv) {
  profiler::EnableHeapSampling();
  profiler::ReturnFreedMemory();
  bool with_debug = EnvTrue("WITHDEBUG");

  flagset::FlagSet flags(argc > 0 ? argv[0] : "ombrino");
  bool* version = flags.Bool("version", false, "show version");
  std::string* daemon = flags.String("daemon", "", "");
  std::string* daemon_ca = flags.String("daemon-ca", "", "PEM file of the authority that issued the daemon's certificate");
  std::string* conf_dir = flags.String("conf", "./configs", "config dir path, eg: -conf /configs/");
  bool* forget = flags.Bool("forget-password", false, "忘记账号或密码? 重置成 admin 与 config.toml 的 Server.DefaultPassword");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case flagset::FlagSet::Result::kOk: break;
    case flagset::FlagSet::Result::kHelp: return 0;
    case flagset::FlagSet::Result::kError: return 2;
  }
  if (*version) {
    Print(std::string("{\"version\":\"") + buildinfo::kVersion + "\"}\n");
    return 0;
  }

  // Against the folder the program was started in: start-up changes into the working folder.
  std::string ca = daemon_ca->empty() || daemon_ca->front() == '/' ? *daemon_ca : conf::JoinPath(Cwd(), *daemon_ca);
  std::string display_name;
  conf::Bootstrap* bc = new conf::Bootstrap(LoadConfig(*conf_dir, *daemon, &display_name));  // lives for the process
  bc->DaemonCA = ca;

  if (*forget) {
    if (auto r = app::ResetAdmin(*bc); !r) {
      PrintRed(r.error());
      Print(kEndLine);
      Exit(kExitFailure);  // a failed reset is not a success
    }
    Print("\n\n>>> 账号密码已经恢复成 admin/" + app::ResetPassword(*bc) + "\n");
    Print(kEndLine);
    Exit(0);
  }

  // From here on SIGINT and SIGTERM wait in every thread for the signal task of step 23.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  logger::SetupOptions lo;
  lo.dir = conf::JoinPath(Cwd(), bc->Log.Dir);
  lo.debug = with_debug || bc->Debug;
  lo.max_age = bc->Log.MaxAge.Std();
  lo.rotation_time = bc->Log.RotationTime.Std();
  lo.rotation_size = bc->Log.RotationSize * 1048576;
  lo.level = bc->Log.Level;
  auto [log, close_crash] = logger::SetupSlog(lo);
  (void)close_crash;

  // The stream server reads the addresses for its settings: fill them before its task starts.
  // The outside lookups are what the configuration names (none by default).
  sys::SetServices({bc->Server.PublicIPService, bc->Server.IPLocationService});
  FillAddresses(*bc);
  log.Info("开始启动流媒体服务");
  brisal::UseInProcessStart();
  std::thread([bc] { brisal::Run(*bc); }).detach();
  log.Info("日志初始化成功");
  log.Info("网络信息获取完成");
  log.Info("控制面板执行完成");
  log.Info("domain: ", slog::String("domain", bc->Server.Domain));

  if (bc->Server.HTTP.JwtSecret.empty()) bc->Server.HTTP.JwtSecret = secret::RandomAlnum(24);
  // Play tokens signed with an empty key could be made by anyone: without a configured key
  // this run signs with a random one (addresses handed out before a restart then expire).
  if (bc->Server.VazSecret.empty()) bc->Server.VazSecret = secret::RandomAlnum(24);

  log.Info("开始构建版本信息");
  procvars::Publish(bc->Version, buildinfo::kGitBranch, buildinfo::kGitHash, display_name);
  // The cores borrow device API messages: their descriptors are in the runtime before wiring.
  if (auto r = apidevice::Register(); !r) Abort(r.error());
  log.Info("程序依赖够构建完成");

  auto tracer = std::make_shared<conc::LoggerTracer>(log);
  std::unique_ptr<conc::G> g = conc::New(tracer);

  auto wired = app::wireApp(*bc, bc->Server, log, g.get());
  if (!wired) {
    log.Error("程序依赖构建失败", slog::Err(wired.error()));
    Abort(wired.error());
  }
  log.Info("程序依赖够构建完成");

  if (auto r = crontab::Run(); !r) {
    log.Error("定时任务构建失败", slog::Err(r.error()));
    if (wired->cleanup) wired->cleanup();
    Abort("定时任务启动失败 " + r.error());
  }
  log.Info("定时任务启动成功");

  auto http_srv = server::New(wired->handler.handler, {server::Port(bc->Server.HTTP.Port),
                                                       server::ReadTimeout(bc->Server.HTTP.Timeout.Std()),
                                                       server::WriteTimeout(bc->Server.HTTP.Timeout.Std())});
  auto https_srv = server::New(wired->handler.handler, {server::Port(std::to_string(bc->Server.HTTPS.Port)),
                                                        server::ReadTimeout(bc->Server.HTTP.Timeout.Std()),
                                                        server::WriteTimeout(bc->Server.HTTP.Timeout.Std())});

  Print(banner::Render(display_name) + "\n");

  StopEvents events;
  auto watch = [&events](server::Server* s) {
    std::thread([s, &events] {
      if (auto e = s->Notify().Recv()) events.ServerFailed(e->Text());
    }).detach();
  };
  if (!bc->Server.HTTP.Port.empty()) {
    std::thread([s = http_srv.get()] { s->Start(); }).detach();
    watch(http_srv.get());
  }
  if (bc->Server.HTTPS.Port >= 1 && bc->Server.HTTPS.Port <= 65535) {
    std::thread([s = https_srv.get(), cert = bc->Cert(), key = bc->Key()] { s->StartTLS(cert, key); }).detach();
    watch(https_srv.get());
  }

  std::thread([&events, stop_signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) == 0) events.Signal(sig);
    }
  }).detach();

  std::string err;
  int sig = 0;
  bool failed = events.Wait(&err, &sig);
  if (failed) {
    PrintRed("err: " + err + "\n");
    log.Error("<-server.Notify()", slog::Err(err));
  } else {
    log.Info("<-interrupt", slog::String("signal", SignalName(sig)));
  }

  for (server::Server* s : {http_srv.get(), https_srv.get()}) {
    if (auto e = s->Shutdown()) log.Error("server.Shutdown()", slog::Err(e.Text()));
  }
  auto [ctx, cancel] = conc::WithTimeout(conc::Background(), 3s);
  if (auto ec = g->UnsafeWaitWithContext(ctx)) log.Error("UnsafeWaitWithContext", slog::Err(ec.message()));
  cancel();
  if (wired->cleanup) wired->cleanup();
  Print(kEndLine);
  // A stop caused by a server failure (port in use, bad certificate) is not a clean exit.
  Exit(failed ? kExitFailure : 0);
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
