// RTP packets parsed, re-encoded and parsed again, then fed through the reorder list and the
// H.264, H.265, AAC and raw unpackers. Input: records of one length byte and that many bytes.
// fuzz-sources: vidadedav/pkg/rtprtcp/rtp_header.cc vidadedav/pkg/rtprtcp/rtp_packet.cc vidadedav/pkg/rtprtcp/rtp_packet_list.cc vidadedav/pkg/rtprtcp/rtp_unpacker.cc vidadedav/pkg/rtprtcp/rtcp.cc vidadedav/pkg/base/hex_dump.cc vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtprtcp
#include <cstdint>
#include <cstdlib>

#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtprtcp::Log().SetLevel(vorniklog::LevelFatal);
    return true;
  }();
  (void)quiet;
  size_t units = 0;
  auto sink = [&](base::AvPacket p) { units += p.Payload.size(); };
  std::unique_ptr<rtprtcp::IRtpUnpacker> unpackers[4];
  const base::AvPacketPt pts[4] = {96, 98, 97, 8};
  for (int i = 0; i < 4; ++i) unpackers[i] = std::move(*rtprtcp::DefaultRtpUnpackerFactory(pts[i], 90000, 8, sink));
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto rec = in.subspan(1, n);
    in = in.subspan(1 + n);
    auto p = rtprtcp::ParseRtpPacket(rec);
    if (!p) continue;
    auto body = p->BodySpan();
    (void)p->DebugString();
    (void)rtprtcp::IsAvcBoundary(*p);
    (void)rtprtcp::IsHevcBoundary(*p);
    Check(p->Header.payloadOffset >= 12 && p->Header.payloadOffset < rec.size());
    Check(p->Header.MarshalSize() >= 12);
    if (p->Header.CsrcCount == 0 && p->Header.ExtensionFlag == 0 && p->Header.Padding == 0) {
      auto again = rtprtcp::MakeRtpPacket(body, p->Header);
      Check(again.Raw.ToVector() == std::vector<uint8_t>(rec.begin(), rec.end()));
      auto h2 = rtprtcp::ParseRtpHeader(again.Raw.span());
      Check(h2 && h2->Seq == p->Header.Seq && h2->Timestamp == p->Header.Timestamp && h2->Ssrc == p->Header.Ssrc);
    }
    for (auto& u : unpackers) u->Feed(*p);
  }
  return 0;
}
