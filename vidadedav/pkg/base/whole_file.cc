#include "vidadedav/pkg/base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {
std::string failure(const char* what, const std::string& name) { return std::string(what) + " " + name + ": " + std::strerror(errno); }
}  // namespace

std::string WholeUnitFile::Create(const std::string& path) {
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure("open", path);
  fd_ = fd;
  name_ = path;
  size_ = 0;
  return {};
}

std::string WholeUnitFile::Write(std::span<const uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = failure("write", name_);
      if (off > 0 && (::ftruncate(fd_, size_) != 0 || ::lseek(fd_, size_, SEEK_SET) != size_)) Close();
      return e;
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<off_t>(off);
  return {};
}

std::string WholeUnitFile::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? std::string() : failure("close", name_);
}

}  // namespace base
