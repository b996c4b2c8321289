#include "vidadedav/pkg/remux/rtp_gop_cache.h"

namespace remux {

namespace {

bool HevcKeyType(uint8_t t) { return (t >= 16 && t <= 23) || t == 32 || t == 33 || t == 34; }

// An H.265 aggregation packet whose first unit is a key unit (parameter sets travel so).
bool HevcApKey(std::span<const uint8_t> b) {
  if (b.size() < 5 || ((b[0] >> 1) & 0x3F) != 48) return false;
  return HevcKeyType((b[4] >> 1) & 0x3F);
}

}  // namespace

RtpGopCache::RtpGopCache(size_t maxPackets) : maxPackets_(maxPackets) {}

void RtpGopCache::Reset(int videoPt, base::AvPacketPt codec, bool keep) {
  enabled_ = keep;
  videoPt_ = videoPt;
  codec_ = codec;
  seenVideo_ = auEnded_ = auHadKey_ = dropping_ = false;
  std::vector<rtprtcp::RtpPacket>().swap(packets_);
}

bool RtpGopCache::keyUnit(const rtprtcp::RtpPacket& pkt) const {
  if (codec_ == base::AvPacketPtAvc) return rtprtcp::IsAvcBoundary(pkt);
  if (codec_ == base::AvPacketPtHevc) return rtprtcp::IsHevcBoundary(pkt) || HevcApKey(pkt.BodySpan());
  return true;
}

bool RtpGopCache::StartsKeyFrame(const rtprtcp::RtpPacket& pkt) const {
  if (!isVideo(pkt)) return false;
  const bool newAu = !seenVideo_ || auEnded_ || pkt.Header.Timestamp != auTimestamp_;
  if (!newAu && auHadKey_) return false;
  return keyUnit(pkt);
}

void RtpGopCache::Feed(const rtprtcp::RtpPacket& pkt, bool keyStart) {
  if (isVideo(pkt)) {
    const bool newAu = !seenVideo_ || auEnded_ || pkt.Header.Timestamp != auTimestamp_;
    if (newAu) auHadKey_ = false;
    if (keyStart) auHadKey_ = true;
    seenVideo_ = true;
    auTimestamp_ = pkt.Header.Timestamp;
    auEnded_ = pkt.Header.Mark != 0;
  }
  if (!enabled_ || !HasVideo()) return;
  if (keyStart) {
    packets_.clear();
    dropping_ = false;
  }
  if (dropping_ || (packets_.empty() && !keyStart)) return;
  if (packets_.size() >= maxPackets_) {
    // A GOP that does not fit is not replayed at all: a player must not start inside one.
    std::vector<rtprtcp::RtpPacket>().swap(packets_);
    dropping_ = true;
    return;
  }
  packets_.push_back(pkt);
}

}  // namespace remux
