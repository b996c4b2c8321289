// HLS media-playlist writer for record playback: VOD lists ending in EXT-X-ENDLIST.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace m3u8 {

// The address is a view: its text must outlive Encode (a day's playlist holds 21,600 of them,
// and copies of each cost more than the rest of the writing).
struct MediaSegment {
  std::string_view URI;
  double Duration = 0;  // seconds
  bool Discontinuity = false;
};

class MediaPlaylist {
 public:
  void Reserve(size_t n) { segments_.reserve(n); }
  void Append(std::string_view uri, double durationS, bool discontinuity = false);
  const std::vector<MediaSegment>& Segments() const { return segments_; }
  // EXTM3U, version 7, media sequence 0, target duration (whole seconds, rounded up), the
  // segments and EXT-X-ENDLIST, each line ending in "\n".
  std::string Encode() const;

 private:
  std::vector<MediaSegment> segments_;
};

}  // namespace m3u8
