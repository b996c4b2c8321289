// Every thread of the program gets a signal stack of its own as it starts: a stack overflow
// leaves no room on the thread's stack for the crash report, and without another stack the
// kernel ends the process silently. The program's pthread_create stands in front of the C
// library's (and a sanitizer's, which it reaches the same way) and forwards to it.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "lib/pkg/logger/crash_stack.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* StartWithSignalStack(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  // Freed as the thread ends, also through pthread_exit (which unwinds this frame).
  logger::ThreadSignalStack stack;
  return s.fn(s.arg);
}

CreateFn RealCreate() {
  static CreateFn real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) noexcept {
  CreateFn real = RealCreate();
  if (!real) return EAGAIN;
  auto* s = new (std::nothrow) Start{fn, arg};
  if (!s) return EAGAIN;
  int rc = real(thread, attr, StartWithSignalStack, s);
  if (rc != 0) delete s;
  return rc;
}
