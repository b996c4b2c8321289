// The settings of one HLS segmenter (TS or fMP4); the live segmenters take them from the
// "hls" section, the record segmenters from the storage settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/pkg/fn/reflect.h"

namespace storage {
struct Bootstrap;
}

namespace hls {

inline constexpr int CleanupModeNever = 0;
inline constexpr int CleanupModeInTheEnd = 1;
inline constexpr int CleanupModeAsap = 2;

struct MuxerConfig {
  std::string OutPath;
  int64_t FragmentDurationMs = 0;
  int64_t FragmentNum = 0;
  int64_t DeleteThreshold = 0;
  bool BoundaryByVideo = false;
  bool Fmp4InitCombine = false;
  int64_t CleanupMode = 0;
  bool Record = false;
  // Live muxers only: also keep the record playlist of every segment (cleanup modes 0 and 1).
  bool RecordPlaylist = false;
  // The storage settings or none; when set, the segment length follows their fragment
  // length. Read under storage::SettingsMutex().
  std::shared_ptr<storage::Bootstrap> Conf;
};

}  // namespace hls

OMB_REFLECT(hls::MuxerConfig, OMB_FIELD(hls::MuxerConfig, OutPath, "OutPath", R"(json:"out_path")"),
            OMB_FIELD(hls::MuxerConfig, FragmentDurationMs, "FragmentDurationMs", R"(json:"fragment_duration_ms")"),
            OMB_FIELD(hls::MuxerConfig, FragmentNum, "FragmentNum", R"(json:"fragment_num")"),
            OMB_FIELD(hls::MuxerConfig, DeleteThreshold, "DeleteThreshold", R"(json:"delete_threshold")"),
            OMB_FIELD(hls::MuxerConfig, BoundaryByVideo, "BoundaryByVideo", R"(json:"boundary_by_video")"),
            OMB_FIELD(hls::MuxerConfig, Fmp4InitCombine, "Fmp4InitCombine", R"(json:"fmp4_init_combine")"),
            OMB_FIELD(hls::MuxerConfig, CleanupMode, "CleanupMode", R"(json:"cleanup_mode")"));
