/*
 * Evaluates weekly schedules, one character per hour, and keeps two maps: template id to template,
 * and channel id to template id. Reload and the update and delete methods change the maps; a
 * look-up goes from channel to template id to the character for the hour. The live check does this
 * for the bound channels in a loop: a timer starts a pass, the pass snapshots the answers, posted
 * workers hand them to the callback, and the last worker arms the timer again.
 */
#include "lib/recording/core/record/plan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "platform/expvar/expvar.h"

namespace record {

// Sunday has weekday 0, so (0 + 6) % 7 = 6 and Sunday 23h gives 6 * 24 + 23 = 167.
int WeekHour(const orm::Time& at) {
  // Weekday counts from Sunday; the schedule from Monday.
  return ((at.Weekday() + 6) % 7) * 24 + at.Hour();
}

bool IsRecordingAtHour(std::string_view schedule, int weekHour) {
  // The length is checked before the index, so the range check below is enough to keep the access
  // inside the string.
  if (schedule.size() != kWeekHours) {
    slog::Error("schedule length is not 7*24", slog::String("schedule", schedule));
    return false;
  }
  if (weekHour < 0 || weekHour >= static_cast<int>(kWeekHours)) return false;
  // Only '1' records; a character other than '0' also counts as off.
  return schedule[static_cast<std::size_t>(weekHour)] == '1';
}

bool IsRecording(std::string_view schedule, const orm::Time& at) { return IsRecordingAtHour(schedule, WeekHour(at)); }

bool IsRecording(std::string_view schedule, std::chrono::system_clock::time_point at) {
  return IsRecording(schedule, orm::Time::FromSys(at, orm::Zone::Local()));
}

RecordPlanHandler::RecordPlanHandler(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default is set once here and IsRecording needs
  // no check.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RecordPlanHandler& RecordPlanHandler::Reload(Storer& store) {
  std::vector<RecordPlan> plans;
  FindRecordTemplatesInput in;
  in.pager.Page = 1;
  in.pager.Size = kReloadTemplates;
  if (auto total = store.FindRecordTemplates(plans, in); !total) {
    slog::Error("RecordPlanHandler reload", slog::Err(total.error().message()));
    return *this;
  }
  for (const auto& p : plans) {
    // The template goes in before its bindings. If the binding read then fails, the new schedule
    // already applies to channels bound earlier.
    UpdatePlan(p);
    std::vector<std::string> ids;
    if (auto st = store.FindPlanWithChannelsByPlanID(ids, p.model.id); !st) {
      slog::Error("FindPlanWithChannelsByPlanID", slog::Err(st.error().message()));
      // One template's failed read does not keep the remaining templates from loading.
      continue;
    }
    UpdateChannels(p, ids);
  }
  return *this;
}

void RecordPlanHandler::UpdateChannels(const RecordPlan& plan, const std::vector<std::string>& channelIDs) {
  // Storing replaces an earlier binding, so a channel has at most one template and the last call
  // wins. Only the id of plan is read.
  for (const auto& id : channelIDs) data_.Store(id, plan.model.id);
}

void RecordPlanHandler::UpdatePlan(const RecordPlan& plan) {
  // A new copy replaces the pointer instead of editing the shared value, so a reader holding the
  // old one sees an unchanged schedule.
  plan_.Store(plan.model.id, std::make_shared<const RecordPlan>(plan));
}

void RecordPlanHandler::DeletePlan(std::int64_t planID) {
  // With the template gone first, Decide answers false for its channels even before their bindings
  // are removed.
  plan_.Delete(planID);
  std::vector<std::string> bound;
  data_.Range([&](const std::string& ch, std::int64_t id) {
    if (id == planID) bound.push_back(ch);
    return true;
  });
  // Only an entry still bound to this template goes: a channel moved meanwhile stays.
  for (const auto& ch : bound) data_.CompareAndDelete(ch, planID);
}

void RecordPlanHandler::DeleteChannels(const std::vector<std::string>& channelIDs) {
  for (const auto& id : channelIDs) data_.Delete(id);
}

std::int64_t RecordPlanHandler::PlanOf(const std::string& channelID) const {
  auto [id, ok] = data_.Load(channelID);
  return ok ? id : 0;
}

bool RecordPlanHandler::Decide(std::int64_t planID, int weekHour) const {
  auto [p, ok] = plan_.Load(planID);
  // A binding may name a template that is not in the map; that means "do not record", not an
  // error.
  if (!ok || !p || !p->Enabled) return false;
  return IsRecordingAtHour(p->Plans, weekHour);
}

bool RecordPlanHandler::IsRecording(const std::string& channelID) const {
  return IsRecordingAt(channelID, orm::Time::FromSys(clock_(), orm::Zone::Local()));
}

bool RecordPlanHandler::IsRecordingAt(const std::string& channelID, const orm::Time& at) const {
  auto [id, ok] = data_.Load(channelID);
  if (!ok) return false;
  return Decide(id, WeekHour(at));
}

void RecordPlanHandler::CheckLive(const orm::Time& at,
                                  const std::function<void(const std::string&, bool)>& visit) const {
  const int hour = WeekHour(at);
  // Each template is decided once per pass; the walk over the bindings then only looks up
  // a flag, so a pass costs no schedule copy and no shared counter per channel.
  std::unordered_map<std::int64_t, bool> decided;
  decided.reserve(static_cast<std::size_t>(plan_.Len()));
  plan_.Range([&](std::int64_t id, const std::shared_ptr<const RecordPlan>& p) {
    decided.emplace(id, p && p->Enabled && IsRecordingAtHour(p->Plans, hour));
    return true;
  });
  data_.Range([&](const std::string& ch, std::int64_t id) {
    auto it = decided.find(id);
    // A channel whose template is missing from the flags is still visited, with false.
    visit(ch, it != decided.end() && it->second);
    return true;
  });
}

namespace {

// Pass times of the live check, for the debug variable "record_live_check" (one per process,
// whatever number of ticks run).
struct PassStats {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::int64_t> lastUs{0}, maxUs{0}, bindings{0};

