#include "vidadedav/pkg/logic/group_au_joiner.h"

namespace logic {

namespace {
// One NAL unit behind its 4-byte length, or behind a start code with no other start code after.
bool singleNal(std::span<const uint8_t> p) {
  uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  if (len == p.size() - 4) return true;
  bool startCode = p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
  if (!startCode) return false;
  for (size_t i = 4; i + 2 < p.size(); ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return false;
  }
  return true;
}
}  // namespace

void AccessUnitJoiner::append(const uint8_t* nal, size_t n, bool annexb) {
  if (annexb) {
    const uint8_t sc[4] = {0, 0, 0, 1};
    buf_.insert(buf_.end(), sc, sc + 4);
  } else {
    uint32_t len = static_cast<uint32_t>(n);
    const uint8_t b[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    buf_.insert(buf_.end(), b, b + 4);
  }
  buf_.insert(buf_.end(), nal, nal + n);
}

void AccessUnitJoiner::flush(base::AvPacketPt pt, const Sink& sink) {
  if (buf_.empty()) return;
  base::AvPacket au;
  au.PayloadType = pt;
  au.Timestamp = ts_;
  au.Pts = pts_;  // its own, not the next picture's: B-frames keep their order
  au.OnePacket = false;  // it may hold several NAL units
  au.Payload = base::SharedBytes::Adopt(std::move(buf_));
  buf_ = {};
  sink(au);
}

void AccessUnitJoiner::Feed(const base::AvPacket& pkt, bool annexb, const Sink& sink) {
  const auto& p = pkt.Payload;
  const bool avc = pkt.PayloadType == base::AvPacketPtAvc;
  const bool hevc = pkt.PayloadType == base::AvPacketPtHevc;
  if (!avc && !hevc) {
    sink(pkt);
    return;
  }
  if (p.size() < (avc ? 7u : 8u)) return;
  if (!singleNal(p.span())) {
    // Already a whole picture (several NAL units): it goes on as it is.
    flush(pkt.PayloadType, sink);
    sink(pkt);
    return;
  }
  bool passAlone;
  bool newPicture;
  if (avc) {
    uint8_t t = p[4] & 0x1F;
    passAlone = t == 6 || t == 7 || t == 8 || (t >= 14 && t <= 18);
    newPicture = (p[5] & 0x80) != 0;  // first_mb_in_slice is 0
  } else {
    uint8_t t = (p[4] >> 1) & 0x3F;
    uint8_t layer = static_cast<uint8_t>(((p[4] & 0x01) << 5) | (p[5] >> 3));
    passAlone = t == 32 || t == 33 || t == 34 ||
                (layer == 0 && (t == 39 || (t >= 41 && t <= 45) || (t >= 48 && t <= 55)));
    newPicture = (p[6] & 0x80) != 0;  // first_slice_segment_in_pic_flag
  }
  if (passAlone) {
    flush(pkt.PayloadType, sink);
    ts_ = pkt.Timestamp;
    pts_ = pkt.Pts;
    sink(pkt);
    return;
  }
  if (newPicture) {
    flush(pkt.PayloadType, sink);
    ts_ = pkt.Timestamp;
    pts_ = pkt.Pts;
  }
  append(p.data() + 4, p.size() - 4, annexb);
}

}  // namespace logic
