// A read-only shared memory map of a whole file, with a count of its readers.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "vidadedav/utils/vornikatomic/atomic.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace gommap {

// Maps size bytes from the start of the open file, shared, read-only (read-write when writable).
std::pair<std::span<uint8_t>, vornikerrors::Error> mmap(int fd, bool writable, size_t size);
// An empty mapping is refused with the system's invalid-argument error.
vornikerrors::Error munmap(std::span<uint8_t> b);

class FileMmap {
 public:
  explicit FileMmap(std::string filename) : filename_(std::move(filename)) {}
  ~FileMmap();
  FileMmap(const FileMmap&) = delete;
  FileMmap& operator=(const FileMmap&) = delete;

  // Maps the file on first use (later readers wait for it) and hands out the mapping itself.
  std::pair<std::span<const uint8_t>, vornikerrors::Error> ReadFile();
  void AddReader() { accessCount_.Increment(); }
  // True when no reader remains after counting one reader less.
  bool UnReadFile() { return accessCount_.Decrement() <= 0; }
  int32_t Readers() const { return accessCount_.Load(); }
  // Unmaps and closes the file; the unmap's result (invalid argument when nothing was mapped).
  vornikerrors::Error Close();
  const std::string& Filename() const { return filename_; }

 private:
  int fd_ = -1;
  std::span<uint8_t> buf_;
  vornikatomic::Int32 accessCount_;
  std::string filename_;
  std::once_flag one_;
  vornikerrors::Error err_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace gommap
