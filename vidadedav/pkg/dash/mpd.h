// The dynamic DASH manifest (ISO/IEC 23009-1 live profile) of one stream's sliding windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dash {

// One entry of a track's window.
struct Segment {
  uint64_t id = 0;        // number in the file name and the manifest
  double duration = 0;    // ms, whole
  std::string filename;   // full path
  int64_t startDts = 0;   // ms, the first sample's DTS
};

struct MpdTrack {
  std::span<const Segment> listed;  // oldest first; empty leaves the track out
  std::string codecs;
};

struct MpdInfo {
  std::string streamName;
  std::chrono::system_clock::time_point availabilityStartTime;
  std::chrono::system_clock::time_point publishTime;
  int64_t minBufferTimeSec = 0;
  int64_t minimumUpdatePeriodSec = 0;
  int64_t timeShiftBufferDepthSec = 0;
  MpdTrack video;
  int frameRate = 0, width = 0, height = 0;
  MpdTrack audio;
  int audioSamplingRate = 0;
};

// The whole document: XML declaration, two-space indentation, a final line break.
std::string BuildMpd(const MpdInfo& info);

// The manifest with the query added to its segment templates, so that a player's segment
// requests carry the token its manifest request had.
std::string AddQueryToTemplates(std::string_view mpd, std::string_view rawQuery);

// UTC to the second, RFC 3339 with "Z".
std::string FormatUtcSeconds(std::chrono::system_clock::time_point t);

// UTC to the millisecond, ISO 8601 with "Z": the body of the clock route.
std::string FormatUtcMillis(std::chrono::system_clock::time_point t);

// The clock players sync to, so they never ask a public time server. Relative: players
// resolve it against the manifest or its BaseURL, and the handler answers it at any depth.
inline constexpr const char* kUtcTimingScheme = "urn:mpeg:dash:utc:http-iso:2014";
inline constexpr const char* kUtcTimingName = "time";

}  // namespace dash
