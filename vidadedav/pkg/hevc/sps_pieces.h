// The pieces of the SPS parser; each reads from the same reader and reports through its
// sticky error.
#pragma once

#include "vidadedav/pkg/hevc/sps.h"
#include "vidadedav/utils/bits/ebsp_reader.h"

namespace hevc::detail {

using bits::EBSPReader;

VUIParameters parseVUI(EBSPReader& r, uint8_t maxSubLayersMinus1);
HrdParameters parseHrdParameters(EBSPReader& r, bool commonInfPresent, uint8_t maxSubLayersMinus1);
SPS3dExtension parseSPS3dExtension(EBSPReader& r);
SPSSccExtension parseSPSSccExtension(EBSPReader& r, uint8_t chromaFormatIdc, uint8_t bitDepthLumaMinus8,
                                     uint8_t bitDepthChromaMinus8);

}  // namespace hevc::detail
