// The RTP packets of a stream's latest GOP, from the first packet of its key frame on, so that
// a new RTSP player starts at a key frame at once instead of mid-picture. Packets are held by
// reference: they are the very bytes every player is sent. The owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace remux {

class RtpGopCache {
 public:
  // Replaying a GOP must fit a player's queue (4,096 packets for RTSP over TCP) with room for
  // the live packets behind it; a longer GOP is not kept.
  static constexpr size_t kDefaultMaxPackets = 2048;

  explicit RtpGopCache(size_t maxPackets = kDefaultMaxPackets);

  // A new stream description: the video payload type as its SDP numbers it (-1: no video) and
  // the codec that type names. Forgets what was cached. keep false: nothing is cached (players
  // wait for, or start before, the next key frame).
  void Reset(int videoPt, base::AvPacketPt codec, bool keep = true);
  bool HasVideo() const { return videoPt_ >= 0; }

  // Whether pkt is where a key frame begins: the first packet of an access unit that carries a
  // key unit (parameter set or IDR/IRAP picture), so that what a decoder needs before the
  // picture comes first. For video of other codecs every access unit's first packet counts.
  bool StartsKeyFrame(const rtprtcp::RtpPacket& pkt) const;

  // keyStart is what StartsKeyFrame answered for pkt.
  void Feed(const rtprtcp::RtpPacket& pkt, bool keyStart);

  bool Empty() const { return packets_.empty(); }
  size_t Size() const { return packets_.size(); }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& p : packets_) f(p);
  }

 private:
  bool isVideo(const rtprtcp::RtpPacket& pkt) const { return videoPt_ >= 0 && pkt.Header.PacketType == videoPt_; }
  bool keyUnit(const rtprtcp::RtpPacket& pkt) const;

  bool enabled_ = false;
  size_t maxPackets_;
  int videoPt_ = -1;
  base::AvPacketPt codec_ = base::AvPacketPtUnknown;
  // The access unit under way: whether a video packet was seen, its timestamp, whether it
  // ended (marker), and whether a key unit was met in it already.
  bool seenVideo_ = false;
  uint32_t auTimestamp_ = 0;
  bool auEnded_ = false;
  bool auHadKey_ = false;
  bool dropping_ = false;  // the GOP under way grew past the bound
  std::vector<rtprtcp::RtpPacket> packets_;
};

}  // namespace remux
