// The application's housekeeping jobs on cron schedules. Code registers named job functions
// while the application is wired (Register); the task file crontab.toml says which function
// runs when and with which expiry; Run loads it and starts the scheduler. The routes of
// RegisterAPI list, run, stop, start and reload tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crontab/cron.h"

namespace http {
class RouterGroup;
}

namespace crontab {

// A job function: the task's function name and expiry; an error text or nothing.
using Handler = std::function<std::expected<void, std::string>(const std::string& name, std::chrono::nanoseconds expired)>;

inline constexpr std::string_view kErrTaskNotFound = "任务不存在";
inline constexpr std::string_view kErrFuncNotFound = "函数不存在";

struct Params {
  std::string Name;
  std::chrono::nanoseconds Expired{0};
};

// Run state, in memory only.
struct Record {
  std::string LastTimeAt;  // "2024-12-10 03:00:00", local time; empty until a scheduled run
  std::string NextTimeAt;
  std::int64_t Count = 0;  // runs started
  std::string Result;      // "OK" or the error's text
  int ID = -1;             // scheduler entry; -1 when unscheduled
};

struct Task : Record {
  std::string Key;
  std::string Title;
  std::string Description;
  std::string Cron;
  Params Func;
};

struct Model {
  std::string Version;
  std::vector<Task> Tasks;
};

// Decodes a task file (keys matched without regard to case).
std::expected<Model, std::string> DecodeModel(std::string_view toml_text);
// The JSON object of a task: key, title, description, cron, last_time_at, next_time_at,
// count, result, id.
std::string TaskJSON(const Task& t);

struct EngineOptions {
  std::shared_ptr<conc::Clock> clock;  // the scheduler's clock; the system clock when null
  // The program's invocation path; empty: the first word of the process's command line.
  std::string invocation;
};

class Engine {
 public:
  explicit Engine(EngineOptions opt = {});
  ~Engine();

  // Throws std::logic_error("定时任务不允许重名函数") for a name registered twice.
  void Register(const std::string& name, Handler fn);

  // Schedules the tasks (the given ones first when the engine has none) and starts the
  // scheduler; the parser's error for a bad expression.
  std::expected<void, std::string> Run(std::vector<Task> tasks = {});
  // Copies of the tasks with refreshed run times.
  std::vector<Task> Tasks();
  std::expected<void, std::string> Stop(std::string_view key);
  std::expected<void, std::string> Start(std::string_view key);
  // Runs the task's job once on the caller's thread; its own error lands in Result.
  std::expected<void, std::string> Exec(std::string_view key);
  // Stops everything, re-reads the task file and schedules afresh.
  std::expected<void, std::string> Reload();
  // Reads crontab.toml beside the invocation path, then configs/crontab.toml (which wins).
  void Load();
  // Stops the scheduler for good (tests; the process-wide engine runs to the end).
  void Shutdown();

 private:
  std::shared_ptr<Task> FindLocked(std::string_view key) const;
  Cron::Job Wrap(const std::shared_ptr<Task>& t, Handler fn);
  std::expected<void, std::string> RunLocked();
  std::string FolderLocked() const;

  EngineOptions opt_;
  mutable std::mutex mu_;  // guards everything below and the task records
  std::map<std::string, Handler> funcs_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::shared_ptr<Cron> cron_;
};

// The process-wide engine, made on first use.
Engine& Default();
void Register(const std::string& name, Handler fn);
// Loads the task file into the default engine and runs it.
std::expected<void, std::string> Run();
// The five routes on group: GET /crontab, POST /crontab/:key/exec, DELETE /crontab/:key,
// POST /crontab/:key, POST /crontab/reload.
void RegisterAPI(http::RouterGroup& group);
void RegisterAPI(http::RouterGroup& group, Engine& engine);

// The local "YYYY-MM-DD hh:mm:ss" text of t.
std::string FormatTime(WallTime t);

}  // namespace crontab
