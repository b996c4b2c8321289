// What the TS and fMP4 segmenters share: the ring of segments and its window, the open
// segment file, the live and record playlists, stale-segment deletion and the move into the
// recording layout. Plain C++; the stream group serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/failure_log.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/muxer_config.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace hls {

// The package clock (the standard clock unless a test replaces it; nullptr restores it).
mock::Clock& PackageClock();
void SetPackageClockForTesting(mock::Clock* c);

// The process's current working folder (the "cwd" of the segment events).
std::string CurrentWorkingDir();

struct fragmentInfo {
  int id = 0;
  double duration = 0;  // seconds
  bool discont = false;
  std::string filename;  // without folder
  int64_t startMs = 0;   // wall clock when opened
};
std::string FormatFragmentInfo(const fragmentInfo& f);  // the %+v form

// Header lines that differ between the TS and the fMP4 playlists.
struct playlistStyle {
  int version = 3;
  bool allowCacheLine = true;   // "#EXT-X-ALLOW-CACHE:NO"
  std::string afterSequence;    // lines after "#EXT-X-MEDIA-SEQUENCE" ("\n": one empty line)
};

class segmenterCore {
 public:
  segmenterCore(std::string streamName, MuxerConfig config, std::function<void()> cleanCb);

  const std::string& UniqueKey() const { return uk_; }
  const std::string& OutPath() const { return outPath_; }
  const MuxerConfig& Config() const { return config_; }

  // When the input message now being fed arrived (Unix ms; 0: unknown, the package clock is
  // read). A segment starts at its first frame's time, also when that frame waited in the GOP
  // cache before the muxer began, as the first frames of a recording do.
  void SetFrameTimeMs(int64_t ms) { frameTimeMs_ = ms; }

 protected:
  // The start of a segment whose first frame lies backMs before the frame now being fed;
  // without frame times (a live muxer) the package clock's now.
  int64_t segmentStartMs(int64_t backMs = 0) const;
  // Folder of the stream in both layers; false (logged) when the stream name would leave
  // the output root.
  bool ensureDir();
  bool safeName() const { return safeName_; }

  int nextId() const { return frag_ + nfrags_; }
  fragmentInfo& slot(int id) { return frags_[static_cast<size_t>(id) % frags_.size()]; }
  fragmentInfo& currFrag() { return slot(nextId()); }

  // Creates the segment file, writes the prefix, fills the slot of the next id.
  vornikerrors::Error openSegment(const std::string& fileName, const std::string& path, std::span<const uint8_t> prefix,
                                  bool discont, int64_t nowMs);
  // Flushes and closes the open segment. A segment that fails to close, or closes with no
  // duration, is dropped (file removed, not counted). Returns the closed slot or nullptr.
  vornikerrors::Error closeSegment(const fragmentInfo** closed);
  // Live playlist (skipped on record muxers), record playlist (modes 0 and 1), stale
  // deletion (mode 2) for the segment that just closed.
  void afterClose(const playlistStyle& style, bool last);
  // Moves the closed segment into the recording layout; then the clean-up callback.
  void moveToRecording(const fragmentInfo& f, const std::string& root, const char* ext, uint32_t dirPerm);
  // T from the storage settings when they name another positive length.
  void refreshFragmentDuration();
  std::string segmentPath(const std::string& fileName) const { return outPath_ + "/" + fileName; }

  std::string uk_;
  std::string streamName_;
  std::string outPath_;
  std::string playlistFilename_;
  std::string playlistFilenameBak_;
  std::string recordPlayListFilename_;
  std::string recordPlayListFilenameBak_;
  MuxerConfig config_;
  Fragment fragment_;
  base::FailureLog fragmentWriteFail_;  // of the open segment: once per file and state change
  bool opened_ = false;
  double recordMaxFragDuration_ = 0;
  int nfrags_ = 0;
  int frag_ = 0;
  std::vector<fragmentInfo> frags_;
  vorniklog::Logger log_;
  std::function<void()> cleanCb_;
  bool safeName_ = false;
  int64_t frameTimeMs_ = 0;

 private:
  void writePlaylist(const playlistStyle& style, bool last);
  void writeRecordPlaylist(const playlistStyle& style, const fragmentInfo& f);
};

// Playlist texts (exposed for the table tests).
std::string BuildLivePlaylist(const playlistStyle& style, const std::vector<fragmentInfo>& window, int64_t fragmentDurationMs,
                              int mediaSequence, bool last);
std::string BuildRecordPlaylistHead(const playlistStyle& style, int targetDuration);

}  // namespace hls
