// Signal stacks for the crash report: a handler for a stack overflow cannot run on the stack
// that overflowed.
#pragma once

namespace logger {

// Gives the calling thread a signal stack while the object lives, unless the thread has one
// already (a sanitizer's). Made at the start of a thread, on that thread.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mem_ = nullptr;
};

}  // namespace logger
