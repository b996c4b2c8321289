// Cron: the timing loop. Entries are schedules with jobs; each due job runs on a thread of
// its own (a run that outlasts its period may overlap the next). Ids count from 1.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/crontab/schedule.h"
#include "lib/pkg/conc/context.h"

namespace crontab {

class Cron {
 public:
  using Job = std::function<void()>;
  struct Entry {
    int id = 0;
    WallTime prev{};  // zero until the first scheduled run
    WallTime next{};  // zero before Start
    Job job;
  };

  // clock: where "now" comes from and how the loop sleeps (the system clock when null).
  explicit Cron(std::shared_ptr<conc::Clock> clock = nullptr);
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  std::expected<int, std::string> AddFunc(std::string_view spec, Job job);
  void Remove(int id);
  std::vector<Entry> Entries() const;
  std::optional<Entry> Get(int id) const;

  void Start();
  // No new runs start; runs under way finish on their own. Idempotent.
  void Stop();

 private:
  struct Item {
    Entry e;
    std::unique_ptr<Schedule> schedule;
  };
  void Loop();
  void WakeLocked();

  std::shared_ptr<conc::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  int next_id_ = 0;
  bool running_ = false;
  conc::CancelFunc wake_;
  std::thread thread_;
};

}  // namespace crontab
