#include "pkg/brisal/brisal.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/pkg/logger/slog.h"

namespace brisal {
namespace {

std::mutex g_mu;
StartFunc g_start;
std::function<void(std::chrono::seconds)> g_sleep;
std::int64_t g_restarts = 0;  // touched only by the loop's task

std::expected<void, std::string> ParkForever(conf::Bootstrap&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::string Stack() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) out += std::string(syms[i]) + "\n";
    std::free(syms);
  }
  return out;
}

}  // namespace

void SetStart(StartFunc start) {
  std::lock_guard lock(g_mu);
  g_start = std::move(start);
}

void SetSleep(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(g_mu);
  g_sleep = std::move(sleep);
}

std::chrono::seconds NextDelay() {
  if (++g_restarts > 1024) g_restarts = 0;
  return std::chrono::seconds(10 + g_restarts);
}

[[noreturn]] void Run(conf::Bootstrap& bc) {
  for (;;) {
    StartFunc start;
    std::function<void(std::chrono::seconds)> sleep;
    {
      std::lock_guard lock(g_mu);
      start = g_start ? g_start : StartFunc(ParkForever);
      sleep = g_sleep ? g_sleep : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    }
    try {
      if (auto r = start(bc); !r) {
        slog::Warn("vaz run", slog::Err(r.error()));
        std::printf("\33[31mvaz run err[%s]\n\33[0m", r.error().c_str());
        std::fflush(stdout);
      }
    } catch (const std::exception& e) {
      std::string stack = Stack();
      slog::Error("vaz recover", slog::Err(e.what()), slog::String("stack", stack));
      std::printf("\33[31mvaz recover err[%s] stack[%s]\n\33[0m", e.what(), stack.c_str());
      std::fflush(stdout);
    } catch (...) {
      std::string stack = Stack();
      slog::Error("vaz recover", slog::Err("unknown failure"), slog::String("stack", stack));
      std::printf("\33[31mvaz recover err[unknown failure] stack[%s]\n\33[0m", stack.c_str());
      std::fflush(stdout);
    }
    sleep(NextDelay());
  }
}

}  // namespace brisal
