#include "cmd/server/procvars.h"

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/expvar/expvar.h"

namespace procvars {

long ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      long n = std::strtol(line.c_str() + 8, nullptr, 10);
      return n < 1 ? 1 : n;
    }
  }
  return 1;
}

void Publish(const std::string& version, const std::string& branch, const std::string& hash,
             const std::string& app_name) {
  expvar::NewString("version").Set(version);
  expvar::NewString("git_branch").Set(branch);
  expvar::NewString("git_hash").Set(hash);
  expvar::NewString("app_name").Set(app_name);
  expvar::Publish("goroutines", std::make_shared<expvar::Func>([] { return std::to_string(ThreadCount()); }));
  expvar::Publish("timestamp", std::make_shared<expvar::Func>([] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "\"%Y-%m-%d %H:%M:%S\"", &tm);
    return std::string(buf);
  }));
}

}  // namespace procvars
