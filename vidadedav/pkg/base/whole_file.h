#pragma once
// A recording file written by whole units (FLV tags, TS packets of a frame, MP4 fragments).

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace base {

// A write that fails part way (a full disk, a size limit) is cut back off, so the file holds
// whole units only and the units written once the disk takes them again follow the last whole
// one. When the cut itself fails, the file is closed: nothing may follow a partial unit.
// Errors are texts: "open <name>: <reason>", "write <name>: <reason>", "close <name>: <reason>".
class WholeUnitFile {
 public:
  WholeUnitFile() = default;
  ~WholeUnitFile() { Close(); }
  WholeUnitFile(const WholeUnitFile&) = delete;
  WholeUnitFile& operator=(const WholeUnitFile&) = delete;

  // Creates or truncates the file; an open one is closed first.
  std::string Create(const std::string& path);
  // Only on an open file.
  std::string Write(std::span<const uint8_t> b);
  // Empty also when no file was open.
  std::string Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
  off_t size_ = 0;  // bytes of whole writes
};

}  // namespace base
