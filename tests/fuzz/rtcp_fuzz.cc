// RTCP headers and sender reports parsed; the receiver-report producer fed with the input's
// 16-bit words as sequence numbers, its report packed and read back.
// fuzz-sources: vidadedav/pkg/rtprtcp/rtp_header.cc vidadedav/pkg/rtprtcp/rtp_packet.cc vidadedav/pkg/rtprtcp/rtp_packet_list.cc vidadedav/pkg/rtprtcp/rtp_unpacker.cc vidadedav/pkg/rtprtcp/rtcp.cc vidadedav/pkg/base/hex_dump.cc vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtprtcp
#include <cstdint>
#include <cstdlib>

#include "vidadedav/pkg/rtprtcp/rtcp.h"
#include "vidadedav/utils/bele/bele.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto h = rtprtcp::ParseRtcpHeader(in)) Check(in.size() >= (size_t{h->Length} + 1) * 4);
  uint32_t lsr = 0;
  if (auto sr = rtprtcp::ParseSr(in)) lsr = sr->GetMiddleNtp();
  rtprtcp::RrProducer p(90000);
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    p.FeedRtpPacket(bele::BeUint16(&in[i]));
    if (in[i] == 0xFF) (void)p.Produce(lsr);
  }
  auto rr = p.Produce(lsr);
  Check(in.size() < 2 || (rr && rr->size() == 32));
  if (rr) {
    auto h = rtprtcp::ParseRtcpHeader(*rr);
    Check(h && h->PacketType == rtprtcp::kRtcpPacketTypeRr && h->Length == 7);
    Check(bele::BeUint32(&(*rr)[24]) == lsr);
  }
  return 0;
}
