// RTMP audio and video messages to fMP4 samples on per-track timelines, and the matching
// init segment. Where fragments are cut is the caller's choice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/whole_file.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/fmp4/codec.h"
#include "vidadedav/pkg/fmp4/init.h"
#include "vidadedav/pkg/fmp4/part.h"
#include "vidadedav/pkg/pcm/flac.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace fmp4 {

struct Track {
  CodecPtr Codec;
  uint32_t TrackId = 0;
  uint32_t timeScale = 0;
  int64_t firstDTS = -1;
  bool IsVideo() const { return Codec && Codec->IsVideo(); }
};

// Ticks per second of an audio codec record: the AAC sampling rate, 48000 for Opus, 8000 for
// FLAC, otherwise 0.
uint32_t AudioTimeScale(const CodecPtr& codec);

class Muxer {
 public:
  Muxer();

  Muxer& WithLog(vorniklog::Logger log) {
    log_ = std::move(log);
    return *this;
  }
  void AddVideoTrack(CodecPtr codec);
  void AddAudioTrack(CodecPtr codec);
  uint32_t AudioTimeScale() const { return auidoTimeScale_; }

  // The init segment, built once and cached; empty when it cannot be built (logged).
  std::vector<uint8_t> GetInitMp4();

  std::expected<PartSample, Error> Pack(const base::RtmpMsg& msg);
  std::expected<PartSample, Error> FeedVideo(const base::RtmpMsg& msg);
  std::expected<PartSample, Error> FeedAudio(const base::RtmpMsg& msg);

  std::optional<Track> VideoTrack;
  std::optional<Track> AudioTrack;

 private:
  const base::SharedBytes& paramSets(bool hevc);

  uint32_t nextTrackId_ = 1;
  std::vector<uint8_t> initFmp4_;
  bool hasinitVideo_ = false, hasinitAudio_ = false;
  std::vector<uint8_t> vps_, sps_, pps_;
  // The parameter sets behind 4-byte lengths, made at the first key frame.
  base::SharedBytes paramSets_;
  uint32_t auidoTimeScale_ = 0;
  int64_t lastVideoDts_ = 0, lastAudioDts_ = 0;
  std::optional<pcm::Flac> flacEncoder_;
  vorniklog::Logger log_;
  std::optional<base::DtsDecoder> VideoDtsDecoder_, AudioDtsDecoder_;
};

// A one-file sink for fMP4 recording.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter() { Dispose(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Error Create(const std::string& path);
  Error Write(std::span<const uint8_t> b);
  Error Dispose();
  std::string Name() const { return file_.IsOpen() ? file_.Name() : std::string(); }

 private:
  // A fragment refused part way is cut off again: the file keeps whole boxes only.
  base::WholeUnitFile file_;
};

}  // namespace fmp4
