// Crash reports: fatal signals and uncaught exceptions write a report with a backtrace to
// the crash file (and standard error), then the previous handler runs (a sanitizer's), or
// the signal's default action. Only async-signal-safe calls on the signal path.
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "lib/pkg/logger/crash_stack.h"
#include "lib/pkg/logger/logger.h"

namespace logger {
namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_reported{false};
std::once_flag g_install_once;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[32];
std::terminate_handler g_previous_terminate = nullptr;

void WriteAll(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteBoth(const char* s, std::size_t n) {
  int fd = g_crash_fd.load();
  if (fd >= 0) WriteAll(fd, s, n);
  WriteAll(STDERR_FILENO, s, n);
}
void WriteBoth(const char* s) { WriteBoth(s, std::strlen(s)); }

void WriteNumber(long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (neg) buf[--i] = '-';
  WriteBoth(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

void WriteHex(std::uintptr_t v) {
  char buf[2 + 2 * sizeof v];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v > 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  WriteBoth(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

void WriteBacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int fd = g_crash_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void WriteHeader() {
  WriteBoth("\n=== crash at unix time ");
  WriteNumber(static_cast<long>(::time(nullptr)));
  WriteBoth(", pid ");
  WriteNumber(static_cast<long>(::getpid()));
  WriteBoth(" ===\n");
}

void OnSignal(int sig, siginfo_t* info, void* ctx) {
  if (!g_reported.exchange(true)) {
    WriteHeader();
    WriteBoth("fatal signal ");
    WriteNumber(sig);
    WriteBoth(" (");
    WriteBoth(::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : "?");
    WriteBoth(")");
    if (info) {
      WriteBoth(" code ");
      WriteNumber(info->si_code);
      // A fault's address; a signal sent by a process carries its sender instead.
      if (info->si_code > 0) {
        WriteBoth(" addr ");
        WriteHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
      } else {
        WriteBoth(" from pid ");
        WriteNumber(static_cast<long>(info->si_pid));
      }
    }
    WriteBoth(" thread ");
    WriteNumber(static_cast<long>(::syscall(SYS_gettid)));
    WriteBoth("\n");
    WriteBacktrace();
  }
  // Hand over to whoever was there before (the sanitizers, or the default action).
  const struct sigaction& prev = g_previous[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void OnTerminate() {
  if (!g_reported.exchange(true)) {
    WriteHeader();
    WriteBoth("terminate called");
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        WriteBoth(" after an uncaught exception: ");
        WriteBoth(e.what());
      } catch (...) {
        WriteBoth(" after an uncaught exception of unknown type");
      }
    }
    WriteBoth("\n");
    WriteBacktrace();
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void Install() {
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  // The installing thread (the main thread) keeps its signal stack for the process; the
  // threads started later get theirs as they start.
  static ThreadSignalStack* installer_stack = new ThreadSignalStack();
  (void)installer_stack;
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(OnTerminate);
}

constexpr std::size_t kSignalStackBytes = 64 * 1024;

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;
  void* mem = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSignalStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kSignalStackBytes);
    return;
  }
  mem_ = mem;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!mem_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mem_, kSignalStackBytes);
}

void SetCrashOutput(int fd) {
  std::call_once(g_install_once, Install);
  g_crash_fd.store(fd);
}

}  // namespace logger
