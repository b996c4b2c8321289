// Writing the chunk stream: one chunk header against a previous header, and one whole
// message cut into chunks in a block sized in advance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"

namespace rtmp {

inline constexpr size_t kMaxChunkHeaderLen = 18;

// Writes one chunk header into out (room for 18 bytes) and returns its length.
size_t calcHeader(const base::RtmpHeader& header, const base::RtmpHeader* prev, uint8_t* out);

// The whole message as chunks of chunkSize payload bytes; an empty payload gives no bytes.
std::vector<uint8_t> Message2Chunks(std::span<const uint8_t> payload, const base::RtmpHeader& header,
                                    const base::RtmpHeader* prev, uint32_t chunkSize);

// A format 0 header with timestamp 0 into 12 bytes; csid must be at most 63.
void writeSingleChunkHeader(uint8_t* out, int csid, uint32_t msgLen, uint8_t typeId, uint32_t msgStreamId);

}  // namespace rtmp
