// The two process-wide stores of every DASH file (segments and init segments; manifests),
// each on disk or in memory, and the buffered segment file the muxer writes through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/utils/filesystemlayer/filesystem_layer.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace dash {

extern const vornikerrors::Error ErrDash;  // "vaz.dash: fxxk"

// The package logger: the stream server's base logger with the prefix "dash".
vorniklog::Logger& Log();

filesystemlayer::IFileSystemLayer& SegmentLayer();
filesystemlayer::IFileSystemLayer& MpdLayer();

// Segments in memory, manifests in memory, memory-mapped segment reads. Only the first call
// of the process has an effect.
void SetUseMemoryAsDiskFlag(bool memoryAsDisk, bool mpdMemory, bool diskUseMmap);
// Tests only: fresh disk stores and the set-once guard cleared.
void ResetFileLayersForTesting();

// "mpd" reads the manifest store, every other type the segment store.
filesystemlayer::ReadResult ReadFile(const std::string& path, std::string_view fileType);

// Removes the folder from both stores (segments first); the first failure.
vornikerrors::Error RemoveAll(const std::string& dir);

// Writes the manifest to bak in the manifest store, then renames bak to path, so that a
// reader sees the old or the new manifest, never half of one.
vornikerrors::Error WriteMpdFile(std::string_view content, const std::string& path, const std::string& bak);

// The segment file being written, through a 3 MiB buffer. The first write failure sticks:
// later writes and the close report it.
class Fragment {
 public:
  static constexpr size_t kBufSize = 3 * 1024 * 1024;

  vornikerrors::Error OpenFile(const std::string& path);
  vornikerrors::Error WriteFile(std::span<const uint8_t> b);
  // Flushes, then closes; the first failure of the file's life.
  vornikerrors::Error CloseFile();

 private:
  std::unique_ptr<filesystemlayer::IFile> fp_;
  std::vector<uint8_t> w_;
  vornikerrors::Error err_;
};

}  // namespace dash