  void Add(std::chrono::steady_clock::duration took, std::size_t items) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    lastUs = us;
    // A failed exchange reloads m. With a maximum of 300 and us 500 it writes 500; if another tick
    // stored 700 meanwhile, the loop ends without a write.
    for (auto m = maxUs.load(); us > m && !maxUs.compare_exchange_weak(m, us);) {
    }
    bindings = static_cast<std::int64_t>(items);
    passes.fetch_add(1);
  }
};

PassStats& LiveCheckStats() {
  // The initializer of a local static runs once even when first calls race, so the variable is
  // published once.
  static PassStats* s = [] {
    auto* p = new PassStats;  // lives with the process, like the variable
    expvar::Publish("record_live_check", std::make_shared<expvar::Func>([p] {
      return "{\"passes\":" + std::to_string(p->passes.load()) + ",\"last_us\":" + std::to_string(p->lastUs.load()) +
             ",\"max_us\":" + std::to_string(p->maxUs.load()) + ",\"bindings\":" + std::to_string(p->bindings.load()) +
             "}";
    }));
    return p;
  }();
  return *s;
}

// One live check. A pass snapshots the bound channels with their answers, then at most
// `slots` workers take items off the snapshot; the worker that ends last closes the pass and
// arms the timer, so passes never overlap and no task waits for a slot.
class Ticker final : public LiveTick, public std::enable_shared_from_this<Ticker> {
 public:
  using Collect = std::function<void(std::vector<std::pair<std::string, bool>>&)>;

  Ticker(Collect collect, conc::Context ctx, LiveCallback cb, TickOptions o)
      : collect_(std::move(collect)), ctx_(std::move(ctx)), cb_(std::move(cb)), o_(std::move(o)) {
    if (!o_.after) o_.after = [](std::chrono::nanoseconds d, std::function<void()> fn) { return conc::AfterFunc(d, std::move(fn)); };
    if (!o_.post) o_.post = [](std::function<void()> fn) { conc::PostBlocking(std::move(fn)); };
    // hardware_concurrency may return 0. Without the floor of 1 a pass would post no worker and
    // never reach End.
    if (o_.slots == 0) o_.slots = std::max(1u, std::thread::hardware_concurrency());
  }

  void Begin() {
    // The context gets a weak pointer, so it does not keep the ticker alive. weak_from_this needs
    // an owning shared_ptr, which is why this is not done in the constructor.
    std::weak_ptr<Ticker> weak = weak_from_this();
    ctx_.OnDone([weak] {
      if (auto t = weak.lock()) t->Stop();
    });
    Arm();
  }

