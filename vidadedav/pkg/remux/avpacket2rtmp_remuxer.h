// Elementary-stream packets (AvPacket) to RTMP messages, so that every non-RTMP input is
// handled by the stream group like an RTMP publisher.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer_timing.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

// Builds the "onMetaData" payload (width, height, audio and video FLV codec ids; -1 absent).
// The RTMP package registers its builder at start; without one no metadata message is sent.
using MetadataBuilder = std::function<std::expected<std::vector<uint8_t>, vornikerrors::Error>(int width, int height,
                                                                                                int audioCodecId,
                                                                                                int videoCodecId)>;
void SetMetadataBuilder(MetadataBuilder b);

// What an RTSP input's description carries (each absent when the description lacks it).
struct AvConfig {
  std::optional<std::vector<uint8_t>> Asc, Vps, Sps, Pps;
};

class AvPacket2RtmpRemuxer {
 public:
  using OnRtmpMsg = std::function<void(base::RtmpMsg msg)>;

  AvPacket2RtmpRemuxer();

  AvPacket2RtmpRemuxer& WithOption(const std::function<void(base::AvPacketStreamOption*)>& modOption) {
    modOption(&option_);
    return *this;
  }
  AvPacket2RtmpRemuxer& WithOnRtmpMsg(OnRtmpMsg sink) {
    onRtmpMsg_ = std::move(sink);
    return *this;
  }
  AvPacket2RtmpRemuxer& WithLog(vorniklog::Logger log) {
    log_ = std::move(log);
    return *this;
  }
  // Other than kAsIs (camera-style inputs): the tracks are put on one time base near 0 and the
  // decode times of video are derived from the packets' Pts. Set before the first packet.
  AvPacket2RtmpRemuxer& WithTimes(AvPacketTimes times) {
    times_ = times;
    return *this;
  }

  // Codec configuration known out of band; absent arguments leave things as they are.
  void InitWithAvConfig(std::optional<std::span<const uint8_t>> asc, std::optional<std::span<const uint8_t>> vps,
                        std::optional<std::span<const uint8_t>> sps, std::optional<std::span<const uint8_t>> pps);
  void FeedAvPacket(const base::AvPacket& pkt);

  // The shape of an RTSP input's observer.
  void OnSdp(const AvConfig& ctx);
  void OnAvPacket(const base::AvPacket& pkt) { FeedAvPacket(pkt); }
  template <class RtpPacket>
  void OnRtpPacket(const RtpPacket&) {}

  const base::AvPacketStreamOption& Option() const { return option_; }

 private:
  void feedVideo(const base::AvPacket& pkt);
  void feedAudio(const base::AvPacket& pkt);
  void emitRtmpAvMsg(bool isAudio, std::vector<uint8_t> payload, int64_t timestamp);
  void emitSeqHeader(bool hevc, int64_t timestamp);
  // Times of packets that are not kAsIs: (decode, presentation) on the input's time base.
  std::pair<int64_t, int64_t> videoTimes(const base::AvPacket& pkt, bool picture);
  int64_t audioTime(const base::AvPacket& pkt);

  base::AvPacketStreamOption option_;
  OnRtmpMsg onRtmpMsg_;
  bool hasEmittedMetadata_ = false;
  base::AvPacketPt audioType_ = base::AvPacketPtUnknown;
  base::AvPacketPt videoType_ = base::AvPacketPtUnknown;
  std::vector<uint8_t> vps_, sps_, pps_;
  bool hasAdts2Asc_ = false;
  AvPacketTimes times_ = AvPacketTimes::kAsIs;
  AvPacketTimeBase timeBase_;
  VideoDtsDeriver dtsDeriver_;
  // NAL units (length-prefixed) of a camera-style input that came without a picture (SEI):
  // they go out with the next picture rather than as a frame of their own.
  std::vector<uint8_t> heldUnits_;
  vorniklog::Logger log_;
};

}  // namespace remux
