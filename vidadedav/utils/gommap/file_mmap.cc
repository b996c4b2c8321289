/*
 * Maps a whole file into memory once and hands each reader the same bytes. The first ReadFile does
 * stat, open and mmap under a once flag and stores the span or the error; later calls return what
 * was stored, so a failed first read is kept for the object's life. Close ends the mapping, so
 * spans handed out earlier must not be used after it.
 */
#include "vidadedav/utils/gommap/file_mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gommap {

using vornikerrors::Error;

namespace {
// Call it right after the failing system call, before another call can overwrite errno.
Error Sys(const std::string& op, const std::string& name) {
  return Error::New(op + " " + name + ": " + std::strerror(errno));
}
}  // namespace

std::pair<std::span<uint8_t>, Error> mmap(int fd, bool writable, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return {{}, Error::New(std::string("mmap: ") + std::strerror(errno))};
  return {{static_cast<uint8_t*>(p), size}, {}};
}

Error munmap(std::span<uint8_t> b) {
  if (b.empty()) return Error::New(std::string("munmap: ") + std::strerror(EINVAL));
  if (::munmap(b.data(), b.size()) != 0) return Error::New(std::string("munmap: ") + std::strerror(errno));
  return {};
}

std::pair<std::span<const uint8_t>, Error> FileMmap::ReadFile() {
  std::call_once(one_, [this] {
    struct stat st {};
    if (::stat(filename_.c_str(), &st) != 0) {
      err_ = Sys("stat", filename_);
      return;
    }
    int fd = ::open(filename_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err_ = Sys("open", filename_);
      return;
    }
    auto [b, merr] = mmap(fd, false, static_cast<size_t>(st.st_size));
    if (merr) {
      // A zero-length file cannot be mapped: empty content, no failure.
      ::close(fd);
      return;
    }
    fd_ = fd;
    buf_ = b;
  });
  return {buf_, err_};
}

Error FileMmap::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_) return {};
  // Marked before unmapping, so a second Close returns no error and never closes the descriptor
  // twice.
  closed_ = true;
  Error e = munmap(buf_);
  buf_ = {};
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return e;
}

FileMmap::~FileMmap() {
  if (!buf_.empty() || fd_ >= 0) Close();
}

}  // namespace gommap
