#include "vidadedav/pkg/logic/group_au_joiner.h"

namespace logic {

namespace {
// Where the NAL unit starts when the packet holds just one, in the stage's own framing (else 0):
// behind a 4-byte length that covers the rest, or behind a start code with no other after it.
// The framing is known, never guessed from the bytes: a length of 256 to 511 reads as 00 00 01.
size_t singleNalAt(std::span<const uint8_t> p, bool annexb) {
  if (!annexb) {
    uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return len == p.size() - 4 ? 4 : 0;
  }
  size_t at = p[0] == 0 && p[1] == 0 && p[2] == 1 ? 3 : p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 ? 4 : 0;
  if (at == 0) return 0;
  for (size_t i = at; i + 2 < p.size(); ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 0;
  }
  return at;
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
  if (p.size() < 4) return;
  const size_t at = singleNalAt(p.span(), annexb);
  if (p.size() < (at != 0 ? at : 4) + (avc ? 2u : 3u)) return;  // no NAL header and first slice byte
  if (at == 0) {
    // Already a whole picture (several NAL units): it goes on as it is.
    flush(pkt.PayloadType, sink);
    sink(pkt);
    return;
  }
  bool passAlone;
  bool newPicture;
  if (avc) {
    uint8_t t = p[at] & 0x1F;
    passAlone = t == 6 || t == 7 || t == 8 || (t >= 14 && t <= 18);
    newPicture = (p[at + 1] & 0x80) != 0;  // first_mb_in_slice is 0
  } else {
    uint8_t t = (p[at] >> 1) & 0x3F;
    uint8_t layer = static_cast<uint8_t>(((p[at] & 0x01) << 5) | (p[at + 1] >> 3));
    passAlone = t == 32 || t == 33 || t == 34 ||
                (layer == 0 && (t == 39 || (t >= 41 && t <= 45) || (t >= 48 && t <= 55)));
    newPicture = (p[at + 2] & 0x80) != 0;  // first_slice_segment_in_pic_flag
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
  append(p.data() + at, p.size() - at, annexb);
}

}  // namespace logic
