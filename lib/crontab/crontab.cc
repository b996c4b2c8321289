/*
 * Decodes task files into records and ties each record to a registered function and a Cron entry.
 * Load replaces the records, RunLocked adds the entries and stores their numbers in ID, and Wrap
 * builds the job that counts a run and keeps its outcome. The engine's mu_ guards the records, the
 * functions and cron_; it may be held while calling Cron, which has its own lock, but is released
 * while a job function runs. Functions must be registered before Run, or their tasks stay
 * unscheduled.
 */
#include "lib/crontab/crontab.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <toml++/toml.h>

#include "internal/conf/duration.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"
#include "platform/http/request.h"

namespace crontab {

std::string FormatTime(WallTime t) {
  // Rounds down to the whole second, so 03:00:00.9 prints as 03:00:00.
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---- task file ----

namespace {

bool Same(std::string_view a, std::string_view b) { return http::EqualFold(a, b); }

// The member of t whose key equals name without regard to case (an exact match first).
const toml::node* Member(const toml::table& t, std::string_view name) {
  // The exact spelling is tried first so that a file holding both "tasks" and "Tasks" gives a
  // definite result.
  if (auto* n = t.get(name)) return n;
  for (const auto& [k, v] : t) {
    if (Same(k.str(), name)) return &v;
  }
  return nullptr;
}

// A missing key is no error and leaves out as it was; a value of another type is refused.
std::expected<void, std::string> Text(const toml::table& t, std::string_view name, std::string& out) {
  const toml::node* n = Member(t, name);
  if (!n) return {};
  if (!n->is_string()) return std::unexpected("toml: " + std::string(name) + " is not a string");
  out = n->as_string()->get();
  return {};
}

std::expected<Task, std::string> DecodeTask(const toml::table& t) {
  Task task;
  for (auto [name, dst] : {std::pair{"Key", &task.Key}, {"Title", &task.Title}, {"Description", &task.Description},
                           {"Cron", &task.Cron}}) {
    if (auto r = Text(t, name, *dst); !r) return std::unexpected(r.error());
  }
  if (const toml::node* f = Member(t, "Func")) {
    const toml::table* ft = f->as_table();
    if (!ft) return std::unexpected("toml: Func is not a table");
    if (auto r = Text(*ft, "Name", task.Func.Name); !r) return std::unexpected(r.error());
    if (const toml::node* e = Member(*ft, "Expired")) {
      if (e->is_string()) {
        auto d = conf::ParseDuration(e->as_string()->get());
        if (!d) return std::unexpected(d.error());
        task.Func.Expired = std::chrono::nanoseconds(*d);
      } else if (e->is_integer()) {
        // A bare integer counts nanoseconds, so 3600000000000 is one hour, the same as the text
        // "1h".
        task.Func.Expired = std::chrono::nanoseconds(e->as_integer()->get());
      } else {
        return std::unexpected("toml: Expired is neither a duration text nor an integer");
      }
    }
  }
  task.ID = -1;
  return task;
}

}  // namespace

std::expected<Model, std::string> DecodeModel(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string("toml: ") + std::string(e.description()));
  }
  Model m;
  if (auto r = Text(root, "Version", m.Version); !r) return std::unexpected(r.error());
  if (const toml::node* n = Member(root, "Tasks")) {
    const toml::array* arr = n->as_array();
    if (!arr) return std::unexpected("toml: Tasks is not an array of tables");
    for (const auto& item : *arr) {
      const toml::table* t = item.as_table();
      if (!t) return std::unexpected("toml: Tasks is not an array of tables");
      auto task = DecodeTask(*t);
      if (!task) return std::unexpected(task.error());
      m.Tasks.push_back(std::move(*task));
    }
  }
  return m;
}

// Written by hand to keep the key order fixed. The function's name and expiry are not part of the
// reply.
std::string TaskJSON(const Task& t) {
  std::string out = "{\"key\":";
  jsonx::AppendString(out, t.Key);
  out += ",\"title\":";
  jsonx::AppendString(out, t.Title);
  out += ",\"description\":";
  jsonx::AppendString(out, t.Description);
  out += ",\"cron\":";
  jsonx::AppendString(out, t.Cron);
  out += ",\"last_time_at\":";
  jsonx::AppendString(out, t.LastTimeAt);
  out += ",\"next_time_at\":";
  jsonx::AppendString(out, t.NextTimeAt);
  out += ",\"count\":";
  jsonx::AppendInt(out, t.Count);
  out += ",\"result\":";
  jsonx::AppendString(out, t.Result);
  out += ",\"id\":";
  jsonx::AppendInt(out, t.ID);
  out += '}';
  return out;
}

