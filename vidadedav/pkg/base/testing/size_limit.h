#pragma once
// Tests only: the file size limit of this process, as a full disk refuses writes, lifted again
// when the object goes. SIGXFSZ is ignored meanwhile, so a refused write fails with EFBIG.

#include <sys/resource.h>

#include <csignal>

namespace base::testing {

class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) : oldSig_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    l.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~SizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSig_);
  }
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldSig_)(int);
};

}  // namespace base::testing
