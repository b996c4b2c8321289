// HLS media-playlist writer for record playback: VOD lists ending in EXT-X-ENDLIST.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace m3u8 {

struct MediaSegment {
  std::string URI;
  double Duration = 0;  // seconds
  bool Discontinuity = false;
};

class MediaPlaylist {
 public:
  void Reserve(size_t n) { segments_.reserve(n); }
  void Append(std::string uri, double durationS, bool discontinuity = false);
  const std::vector<MediaSegment>& Segments() const { return segments_; }
  // EXTM3U, version 7, media sequence 0, target duration (whole seconds, rounded up), the
  // segments and EXT-X-ENDLIST, each line ending in "\n".
  std::string Encode() const;

 private:
  std::vector<MediaSegment> segments_;
};

}  // namespace m3u8
