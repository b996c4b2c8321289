// The live DASH segmenter of one stream: separate video and audio media segments of about
// FragmentDuration seconds, sliding windows of DeleteThreshold segments, and a dynamic
// manifest rewritten after every closed segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/dash/config.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/dash/mpd.h"
#include "vidadedav/pkg/fmp4/codec.h"
#include "vidadedav/pkg/fmp4/part.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace dash {

// Used from the one task that feeds the stream's group; no lock.
class Muxer {
 public:
  Muxer(std::string streamName, const Config& config);
  ~Muxer() = default;
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  Muxer& WithLog(vorniklog::Logger log);
  // 0: segments have no byte bound.
  Muxer& WithMaxPartBytes(int64_t n) {
    maxPartBytes_ = n;
    return *this;
  }
  void Start();
  // Closes the open parts as the last segments. A second call does nothing.
  void Dispose();

  // The Feed calls never stop the muxer; what they return is the first file write that failed
  // during the call (already logged), for callers that count them.
  vornikerrors::Error FeedVideoInitFmp4(std::span<const uint8_t> init, fmp4::CodecPtr codec);
  vornikerrors::Error FeedAudioInitFmp4(std::span<const uint8_t> init, fmp4::CodecPtr codec);
  vornikerrors::Error FeedFragements(const fmp4::PartSample& sample, const base::RtmpMsg& msg);

  const std::string& OutPath() const { return outPath_; }
  const std::string& PlaylistFileName() const { return playlistFileName_; }
  const std::vector<Segment>& VideoSegments() const { return video_.segments; }
  const std::vector<Segment>& AudioSegments() const { return audio_.segments; }
  const std::string& VideoCodecs() const { return vcodecs_; }
  const std::string& AudioCodecs() const { return acodecs_; }

  const std::string UniqueKey;
  const std::string StreamName;

 private:
  struct Track {
    std::optional<fmp4::MuxerPart> part;
    uint64_t seqNumber = 0;
    std::vector<Segment> segments;
  };
  vornikerrors::Error feedVideo(const fmp4::PartSample& sample, bool keyFrame);
  vornikerrors::Error feedAudio(const fmp4::PartSample& sample);
  void openPart(Track& t, uint32_t audioTimeScale);
  bool overBound(const fmp4::MuxerPart& part, const fmp4::PartSample& sample);
  // Encodes the open part up to endDts, writes it, adds it to the window and rewrites the
  // manifest.
  vornikerrors::Error closePart(Track& t, int64_t endDts, bool last, bool video);
  void writeMpd();

  std::chrono::system_clock::time_point startTime_;
  Config config_;
  std::string outPath_;
  std::string playlistFileName_, playlistFileNameBak_;
  std::string videoInitFmp4FileName_, audioInitFmp4FileName_;
  Track video_, audio_;
  bool hasVideo_ = false;
  bool cutAudio_ = false;
  bool disposed_ = false;
  int64_t maxPartBytes_ = fmp4::kDefaultMaxPartBytes;
  bool overWarned_ = false;
  vorniklog::Logger log_;
  fmp4::CodecPtr vcodec_, acodec_;
  Fragment file_;
  int width_ = 0, height_ = 0, fps_ = 0;
  int samplerate_ = 0;
  std::string vcodecs_, acodecs_;
};

// Writes the defaults into the zero fields of config (shared by every muxer), then makes the
// muxer.
std::unique_ptr<Muxer> NewMuxer(std::string streamName, Config& config);

// Codecs strings of the manifest.
std::string AvcCodecsString(uint8_t profile, uint8_t compatibility, uint8_t level);
std::string HevcCodecsString(uint8_t profile, uint8_t level);
std::string AacCodecsString(uint8_t audioObjectType);

}  // namespace dash
