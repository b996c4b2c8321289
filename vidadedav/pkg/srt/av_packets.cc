#include "vidadedav/pkg/srt/av_packets.h"

#include "vidadedav/pkg/mpegts/ts_demuxer.h"

namespace srt {

void TsFrameToAvPackets(uint8_t streamType, int64_t pts, int64_t dts, std::span<const uint8_t> data,
                        const std::function<void(const base::AvPacket&)>& fn) {
  const base::AvPacketPt pt = base::AvPacketPtOfTsStreamType(streamType);
  if (pt == base::AvPacketPtUnknown) return;
  auto emit = [&](std::span<const uint8_t> payload, int64_t p, int64_t d) {
    base::AvPacket pkt;
    pkt.PayloadType = pt;
    pkt.Timestamp = d / 90;
    pkt.Pts = p / 90;
    pkt.Payload = base::SharedBytes::Copy(payload);
    fn(pkt);
  };
  // Encoders put several AAC frames in one PES; downstream every audio message is one frame.
  if (pt == base::AvPacketPtAac) {
    mpegts::SplitAdtsFrames(data, pts, dts, emit);
    return;
  }
  emit(data, pts, dts);
}

}  // namespace srt
