// The two file layers that hold every HLS file (segments; playlists), each on disk or in
// memory, and the small file operations the segmenters and the HTTP handler share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vidadedav/utils/filesystemlayer/filesystem_layer.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace hls {

extern const vornikerrors::Error ErrHls;                 // "vaz.hls: fxxk"
extern const vornikerrors::Error ErrHlsSessionNotFound;  // "vaz.hls: hls session not found"

// The package logger: the stream server's base logger with the prefix "hls".
vorniklog::Logger& Log();

filesystemlayer::IFileSystemLayer& SegmentLayer();
filesystemlayer::IFileSystemLayer& PlaylistLayer();

// Segments in memory, playlists in memory, memory-mapped segment reads. Only the first call
// of the process has an effect.
void SetUseMemoryAsDiskFlag(bool memoryAsDisk, bool m3u8Memory, bool diskUseMmap);
// Tests only: fresh disk layers and the set-once guard cleared.
void ResetFileLayersForTesting();

// "m3u8" reads the playlist layer, every other type the segment layer.
filesystemlayer::ReadResult ReadFile(const std::string& path, std::string_view fileType);

// What the HTTP handler sends for one file: an open disk file (sent with sendfile) or bytes
// that stay unchanged while `bytes.keep` is held (memory layer, mapped reads, playlist cache).
struct ServedFile {
  filesystemlayer::ReadResult bytes;
  std::shared_ptr<const filesystemlayer::OpenedFile> file;
  vornikerrors::Error err;
};
// Segments: the open file from a plain disk layer, else the shared bytes. Playlists: from
// memory; a disk playlist is read again only when the file changed since it was cached.
ServedFile OpenForServing(const std::string& path, std::string_view fileType);

// Removes the folder from both layers (segments, then playlists); the first failure.
vornikerrors::Error RemoveAll(const std::string& dir);

// The open segment file, written through a 3 MiB buffer. The first write failure sticks:
// later writes and the close report it.
class Fragment {
 public:
  static constexpr size_t kBufSize = 3 * 1024 * 1024;

  vornikerrors::Error OpenFile(const std::string& path);
  vornikerrors::Error WriteFile(std::span<const uint8_t> b);
  // Flushes and closes; reports the flush failure first, then the close failure.
  vornikerrors::Error CloseFile();
  bool IsOpen() const { return fp_ != nullptr; }

 private:
  vornikerrors::Error flush();

  std::unique_ptr<filesystemlayer::IFile> fp_;
  std::vector<uint8_t> w_;
  vornikerrors::Error err_;
};

// Writes the text to bak in the playlist layer, then renames bak to path.
vornikerrors::Error writeM3u8File(std::span<const uint8_t> content, const std::string& path, const std::string& bak);
inline vornikerrors::Error writeM3u8File(std::string_view content, const std::string& path, const std::string& bak) {
  return writeM3u8File({reinterpret_cast<const uint8_t*>(content.data()), content.size()}, path, bak);
}

// Raises the "#EXT-X-TARGETDURATION:" value to target; never lowers it.
std::pair<std::string, vornikerrors::Error> updateTargetDurationInM3u8(std::string content, int target);

// Moves a closed segment out of the segment layer into a disk file of the recording layout
// (folders made with dirPerm). From a memory layer the bytes are copied to disk and then
// dropped from memory; on any failure the segment stays where it was.
vornikerrors::Error MoveSegmentToDisk(const std::string& from, const std::string& to, uint32_t dirPerm);

}  // namespace hls
