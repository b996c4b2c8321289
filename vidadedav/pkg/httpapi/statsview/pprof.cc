// Profiling routes. The CPU profile and the sampled heap profile come from gperftools where
// the build carries it (platform/profiler); the command line, the allocator's statistics and
// the thread list are read from the process; symbols from the executable's symbol table.
// Traces and the blocking and lock profiles are not built in; they answer 501.
#include <dirent.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/profiler/profiler.h"
#include "vidadedav/pkg/httpapi/statsview/statsview.h"

namespace statsview {

namespace {

struct Profile {
  const char* name;
  const char* what;
};

const Profile kProfiles[] = {
    {"allocs", "Allocator statistics: totals and the allocator's own report"},
    {"block", "Stack traces that led to blocking (not available)"},
    {"cmdline", "The command line of this process"},
    {"heap", profiler::HeapAvailable() ? "A sampling of the objects in use (pprof heap profile)"
                                       : "Allocator statistics: totals and the allocator's own report"},
    {"mutex", "Holders of contended locks (not available)"},
    {"profile", profiler::CpuAvailable()
                    ? "CPU profile (pprof format); the seconds parameter says how long, 30 unless given"
                    : "CPU profile (not available)"},
    {"symbol", "Symbol lookup (pprof)"},
    {"thread", "Every thread of the process with its name and state"},
    {"threadcreate", "Number of threads of the process"},
    {"trace", "Execution trace (not available)"},
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Text(http::Context& c, const std::string& body) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(200, "text/plain; charset=utf-8", body);
}

void NotAvailable(http::Context& c, std::string_view name) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(501, "text/plain; charset=utf-8",
         fmt::format("profile not available: {}: this server has no sampling profiler\n", name));
}

void Index(http::Context& c) {
  std::string h =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Profile</td><td>Description</td></thead>\n";
  for (const auto& p : kProfiles)
    h += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}</td></tr>\n", p.name, p.what);
  h += "</table>\n</body>\n</html>\n";
  c.Data(200, "text/html; charset=utf-8", h);
}

void Cmdline(http::Context& c) {
  std::string s = ReadFile("/proc/self/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();  // arguments joined by NUL, as the profiler writes them
  Text(c, s);
}

void Heap(http::Context& c) {
  if (!profiler::ServeHeapProfile(c)) Text(c, profiler::AllocatorStats());
}

void CpuProfile(http::Context& c) {
  if (!profiler::ServeCpuProfile(c)) NotAvailable(c, "profile");
}

struct ThreadRow {
  std::string tid, name, state;
};

std::vector<ThreadRow> Threads() {
  std::vector<ThreadRow> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadRow r{e->d_name, ReadFile(base + "/comm"), ""};
    while (!r.name.empty() && r.name.back() == '\n') r.name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    if (auto rp = stat.rfind(')'); rp != std::string::npos && rp + 2 < stat.size()) r.state = stat.substr(rp + 2, 1);
    out.push_back(std::move(r));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const ThreadRow& a, const ThreadRow& b) { return std::stoll(a.tid) < std::stoll(b.tid); });
  return out;
}

void ThreadProfile(http::Context& c) {
  auto rows = Threads();
  std::string s = fmt::format("thread profile: total {}\n", rows.size());
  for (const auto& r : rows) s += fmt::format("tid {} [{}] {}\n", r.tid, r.state, r.name);
  Text(c, s);
}

void ThreadCreate(http::Context& c) { Text(c, fmt::format("threadcreate profile: total {}\n", Threads().size())); }

}  // namespace

void AddProfileRoutes(http::RouterGroup& g) {
  g.GET("/", Index);
  g.GET("/cmdline", Cmdline);
  g.GET("/allocs", [](http::Context& c) { Text(c, profiler::AllocatorStats()); });
  g.GET("/profile", CpuProfile);
  g.GET("/heap", Heap);
  g.GET("/thread", ThreadProfile);
  g.GET("/threadcreate", ThreadCreate);
  g.GET("/symbol", profiler::ServeSymbol);
  g.POST("/symbol", profiler::ServeSymbol);
  for (const char* name : {"trace", "block", "mutex"})
    g.GET(std::string("/") + name, [name](http::Context& c) { NotAvailable(c, name); });
}

}  // namespace statsview
