/*
 * Runs a task so that whatever it throws becomes text and a log record instead of reaching the
 * thread that runs it. Go queues a wrapper on the blocking pool; there RunCatching calls the task
 * and, on a throw, hands the exception's text and a stack to a reporter that logs them.
 */
#include "lib/pkg/conc/go.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "lib/pkg/conc/executor.h"

#include "lib/pkg/conc/log.h"

namespace conc {

std::string CallStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block for the whole list, so a single free releases it;
  // if it is null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the name part when we can.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z3foov+0x12)" open is 3 and plus is 11, so the 7 characters from index 4 are the
    // name. "app(+0x12)" has no name (plus == open + 1) and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string ExceptionText(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is undefined, so it is answered here.
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

bool RunCatching(const std::function<void()>& fn,
                 const std::function<void(const std::string& value, const std::string& stack)>& on_failure) {
  try {
    fn();
    return true;
  } catch (...) {
    std::string value = ExceptionText(std::current_exception());
    std::string stack = CallStack(2);
    if (on_failure) {
      try {
        on_failure(value, stack);
      } catch (...) {
        // a failing reporter must not end the task either
      }
    }
    return false;
  }
}

void Go(std::function<void()> fn, std::string_view name) {
  // The name is copied into the task because the caller's view may be gone when the task runs.
  PostBlocking([fn = std::move(fn), name = std::string(name)] {
    RunCatching(fn, [&](const std::string& value, const std::string& stack) {
      if (name.empty()) {
        DefaultLog(LogLevel::kError, "PANIC", {{"err", value}, {"stack", stack}});
      } else {
        DefaultLog(LogLevel::kError, "PANIC", {{"task", name}, {"err", value}, {"stack", stack}});
      }
    });
  });
}

}  // namespace conc