  void Stop() override {
    std::shared_ptr<conc::Delayed> timer;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      // The timer is taken out under the lock but stopped after it is released. A second Stop
      // finds no timer and does nothing more.
      timer = std::move(timer_);
    }
    if (timer) timer->Stop();
  }
  std::uint64_t Passes() const override { return passes_.load(); }
  bool Busy() const override { return busy_.load(); }

 private:
  void Arm() {
    std::weak_ptr<Ticker> weak = weak_from_this();
    // The lock covers both the check and the new timer: either Stop sees that timer, or this call
    // sees the stop flag.
    std::lock_guard l(mu_);
    if (stopped_) return;
    // Copied into the closure because the ticker may be gone when the timer fires.
    auto post = o_.post;
    timer_ = o_.after(o_.every, [weak, post] {
      // The timer loop only hands the pass over.
      post([weak] {
        if (auto t = weak.lock()) t->Pass();
      });
    });
  }

  void Pass() {
    {
      std::lock_guard l(mu_);
      // A pass may already have been posted when Stop ran, so the flag is checked again here.
      if (stopped_) return;
      timer_.reset();
    }
    busy_ = true;
    began_ = std::chrono::steady_clock::now();
    items_.clear();
    collect_(items_);
    // Without items there would be no worker to close the pass, so it is closed here.
    if (items_.empty()) return End();
    const std::size_t n = std::min(o_.slots, items_.size());
    next_ = 0;
    // Set to the full count before the first post. Counting up while posting could let a quick
    // worker reach zero and end the pass while others are still to come.
    workers_ = n;
    // The strong reference keeps the ticker alive until its workers finish, even if the caller
    // drops the handle.
    auto self = shared_from_this();
    for (std::size_t i = 0; i < n; ++i) o_.post([self] { self->Work(); });
  }

  void Work() {
    for (;;) {
      // Each index goes to one worker. With 3 items and 2 workers next_ ends at 5, since each
      // worker takes one index past the end.
      const std::size_t i = next_.fetch_add(1);
      if (i >= items_.size()) break;
      const auto& [ch, rec] = items_[i];
      // An escaping exception would skip the countdown below, and the next pass would never be
      // armed.
      try {
        cb_(ch, rec);
      } catch (...) {
        slog::Error("pool", slog::Err(conc::ExceptionText(std::current_exception())));
      }
    }
    // fetch_sub returns the value before the subtraction, so exactly one worker sees 1.
    if (workers_.fetch_sub(1) == 1) End();
  }

  void End() {
    LiveCheckStats().Add(std::chrono::steady_clock::now() - began_, items_.size());
    busy_ = false;
    passes_.fetch_add(1);
    // Must come last: once the timer is armed, the next pass may overwrite items_ and began_.
    Arm();
  }

  Collect collect_;
  conc::Context ctx_;
  LiveCallback cb_;
  TickOptions o_;
  std::mutex mu_;  // the timer and the stop flag
  std::shared_ptr<conc::Delayed> timer_;
  bool stopped_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> passes_{0};
  // The pass in flight: written before its workers are posted, only read by them.
  std::chrono::steady_clock::time_point began_;
  std::vector<std::pair<std::string, bool>> items_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> workers_{0};
};

}  // namespace

std::shared_ptr<LiveTick> RecordPlanHandler::StartTickCheckLive(conc::Context ctx, LiveCallback callback,
                                                                TickOptions opts) const {
  // Answers are fixed when the snapshot is taken; a template changed during the pass shows up in
  // the next one.
  auto collect = [this](std::vector<std::pair<std::string, bool>>& out) {
    out.reserve(static_cast<std::size_t>(data_.Len()));
    CheckLive(orm::Time::FromSys(clock_(), orm::Zone::Local()),
              [&](const std::string& ch, bool rec) { out.emplace_back(ch, rec); });
  };
  LiveCheckStats();  // the variable is there from the start, passes 0
  auto t = std::make_shared<Ticker>(std::move(collect), std::move(ctx), std::move(callback), std::move(opts));
  t->Begin();
  return t;
}

void RecordPlanHandler::TickCheckLive(conc::Context ctx, LiveCallback callback, TickOptions opts) const {
  auto t = StartTickCheckLive(ctx, std::move(callback), std::move(opts));
  ctx.Wait();
  // The context's own hook also calls Stop; repeating it ensures that no pass starts after this
  // returns.
  t->Stop();
}

}  // namespace record
