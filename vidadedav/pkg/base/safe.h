// Safe task start: an unexpected failure (an exception escaping a task body) is caught, logged
// with the task's stack and ends that task alone. Plus the stream server's signal watcher.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

namespace base {

// Meant for every way out of a task body: inside a catch-all handler it takes up the failure
// being handled; elsewhere it only runs the clean-ups. The clean-ups run first, in order;
// a failure is then logged as "err:<value>\nstack:<stack>" at error level ("base").
//
//   try { body(); } catch (...) { Recover({cleanupA, cleanupB}); throw-nothing }
void Recover(std::initializer_list<std::function<void()>> cleanups = {});

// The same for a failure handed over as a value, e.g. by the completion handler of a
// coroutine task: co_spawn(ex, task(), [](std::exception_ptr e) { base::RecoverFrom(e); }).
void RecoverFrom(const std::exception_ptr& failure);

// Calls fn with Recover arranged on every way out; returns when fn returned or failed.
void RunSafe(const std::function<void()>& fn);
// RunSafe with clean-ups that run on every way out, before the failure is logged.
void RunSafeWithCleanups(const std::function<void()>& fn, std::initializer_list<std::function<void()>> cleanups);
// Starts a task running RunSafe(fn) on the process's blocking pool (lib/pkg/conc/executor.h);
// returns at once. No thread of its own: fn may block, but must not wait forever.
void GoSafe(std::function<void()> fn);

// The calling task's stack, one frame a line; inside a catch handler that is where the failure
// unwound to.
std::string StackText();

// Subscribes to SIGUSR1, SIGUSR2 and SIGINT, waits for the first, logs it, calls cb and
// returns. The subscription stays: later signals of these kinds have no effect of their own.
void RunSignalHandler(const std::function<void()>& cb);

}  // namespace base
