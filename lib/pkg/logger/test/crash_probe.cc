// A program that crashes on request, for the crash report's tests: crash_probe FILE HOW, with
// HOW one of "raise SIG", "overflow main", "overflow thread", "wait" (prints "ready" and waits
// for a signal from outside).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/pkg/logger/logger.h"

namespace {

// Deep enough to run off any stack; the volatile frame keeps the compiler from folding it.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  logger::SetCrashOutput(fd);
  std::string_view how = argv[2];
  if (how == "raise" && argc > 3) {
    ::raise(std::atoi(argv[3]));
  } else if (how == "overflow" && argc > 3 && std::strcmp(argv[3], "main") == 0) {
    return Recurse(0);
  } else if (how == "overflow") {
    std::thread t([] { Recurse(0); });
    t.join();
  } else if (how == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 3;  // still alive: the crash did not happen
}
