// Safe start of background work: a task runs on the process's blocking pool and its escaping
// exception is caught and logged, so one failing task never takes the process down.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace conc {

// The call stack of the calling thread, one frame per line.
std::string CallStack(int skip = 1);

// Text of the exception in flight or given: what() for standard exceptions.
std::string ExceptionText(const std::exception_ptr& e);

// Runs fn; an exception that escapes it is passed to on_failure with its text and the call
// stack at the catch, and is not re-thrown. True when fn returned normally.
bool RunCatching(const std::function<void()>& fn,
                 const std::function<void(const std::string& value, const std::string& stack)>& on_failure);

// Queues fn on the blocking pool (executor.h); an escaping exception is logged at error level as
// "PANIC" with the attributes err and stack (name, when given, as attribute task).
void Go(std::function<void()> fn, std::string_view name = {});

}  // namespace conc
