// Network namespaces for tests: made with `ip netns add`, removed (with their devices) when the
// object goes; work run on a thread that entered one keeps its sockets there, and threads that
// thread starts are in it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline int RunTool(std::vector<std::string> argv) {
  // The child of a multi-threaded process may not allocate before exec: argv is made first.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class NetNamespaces {
 public:
  ~NetNamespaces() {
    for (const auto& ns : made_) RunTool({"ip", "netns", "del", ns});
  }
  // A namespace with its loopback up; false when the host cannot make one.
  bool Make(const std::string& ns) {
    if (RunTool({"ip", "netns", "add", ns}) != 0) return false;
    made_.push_back(ns);
    return RunTool({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
  }
  template <class F>
  static auto In(const std::string& ns, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      task();
    });
    t.join();
    return fut.get();
  }

 private:
  std::vector<std::string> made_;
};

}  // namespace testsupport
