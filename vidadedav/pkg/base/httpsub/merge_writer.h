// MergeWriter batches small writes into one gathered write once their total reaches a
// threshold; LogDump limits how many packet dumps a session logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace base {

// Writes the collected blocks out as one gathered write.
using OnWritev = std::function<void(std::vector<connection::Block>)>;

class MergeWriter {
 public:
  MergeWriter(OnWritev onWritev, int64_t size);
  // Keeps a reference to the block (no copy); it must stay unchanged until the next flush.
  void Write(connection::Block b);
  void Flush();
  int64_t CurrSize() const { return currSize_; }
  MergeWriter& WithLog(vorniklog::Logger log) {
    log_ = std::move(log);
    return *this;
  }

 private:
  void flush();
  OnWritev onWritev_;
  int64_t size_;
  int64_t currSize_ = 0;
  std::vector<connection::Block> bs_;
  vorniklog::Logger log_;
};

class LogDump {
 public:
  LogDump(vorniklog::Logger log, int64_t debugMaxNum) : log_(std::move(log)), debugMaxNum_(debugMaxNum) {}
  // True at trace level; at debug level for the first debugMaxNum calls; never above.
  bool ShouldDump();
  // Writes at the logger's own level, so the line always passes the level filter.
  template <class... Args>
  void Outf(vorniklog::FmtLoc<Args...> f, Args&&... args) {
    log_.Out(log_.GetOption().Level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }

 private:
  vorniklog::Logger log_;
  int64_t debugMaxNum_;
  int64_t debugCount_ = 0;
};

// FNV-1a over the bytes of the text.
inline uint32_t GetHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace base
