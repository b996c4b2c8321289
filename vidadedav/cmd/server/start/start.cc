#include "vidadedav/cmd/server/start/start.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "internal/conf/path.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/storage/core.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace start {
namespace fs = std::filesystem;
namespace {

constexpr auto kHlsExpire = std::chrono::seconds(600);
constexpr int kStorageDeleteElements = 3;
constexpr size_t kDayFolderNameLen = 8;  // YYYYMMDD

// What the recording muxers leave behind: segments, init segments and their playlists. Other
// files under the root belong to someone else and stay.
bool IsSegmentFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".ts" || ext == ".mp4" || ext == ".m4s" || ext == ".m3u8";
}

// The recording folder's expiring store as the stream server holds it.
class FinderStorageEngine : public base::IStorageEngine {
 public:
  explicit FinderStorageEngine(std::shared_ptr<finder::Engine> e) : engine_(std::move(e)) {}
  void Close() override { engine_->Close(); }
  void SetPrefix(const std::string& root) override { engine_->SetPrefix(root); }
  void SetExpire(std::chrono::nanoseconds d) override { engine_->SetExpire(d); }
  void SetDiskUsagePercentLimit(float percent) override { engine_->SetDiskUsagePercentLimit(percent); }
  void OverWrite() override { engine_->OverWrite(); }
  finder::Engine& Engine() { return *engine_; }

 private:
  std::shared_ptr<finder::Engine> engine_;
};

// One expiring store per HLS folder for the life of the process: a restart with the same
// folder reuses it instead of starting two more sweeps each time.
void EnsureHlsStore(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<finder::Engine>> stores;
  std::lock_guard lk(mu);
  if (!stores.count(dir)) stores.emplace(dir, finder::NewEngine(dir, kHlsExpire));
}

// The object-storage core keeps the settings by reference: the record it was given last
// stays alive until the next start hands it another.
void ReloadObjectStorage(const std::shared_ptr<logic::Config>& cfg) {
  static std::mutex mu;
  static std::shared_ptr<logic::Config> held;
  std::lock_guard lk(mu);
  storage::DefaultStorageCore().Reload(cfg->Bootstrap.Storage);
  held = cfg;
}

std::shared_ptr<finder::Engine> InstallStorageEngine(const std::string& root, int64_t days) {
  RemoveEmptyDirs(root);
  auto e = finder::NewEngine(root, std::chrono::hours(24) * days);
  base::SetStorageEngine(std::make_shared<FinderStorageEngine>(e));
  return e;
}

bool Within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Step 8 and 9 of every start work on this folder: it must not hold anything but recordings.
std::string StorageRoot(logic::Config& cfg, const std::string& workDir, const std::string& confDir) {
  auto& s = cfg.Bootstrap.Storage;
  auto abs = sys::Abs(s.Path);
  std::string root = abs ? *abs : conf::CleanPath(s.Path);
  if (SafeStorageRoot(root, workDir, sys::Executable()) && SafeStorageRoot(root, confDir, confDir)) return root;
  vorniklog::Errorf("storage path {} holds the program or its settings; recordings go to ./r instead", s.Path);
  s.Path = "./r";
  abs = sys::Abs(s.Path);
  return abs ? *abs : conf::CleanPath(s.Path);
}

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

bool SafeStorageRoot(const std::string& root, const std::string& workDir, const std::string& exeDir) {
  fs::path r = conf::CleanPath(root);
  if (!r.is_absolute() || r == r.root_path()) return false;
  for (const auto& p : {workDir, exeDir}) {
    if (p.empty()) continue;
    if (Within(fs::path(conf::CleanPath(p)), r)) return false;
  }
  return true;
}

void DeleteFilesOutsideDayFolders(const std::string& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    const fs::directory_entry& e = *it;
    std::error_code tec;
    if (e.is_directory(tec) && !e.is_symlink(tec)) {
      if (e.path().filename().native().size() == kDayFolderNameLen) it.disable_recursion_pending();
    } else if (IsSegmentFile(e.path())) {
      slog::Info("删除文件", slog::String("path", e.path().string()));
      std::error_code rec;
      fs::remove(e.path(), rec);  // a failed delete is ignored
    }
    it.increment(ec);
  }
}

void RemoveEmptyDirs(const std::string& root) {
  std::error_code ec;
  auto removeIfEmpty = [](const fs::path& p) -> bool {
    std::error_code iec;
    fs::directory_iterator d(p, iec);
    if (iec) return false;
    if (d != fs::directory_iterator()) return false;
    std::error_code rec;
    if (!fs::remove(p, rec) && rec) slog::Error("删除空目录出错", slog::Err(rec.message()));
    return !rec;
  };
  if (!fs::is_directory(root, ec)) return;
  if (removeIfEmpty(root)) return;
  fs::recursive_directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec) && removeIfEmpty(it->path())) it.disable_recursion_pending();
    it.increment(ec);
  }
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

vornikerrors::Error Run(EditFn edit, const std::string& confDir, std::vector<HookFn> hooks) {
  return RunWith({}, std::move(edit), confDir, std::move(hooks));
}

vornikerrors::Error RunWith(const Options& opt, EditFn edit, const std::string& confDir, std::vector<HookFn> hooks) {
  IgnoreBrokenPipes();
  auto cfg = std::make_shared<logic::Config>();
  logic::setupConfig(*cfg, confDir);  // raises logic::ConfigError

  // The HTTP router has no debug mode to switch off.
  logic::InProcessStage stage = opt.stage;
  if (!stage.print) stage.print = PrintLine;
  if (stage.work_dir.empty()) {
    std::error_code ec;
    stage.work_dir = fs::current_path(ec).string();
  }
  logic::CompleteInProcess(*cfg, stage);
  ReloadObjectStorage(cfg);

  EnsureHlsStore(cfg->HlsConfig.MuxerConfig.OutPath);

  std::string root = StorageRoot(*cfg, stage.work_dir, confDir);
  DeleteFilesOutsideDayFolders(root);
  const int64_t days = cfg->Bootstrap.Storage.Days;
  auto engine = InstallStorageEngine(root, days);
  engine->SetDiskUsagePercentLimit(cfg->Bootstrap.Storage.DiskUsageRatio);
  engine->SetDeleteElements(kStorageDeleteElements);
  // Runs again however this start ends, a raised failure included.
  struct Again {
    std::string root;
    int64_t days;
    ~Again() { InstallStorageEngine(root, days); }
  } again{root, days};

  if (edit) edit(*cfg);

  auto mgr = logic::NewServerManager({[cfg](logic::Option& o) { o.Config = cfg; }});
  if (opt.onManager) opt.onManager(mgr);
  for (auto& h : hooks)
    if (h) h(*mgr);

  vornikerrors::Error err = mgr->RunLoop();
  vorniklog::Infof("vaz server loop done. err={}", err ? err.Text() : std::string("<nil>"));
  return err;
}

}  // namespace start