// ---- engine ----

Engine::Engine(EngineOptions opt) : opt_(std::move(opt)), cron_(std::make_shared<Cron>(opt_.clock)) {}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  std::shared_ptr<Cron> c;
  {
    std::lock_guard lk(mu_);
    // The pointer is copied so that Stop, which waits for the loop thread, runs without holding up
    // other users of the engine.
    c = cron_;
  }
  if (c) c->Stop();
}

void Engine::Register(const std::string& name, Handler fn) {
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry alone, so the first function stays registered when the second
  // one is refused.
  if (!funcs_.emplace(name, std::move(fn)).second) throw std::logic_error("定时任务不允许重名函数");
}

// Returns the first task with the key. When two tasks share a key, both can be scheduled, but
// Stop, Start and Exec reach just the first.
std::shared_ptr<Task> Engine::FindLocked(std::string_view key) const {
  for (const auto& t : tasks_) {
    if (t->Key == key) return t;
  }
  return nullptr;
}

Cron::Job Engine::Wrap(const std::shared_ptr<Task>& t, Handler fn) {
  // A weak pointer lets Load drop a task while its job still sits in a Cron entry; such a job then
  // returns without doing anything.
  std::weak_ptr<Task> weak = t;
  return [this, weak, fn = std::move(fn)] {
    auto task = weak.lock();
    if (!task) return;  // reloaded away
    std::string name;
    std::chrono::nanoseconds expired;
    {
      // Name and expiry are copied out so that the function runs without the lock. Holding it
      // would block the task list for the length of the job.
      std::lock_guard lk(mu_);
      ++task->Count;
      name = task->Func.Name;
      expired = task->Func.Expired;
    }
    std::string result = "OK";
    try {
      auto r = fn(name, expired);
      if (!r) result = r.error();
    } catch (const std::exception& e) {
      // An exception's text becomes the task's Result, just like a returned error.
      result = e.what();
    }
    std::lock_guard lk(mu_);
    task->Result = std::move(result);
  };
}

// The caller holds mu_. A task without a registered function is logged and skipped, while the
// first bad cron expression ends the pass before Start is reached. Tasks handled earlier in that
// pass keep the IDs they were given.
std::expected<void, std::string> Engine::RunLocked() {
  for (auto& t : tasks_) {
    auto f = funcs_.find(t->Func.Name);
    if (f == funcs_.end()) {
      slog::Error("func not found", slog::String("key", t->Key));
      continue;
    }
    auto id = cron_->AddFunc(t->Cron, Wrap(t, f->second));
    if (!id) return std::unexpected(id.error());
    t->ID = *id;
  }
  cron_->Start();
  return {};
}

std::expected<void, std::string> Engine::Run(std::vector<Task> tasks) {
  std::lock_guard lk(mu_);
  // Tasks passed in are ignored when the engine already has some, for example from Load.
  if (tasks_.empty()) {
    for (auto& t : tasks) tasks_.push_back(std::make_shared<Task>(std::move(t)));
  }
  return RunLocked();
}

std::vector<Task> Engine::Tasks() {
  std::lock_guard lk(mu_);
  auto entries = cron_->Entries();
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (auto& t : tasks_) {
    if (t->ID > 0) {
      for (const auto& e : entries) {
        if (e.id != t->ID) continue;
        // Written into the shared record, not just the copy, so the last known times remain after
        // Stop removes the entry. A zero time leaves the earlier text in place.
        if (e.prev != WallTime{}) t->LastTimeAt = FormatTime(e.prev);
        if (e.next != WallTime{}) t->NextTimeAt = FormatTime(e.next);
        break;
      }
    }
    out.push_back(*t);
  }
  return out;
}

