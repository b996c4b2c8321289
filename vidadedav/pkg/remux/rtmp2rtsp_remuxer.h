// RTMP messages of one stream to what RTSP subscribers need: one SDP once the codecs are known
// (or 256 messages were held), then RTP packets for audio and video. Every H.264/H.265 key
// frame carries the parameter sets in-band, so that a player may start at any key frame and
// follows a change of them (a new resolution); a change also gives a new SDP for later players.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/rtprtcp/rtp_packer.h"
#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

using OnSdp = std::function<void(sdp::LogicContext ctx)>;
using OnRtpPacket = std::function<void(rtprtcp::RtpPacket pkt)>;

class Rtmp2RtspRemuxer {
 public:
  Rtmp2RtspRemuxer(OnSdp onSdp, OnRtpPacket onRtpPacket);

  static constexpr size_t kMaxAnalyzeMsgSize = 256;

  Rtmp2RtspRemuxer& WithLog(vorniklog::Logger log) {
    log_ = std::move(log);
    return *this;
  }
  void FeedRtmpMsg(const base::RtmpMsg& msg);

 private:
  void doAnalyze();
  // Takes the parameter sets of a video sequence header; true when they differ from the ones
  // held before.
  bool takeVideoSeqHeader(const base::RtmpMsg& msg);
  sdp::LogicContext packSdp();
  // A key frame's length-prefixed NAL units with the parameter sets in front, unless it
  // carries an SPS already.
  base::SharedBytes withParamSets(const base::SharedBytes& nalus) const;
  void remux(const base::RtmpMsg& msg);
  rtprtcp::RtpPacker* getAudioPacker();
  rtprtcp::RtpPacker* getVideoPacker();

  OnSdp onSdp_;
  OnRtpPacket onRtpPacket_;
  bool analyzeDone_ = false;
  std::vector<base::RtmpMsg> msgCache_;
  std::vector<uint8_t> vps_, sps_, pps_, asc_;
  base::SharedBytes av1header_;
  base::AvPacketPt audioPt_ = base::AvPacketPtUnknown;
  base::AvPacketPt videoPt_ = base::AvPacketPtUnknown;
  int audioSampleRate_ = -1;
  uint32_t audioSsrc_ = 0, videoSsrc_ = 0;
  std::unique_ptr<rtprtcp::RtpPacker> audioPacker_, videoPacker_;
  vorniklog::Logger log_;
};

}  // namespace remux
