// Joins the slices of one picture, delivered one NAL unit per packet behind a 4-byte prefix
// (a length or a start code), into one access unit, so that the next stage makes one RTMP
// message per picture. Parameter sets and SEI pass on their own; other codecs pass unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"

namespace logic {

class AccessUnitJoiner {
 public:
  using Sink = std::function<void(const base::AvPacket&)>;

  // annexb: the next stage reads start codes (else 4-byte lengths); every NAL unit of a joined
  // picture is framed that way.
  void Feed(const base::AvPacket& pkt, bool annexb, const Sink& sink);
  // Forgets an unfinished picture (the input left).
  void Reset() { buf_.clear(); }

 private:
  void flush(base::AvPacketPt pt, const Sink& sink);
  void append(const uint8_t* nal, size_t n, bool annexb);

  std::vector<uint8_t> buf_;
  int64_t ts_ = 0, pts_ = 0;  // times of the packet that opened the picture
};

}  // namespace logic
