#include "lib/pkg/web/access.h"
#include "lib/pkg/web/pprof.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/expvar/expvar.h"
#include "platform/profiler/profiler.h"

namespace web {

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per thread: id, name and state.
std::string Threads() {
  std::string out;
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = ReadFile(base + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::string state;
      std::istringstream st(ReadFile(base + "/status"));
      for (std::string line; std::getline(st, line);)
        if (line.starts_with("State:")) state = line.substr(6);
      out += std::string(e->d_name) + "\t" + comm + "\t" + state + "\n";
      ++n;
    }
    ::closedir(d);
  }
  return "threads: " + std::to_string(n) + "\n" + out;
}

std::string Memory() {
  std::string out;
  std::istringstream st(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(st, line);)
    if (line.starts_with("Vm") || line.starts_with("Rss")) out += line + "\n";
  return out + "\n" + ReadFile("/proc/self/smaps_rollup");
}

const char* const kPages[][2] = {
    {"allocs", "memory use of the process"},
    {"block", "not collected in this build"},
    {"cmdline", "the command line"},
    {"goroutine", "threads of the process"},
    {"heap", profiler::HeapAvailable() ? "sampled objects in use (pprof heap profile)" : "memory use of the process"},
    {"mutex", "not collected in this build"},
    {"profile", profiler::CpuAvailable() ? "CPU profile (pprof format), ?seconds=N (30 unless given)"
                                         : "not collected in this build"},
    {"status", "/proc/self/status"},
    {"threadcreate", "threads of the process"},
    {"threads", "threads of the process"},
};

void Text(http::Context& c, const std::string& body) { c.Data(200, "text/plain; charset=utf-8", body); }

void Index(http::Context& c) {
  std::string html = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n";
  for (auto& p : kPages)
    html += std::string("<a href=\"") + p[0] + "\">" + p[0] + "</a> " + p[1] + "<br>\n";
  html += "<br>\n<a href=\"/debug/vars\">/debug/vars</a><br>\n</body></html>\n";
  c.Data(200, "text/html; charset=utf-8", html);
}

void NotHere(http::Context& c) {
  c.Data(501, "text/plain; charset=utf-8", "profiling of this kind is not available in this build\n");
}
}  // namespace

std::string CmdlineText(std::string_view proc_cmdline) {
  if (proc_cmdline.ends_with('\0')) proc_cmdline.remove_suffix(1);
  return std::string(proc_cmdline);
}

http::HandlerFunc PProfAccess(std::function<std::vector<std::string>()> allowlist) {
  return [allowlist = std::move(allowlist)](http::Context& c) {
    if (!c.Path().starts_with("/debug/")) {
      c.Next();
      return;
    }
    std::string ip = c.ClientIP();
    for (const auto& allowed : allowlist())
      if (allowed == ip) {
        c.Next();
        return;
      }
    c.AbortWithStatusJSON(400, nlohmann::json{{"msg", std::string(ip) + " 无权访问"}});
  };
}

void SetupPProf(http::RouterGroup& r, const std::vector<std::string>* allowlist) {
  SetupPProf(r, [allowlist] { return allowlist ? *allowlist : std::vector<std::string>{}; });
}

void SetupPProf(http::RouterGroup& r, std::function<std::vector<std::string>()> allowlist) {
  // Open to the allow-list's addresses only (PProfAccess), no sign-in.
  auto g = r.Group("/debug", Public(), PProfAccess(std::move(allowlist)));
  g.GET("/pprof/", Index);
  g.GET("/pprof/cmdline", [](http::Context& c) { Text(c, CmdlineText(ReadFile("/proc/self/cmdline"))); });
  g.GET("/pprof/profile", [](http::Context& c) {
    if (!profiler::ServeCpuProfile(c)) NotHere(c);
  });
  g.GET("/pprof/symbol", profiler::ServeSymbol);
  g.POST("/pprof/symbol", profiler::ServeSymbol);
  g.GET("/pprof/trace", NotHere);
  g.GET("/pprof/status", [](http::Context& c) { Text(c, ReadFile("/proc/self/status")); });
  g.GET("/pprof/threads", [](http::Context& c) { Text(c, Threads()); });
  g.GET("/pprof/goroutine", [](http::Context& c) { Text(c, Threads()); });
  g.GET("/pprof/threadcreate", [](http::Context& c) { Text(c, Threads()); });
  g.GET("/pprof/heap", [](http::Context& c) {
    if (!profiler::ServeHeapProfile(c)) Text(c, Memory());
  });
  g.GET("/pprof/allocs", [](http::Context& c) { Text(c, Memory()); });
  g.GET("/pprof/block", NotHere);
  g.GET("/pprof/mutex", NotHere);
  g.GET("/vars", [](http::Context& c) { c.JSONText(200, expvar::JSON()); });
}

}  // namespace web
