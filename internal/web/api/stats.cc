// Host statistics: the sampler on the timer loop, its rings, the "stats" feed and GET /stats.
#include "internal/web/api/stats.h"

#include <sys/statvfs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/system/system.h"

namespace api::stat {
namespace {
namespace asio = boost::asio;

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

std::optional<CpuTimes> ReadCpu(std::string& err) {
  std::ifstream in("/proc/stat");
  std::string tag;
  if (!(in >> tag) || tag != "cpu") {
    err = "cannot read /proc/stat";
    return std::nullopt;
  }
  unsigned long long v[8] = {};
  for (auto& x : v) in >> x;
  // user nice system idle iowait irq softirq steal; guest time is part of user
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

// Bytes received and sent over all interfaces.
std::optional<std::pair<unsigned long long, unsigned long long>> ReadNet() {
  std::ifstream in("/proc/net/dev");
  if (!in) return std::nullopt;
  std::string line;
  unsigned long long rx = 0, tx = 0;
  bool any = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream f(line.substr(colon + 1));
    unsigned long long v[9] = {};
    for (auto& x : v) f >> x;
    if (!f) continue;
    rx += v[0];
    tx += v[8];
    any = true;
  }
  if (!any) return std::nullopt;
  return std::make_pair(rx, tx);
}

std::optional<double> ReadMem(std::string& err) {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  unsigned long long val = 0, total = 0, avail = 0;
  while (in >> key >> val >> unit) {
    if (key == "MemTotal:") total = val;
    if (key == "MemAvailable:") avail = val;
  }
  if (total == 0 || avail > total) {
    err = "cannot read /proc/meminfo";
    return std::nullopt;
  }
  return static_cast<double>(total - avail) / static_cast<double>(total);
}

nlohmann::json SampleJSON(const PercentData& d) {
  return nlohmann::ordered_json{{"time", d.time.DateTime()}, {"use", d.use}};
}

nlohmann::json LastJSON(const CircleQueue& q) {
  auto l = q.Last();
  return l ? SampleJSON(*l) : nlohmann::json();
}

nlohmann::ordered_json DiskJSON(const std::string& name) {
  Rings& h = Host();
  return nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"name", name}, {"used", h.used.load()}, {"total", h.total.load()}}});
}

asio::awaitable<void> Sample(std::string folder, std::function<void(std::string)> fn) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  Rings& h = Host();
  std::string err;
  std::optional<CpuTimes> prev = ReadCpu(err);  // the first share is the one since start-up
  t.expires_after(std::chrono::milliseconds(50));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  for (;;) {
    orm::Time now = orm::Now();
    if (auto c = ReadCpu(err); !c) {
      slog::Error("LoadTop cpu", slog::String("err", err));
    } else {
      if (prev && c->total > prev->total)
        h.cpu.Push(now, static_cast<double>(c->busy - prev->busy) / static_cast<double>(c->total - prev->total));
      prev = c;
    }
    if (auto m = ReadMem(err)) h.mem.Push(now, *m);
    else slog::Error("LoadTop VirtualMemory", slog::String("err", err));
    auto n0 = ReadNet();
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto n1 = ReadNet();
    if (n0 && n1) {
      h.netup.Push(now, static_cast<double>((n1->second - n0->second) * 8));
      h.netdown.Push(now, static_cast<double>((n1->first - n0->first) * 8));
    }
    // df's figures: blocks of the fragment size, used = all but the free ones
    if (struct statvfs vs{}; ::statvfs(folder.c_str(), &vs) == 0) {
      std::uint64_t total = static_cast<std::uint64_t>(vs.f_blocks) * vs.f_frsize;
      h.total.store(total);
      h.used.store(total - static_cast<std::uint64_t>(vs.f_bfree) * vs.f_frsize);
    }
    nlohmann::ordered_json msg;
    msg["mem"] = LastJSON(h.mem);
    msg["cpu"] = LastJSON(h.cpu);
    msg["netup"] = LastJSON(h.netup);
    msg["netdown"] = LastJSON(h.netdown);
    msg["disk"] = DiskJSON(folder);
    fn(msg.dump());
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void CircleQueue::Push(orm::Time t, double v) {
  std::unique_lock lock(mu_);
  if (idx_ == size_ - 1) over_ = true;
  data_[idx_] = {t, v};
  idx_ = static_cast<std::uint8_t>((idx_ + 1) % size_);
}

std::vector<PercentData> CircleQueue::Range() const {
  std::shared_lock lock(mu_);
  if (!over_) return {data_.begin(), data_.begin() + idx_};
  std::vector<PercentData> out(data_.begin() + idx_, data_.end());
  out.insert(out.end(), data_.begin(), data_.begin() + idx_);
  return out;
}

std::optional<PercentData> CircleQueue::Last() const {
  std::shared_lock lock(mu_);
  if (!over_ && idx_ == 0) return std::nullopt;
  return data_[(idx_ + size_ - 1) % size_];
}

Rings& Host() {
  static Rings r;
  return r;
}

nlohmann::json RangeJSON(const CircleQueue& q) {
  auto r = q.Range();
  if (r.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : r) out.push_back(SampleJSON(d));
  return out;
}

void LoadTop(std::string folder, std::function<void(std::string message)> fn) {
  asio::co_spawn(conc::TimerExecutor(), Sample(std::move(folder), std::move(fn)), [](std::exception_ptr e) {
    if (e) slog::Error("LoadTop stopped", slog::String("err", conc::ExceptionText(e)));
  });
}

}  // namespace api::stat

namespace api {

void StartStatsFeed(std::shared_ptr<sse::Server> events, std::string folder) {
  // One sampler for the process's rings, whatever number of servers publish it.
  static std::mutex mu;
  static std::vector<std::weak_ptr<sse::Server>> feeds;
  static std::once_flag once;
  {
    std::lock_guard lock(mu);
    std::erase_if(feeds, [](const auto& w) { return w.expired(); });
    feeds.push_back(events);
  }
  std::call_once(once, [&] {
    stat::LoadTop(std::move(folder), [](std::string msg) {
      std::lock_guard lock(mu);
      for (const auto& w : feeds) {
        // Nobody watching: nothing to keep for later either, the next cycle is 1.2 s away.
        if (auto s = w.lock(); s && s->Subscribers("stats") > 0) s->Publish("stats", {"", msg, ""});
      }
    });
  });
}

void RegisterStats(http::RouterGroup& r, std::vector<http::HandlerFunc> auth) {
  http::RouterGroup g = r.GroupChain("/stats", http::HandlersChain(auth.begin(), auth.end()));
  g.GET("", [](http::Context& c) {
    stat::Rings& h = stat::Host();
    nlohmann::ordered_json j;
    j["mem"] = stat::RangeJSON(h.mem);
    j["cpu"] = stat::RangeJSON(h.cpu);
    j["netup"] = stat::RangeJSON(h.netup);
    j["netdown"] = stat::RangeJSON(h.netdown);
    j["disk"] = stat::DiskJSON(sys::Executable());
    c.JSONText(200, j.dump());
  });
}

}  // namespace api