std::expected<void, std::string> Engine::Stop(std::string_view key) {
  std::lock_guard lk(mu_);
  auto t = FindLocked(key);
  if (!t) return std::unexpected(std::string(kErrTaskNotFound));
  // Stopping an unscheduled task succeeds and changes nothing. A run already under way is not
  // interrupted.
  if (t->ID > 0) {
    cron_->Remove(t->ID);
    t->ID = -1;
  }
  return {};
}

std::expected<void, std::string> Engine::Start(std::string_view key) {
  std::lock_guard lk(mu_);
  auto t = FindLocked(key);
  if (!t) return std::unexpected(std::string(kErrTaskNotFound));
  auto f = funcs_.find(t->Func.Name);
  if (f == funcs_.end()) return std::unexpected(std::string(kErrFuncNotFound));
  auto id = cron_->AddFunc(t->Cron, Wrap(t, f->second));
  // Returning here, before the old entry is removed, leaves a scheduled task running on its old
  // entry when the expression is refused.
  if (!id) return std::unexpected(id.error());
  // A task has one entry: starting a scheduled task replaces its entry.
  if (t->ID > 0) cron_->Remove(t->ID);
  t->ID = *id;
  return {};
}

std::expected<void, std::string> Engine::Exec(std::string_view key) {
  Cron::Job job;
  {
    std::lock_guard lk(mu_);
    auto t = FindLocked(key);
    if (!t) return std::unexpected(std::string(kErrTaskNotFound));
    if (t->ID > 0) {
      // Uses a copy of the scheduled job, so a manual run counts and records its result in the
      // same way as a timed one.
      if (auto e = cron_->Get(t->ID)) job = e->job;
    }
    if (!job) {
      // Unscheduled (stopped, or never scheduled): run the registered function directly.
      auto f = funcs_.find(t->Func.Name);
      if (f == funcs_.end()) return std::unexpected(std::string(kErrFuncNotFound));
      job = Wrap(t, f->second);
    }
  }
  // Called after the lock is released, because the job takes mu_ itself and would otherwise
  // deadlock.
  job();
  return {};
}

std::string Engine::FolderLocked() const {
  std::string inv = opt_.invocation;
  if (inv.empty()) {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    // The words in this file are separated by zero bytes, so reading up to the first one gives the
    // invocation path.
    std::getline(f, inv, '\0');
  }
  auto slash = inv.rfind('/');
  // "ombrino" gives ".", "/ombrino" gives "/", and "/opt/app/ombrino" gives "/opt/app".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return inv.substr(0, slash);
}

void Engine::Load() {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    dir = FolderLocked();
  }
  std::vector<std::shared_ptr<Task>> loaded;
  bool any = false;
  for (const std::string& path : {dir + "/crontab.toml", dir + "/configs/crontab.toml"}) {
    std::ifstream f(path, std::ios::binary);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    auto m = DecodeModel(ss.str());
    if (!m) continue;  // passed over without a message
    // The second file replaces the first one's tasks and does not add to them. Clearing only after
    // a successful decode keeps the first file's tasks when the second is malformed.
    loaded.clear();
    for (auto& t : m->Tasks) loaded.push_back(std::make_shared<Task>(std::move(t)));
    any = true;
  }
  // With no readable file the current tasks stay, which lets Reload schedule them again.
  if (!any) return;
  std::lock_guard lk(mu_);
  tasks_ = std::move(loaded);
}

// Swaps in a fresh Cron under the lock, then stops the old one and reads the files without it.
// Tasks read from a file start with new records, so their counts and results begin again; without
// a file the old records are kept.
std::expected<void, std::string> Engine::Reload() {
  std::shared_ptr<Cron> old;
  {
    std::lock_guard lk(mu_);
    for (auto& t : tasks_) {
      if (t->ID > 0) cron_->Remove(t->ID);
      t->ID = -1;
    }
    old = cron_;
    cron_ = std::make_shared<Cron>(opt_.clock);
  }
  old->Stop();
  Load();
  std::lock_guard lk(mu_);
  return RunLocked();
}

Engine& Default() {
  // The object is never deleted, so its destructor does not run at exit while jobs may still be
  // using it.
  static Engine* e = new Engine();  // lives for the process
  return *e;
}

void Register(const std::string& name, Handler fn) { Default().Register(name, std::move(fn)); }

std::expected<void, std::string> Run() {
  Default().Load();
  return Default().Run();
}

}  // namespace crontab
