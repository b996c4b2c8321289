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

extern "C" char** environ;

namespace sip::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port free on UDP and TCP just now (sipp and SIP servers under test take fixed ones).
inline uint16_t FreePort() {
  boost::asio::io_context io;
  for (int i = 0; i < 100; ++i) {
    boost::asio::ip::udp::socket u(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto p = u.local_endpoint().port();
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor t(io);
    t.open(boost::asio::ip::tcp::v4(), ec);
    t.bind({boost::asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) return p;
  }
  return 0;
}

// A base for sipp's media sockets ("-mp"): it binds that port and the three above it (RTCP,
// video). Taken below the kernel's ephemeral range, so that no outgoing connection or other
// FreePort of a test running beside takes one of them before sipp starts; the starting point
// differs by process.
inline uint16_t FreeMediaPort() {
  constexpr uint32_t kFirst = 11000, kBases = 2000;  // 11000..18999, in steps of 4
  static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
  boost::asio::io_context io;
  for (uint32_t i = 0; i < kBases; ++i) {
    auto base = static_cast<uint16_t>(kFirst + 4 * (next++ % kBases));
    bool free = true;
    for (uint16_t k = 0; k < 4 && free; ++k) {
      boost::system::error_code ec;
      boost::asio::ip::udp::socket u(io);
      u.open(boost::asio::ip::udp::v4(), ec);
      u.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(base + k)}, ec);
      free = !ec;
    }
    if (free) return base;
  }
  return FreePort();
}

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
