// Fragmented-MP4 parts of one stream to HLS segments (an initialisation segment, media
// segments, live and record playlists), or, as a record muxer, into the recording layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/hls/segmenter.h"
#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"

namespace hls {

class IFmp4MuxerObserver {
 public:
  virtual ~IFmp4MuxerObserver() = default;
  virtual void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) = 0;
};

class Fmp4Muxer final : public segmenterCore, public remux::IRtmp2Fmp4muxerObserver {
 public:
  Fmp4Muxer(std::string streamName, MuxerConfig config, IFmp4MuxerObserver* observer, std::function<void()> cleanUp);
  Fmp4Muxer(const Fmp4Muxer&) = delete;
  Fmp4Muxer& operator=(const Fmp4Muxer&) = delete;

  Fmp4Muxer& WithLog(vorniklog::Logger log);
  void Start();
  void Dispose();

  void FeedInitFmp4(std::span<const uint8_t> init);
  // duration in nanoseconds; last marks the final part of the stream.
  vornikerrors::Error FeedM4s(std::span<const uint8_t> fragment, int64_t duration, bool last);

  void OnInitFmp4(std::vector<uint8_t> init) override { FeedInitFmp4(init); }
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) override;

  const std::string& LivePlaylistPath() const { return playlistFilename_; }
  const std::string& RecordPlaylistPath() const { return recordPlayListFilename_; }
  const std::string& InitPath() const { return initFmp4Filename_; }

 private:
  vornikerrors::Error openFragment(int64_t backMs = 0);
  vornikerrors::Error closeFragment(bool isLast);
  playlistStyle style() const;
  base::HlsMakeFmp4Info makeInfo(const std::string& event, const fragmentInfo& f) const;

  std::string initFmp4Filename_;
  IFmp4MuxerObserver* observer_;
  std::vector<uint8_t> initFmp4_;
};

std::unique_ptr<Fmp4Muxer> NewFmp4Muxer(std::string streamName, MuxerConfig config, IFmp4MuxerObserver* observer,
                                        std::function<void()> cleanUp);

}  // namespace hls
