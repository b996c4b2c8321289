// What a publisher's or a pulled transport stream becomes for the stream group.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "vidadedav/pkg/base/av_packet.h"

namespace srt {

// The packets of one demuxed PES (times in 90 kHz): none for a stream type that is not carried,
// one per AAC frame, each with its own time, one for anything else.
void TsFrameToAvPackets(uint8_t streamType, int64_t pts, int64_t dts, std::span<const uint8_t> data,
                        const std::function<void(const base::AvPacket&)>& fn);

}  // namespace srt
