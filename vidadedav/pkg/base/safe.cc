/*
 * Runs task bodies under a catch-all, so an escaping exception ends up as one error line with a
 * stack instead of ending the process. GoSafe hands the body to the blocking pool, where RunSafe
 * calls RunSafeWithCleanups; that runs the clean-ups through Recover, which passes the current
 * exception to RecoverFrom for logging. The signal watcher stands apart and blocks its caller
 * until a first signal arrives.
 */
#include "vidadedav/pkg/base/safe.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/pkg/conc/executor.h"
#include "vidadedav/pkg/base/log.h"

namespace base {

namespace {

// Rethrows to let the catch clauses pick the text by type. ep must not be null; RecoverFrom checks
// that first.
std::string FailureText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

// The signal names as the stream server's log has always written them.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGINT: return "interrupt";
    default: return strsignal(sig);
  }
}

// Empty functions are skipped. A clean-up must not throw: that would skip the later ones and the
// log line.
void CallCleanups(std::initializer_list<std::function<void()>> cleanups) {
  for (const auto& f : cleanups)
    if (f) f();
}

}  // namespace

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols puts the array and its strings in one block, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms.get()[i] : "?";
    out += '\n';
  }
  return out;
}

void RecoverFrom(const std::exception_ptr& failure) {
  if (!failure) return;
  Log().Errorf("err:{}\nstack:{}", FailureText(failure), StackText());
}

void Recover(std::initializer_list<std::function<void()>> cleanups) {
  CallCleanups(cleanups);
  RecoverFrom(std::current_exception());
}

void RunSafeWithCleanups(const std::function<void()>& fn, std::initializer_list<std::function<void()>> cleanups) {
  try {
    fn();
  } catch (...) {
    // Must stay inside the handler: outside it, current_exception no longer yields fn's failure.
    Recover(cleanups);
    return;
  }
  Recover(cleanups);
}

void RunSafe(const std::function<void()>& fn) { RunSafeWithCleanups(fn, {}); }

void GoSafe(std::function<void()> fn) {
  conc::PostBlocking([f = std::move(fn)] { RunSafe(f); });
}

void RunSignalHandler(const std::function<void()>& cb) {
  // Kept for the life of the process so the three signals stay taken after the first.
  auto* ctx = new boost::asio::io_context(1);
  auto* signals = new boost::asio::signal_set(*ctx, SIGUSR1, SIGUSR2, SIGINT);
  int got = 0;
  // Capturing got by reference holds because run() below finishes this one wait before the
  // function returns.
  signals->async_wait([&got](const boost::system::error_code& ec, int sig) {
    if (!ec) got = sig;
  });
  ctx->run();
  vorniklog::Infof("recv signal. s={}", SignalName(got));
  // Later signals are queued by the set and dropped.
  cb();
}

}  // namespace base
