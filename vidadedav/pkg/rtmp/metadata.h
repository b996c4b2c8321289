// Stream metadata ("onMetaData" data messages, with or without the "@setDataFrame" prefix).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vidadedav/pkg/rtmp/amf0.h"

namespace rtmp {

std::pair<ObjectPairArray, Error> ParseMetadata(std::span<const uint8_t> payload);
// Both always return a new payload; on failure a copy of the input with the error.
std::pair<std::vector<uint8_t>, Error> MetadataEnsureWithSdf(std::span<const uint8_t> payload);
std::pair<std::vector<uint8_t>, Error> MetadataEnsureWithoutSdf(std::span<const uint8_t> payload);
// -1 leaves a key out.
std::pair<std::vector<uint8_t>, Error> BuildMetadata(int width, int height, int audiocodecid, int videocodecid);

}  // namespace rtmp
