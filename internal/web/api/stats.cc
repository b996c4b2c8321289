// The "stats" feed: processor, memory and network use of the host and the disk that holds
// the working folder, sampled on the timer loop and published on the events server.
#include <sys/statvfs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/web/api/app.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/sse/sse.h"

namespace api {
namespace {
namespace asio = boost::asio;

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

std::optional<CpuTimes> ReadCpu() {
  std::ifstream in("/proc/stat");
  std::string tag;
  if (!(in >> tag) || tag != "cpu") return std::nullopt;
  CpuTimes t;
  unsigned long long v[10] = {};
  for (int i = 0; i < 10 && in >> v[i]; ++i) {
  }
  // user nice system idle iowait irq softirq steal (guest counted in user)
  unsigned long long idle = v[3] + v[4];
  for (int i = 0; i < 8; ++i) t.total += v[i];
  t.busy = t.total - idle;
  return t;
}

// Bytes received and sent over every interface but loopback.
std::optional<std::pair<unsigned long long, unsigned long long>> ReadNet() {
  std::ifstream in("/proc/net/dev");
  if (!in) return std::nullopt;
  std::string line;
  unsigned long long rx = 0, tx = 0;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream f(line.substr(colon + 1));
    unsigned long long v[9] = {};
    for (auto& x : v) f >> x;
    rx += v[0];
    tx += v[8];
  }
  return std::make_pair(rx, tx);
}

std::optional<double> ReadMem() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long val = 0, total = 0, avail = 0;
  std::string unit;
  while (in >> key >> val >> unit) {
    if (key == "MemTotal:") total = val;
    if (key == "MemAvailable:") avail = val;
  }
  if (total == 0) return std::nullopt;
  return static_cast<double>(total - avail) / static_cast<double>(total);
}

nlohmann::json Sample(double use) {
  return nlohmann::json{{"time", orm::Now().DateTime()}, {"use", use}};
}

asio::awaitable<void> Feed(std::shared_ptr<sse::Server> events, std::string folder) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(50));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  nlohmann::json cpu, mem, up, down;  // null until a sample exists
  unsigned long long disk_used = 0, disk_total = 0;
  for (;;) {
    auto c0 = ReadCpu();
    auto n0 = ReadNet();
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto c1 = ReadCpu();
    auto n1 = ReadNet();
    if (c0 && c1 && c1->total > c0->total)
      cpu = Sample(static_cast<double>(c1->busy - c0->busy) / static_cast<double>(c1->total - c0->total));
    if (auto m = ReadMem()) mem = Sample(*m);
    if (n0 && n1) {
      down = Sample(static_cast<double>((n1->first - n0->first) * 8));
      up = Sample(static_cast<double>((n1->second - n0->second) * 8));
    }
    struct statvfs vs {};
    if (::statvfs(folder.c_str(), &vs) == 0) {
      disk_total = static_cast<unsigned long long>(vs.f_blocks) * vs.f_frsize;
      disk_used = disk_total - static_cast<unsigned long long>(vs.f_bfree) * vs.f_frsize;
    }
    if (events->Subscribers("stats") > 0) {
      nlohmann::ordered_json rec;
      rec["cpu"] = cpu;
      rec["mem"] = mem;
      rec["netup"] = up;
      rec["netdown"] = down;
      rec["disk"] = nlohmann::json::array({nlohmann::ordered_json{{"name", folder}, {"used", disk_used}, {"total", disk_total}}});
      events->Publish("stats", {"", rec.dump(), ""});
    }
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void StartStatsFeed(std::shared_ptr<sse::Server> events, std::string folder) {
  asio::co_spawn(conc::TimerExecutor(), Feed(std::move(events), std::move(folder)), [](std::exception_ptr e) {
    if (e) slog::Error("stats feed stopped", slog::String("err", conc::ExceptionText(e)));
  });
}

}  // namespace api
