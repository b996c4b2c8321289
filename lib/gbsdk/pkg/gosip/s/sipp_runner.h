// Runs sipp (Debian's sip-tester) as a test peer in a folder of its own; killed when it
// outlives its limit or the test ends. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

extern "C" char** environ;

namespace sip::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port free on UDP and TCP on every address, claimed for the test process's life (sipp and
// SIP servers under test take fixed ones); see tests/support/ports.h.
inline uint16_t FreePort() { return testsupport::ClaimPort(); }

// A base for sipp's media sockets ("-mp"): it binds that port and the three above it (RTCP,
// video), all claimed like FreePort's.
inline uint16_t FreeMediaPort() { return testsupport::ClaimPorts(4); }

inline bool HaveSipp() { return access("/usr/bin/sipp", X_OK) == 0; }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Starts exe with args in dir, stdin from /dev/null, stdout and stderr into out; -1 on failure.
// posix_spawn, not fork: a forked child of this multi-threaded process may not allocate
// before exec (a lock held by another thread at the fork stays held in the child forever).
inline pid_t SpawnIn(const fs::path& dir, const std::string& exe, std::vector<std::string> args, const fs::path& out) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One sipp run; killed when it outlives the limit (also when the test fails).
struct Sipp {
  fs::path dir;
  pid_t pid = -1;
  int status = -1;
  Sipp(const fs::path& d, std::vector<std::string> args) : dir(d) { pid = SpawnIn(dir, "/usr/bin/sipp", std::move(args), dir / "sipp.out"); }
  // Exit status, or -1 when it had to be killed.
  int Wait(std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Sipp() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Log() const { return ReadFile(dir / "sipp.out") + ReadFile(dir / "msg.log"); }
  std::string Messages() const { return ReadFile(dir / "msg.log"); }
};

}  // namespace sip::testing
