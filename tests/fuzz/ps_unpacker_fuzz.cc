// The PS unpacker fed over UDP and over TCP with records of one length byte and that many
// bytes (each an RTP packet carrying program stream).
// fuzz-sources: lib/pkg/conc/ebr.cc vidadedav/pkg/gb28181/mediaserver/ps_unpacker.cc vidadedav/pkg/base/snap_cache.cc vidadedav/pkg/mpegps/bit_stream.cc vidadedav/pkg/mpegps/bit_stream_writer.cc vidadedav/pkg/mpegps/ps_decode.cc vidadedav/pkg/mpegps/ps_encode.cc vidadedav/pkg/mpegps/ps_demuxer.cc vidadedav/pkg/mpegps/ps_demuxer_log.cc vidadedav/pkg/mpegts/crc32.cc vidadedav/pkg/rtprtcp/rtp_header.cc vidadedav/pkg/rtprtcp/rtp_packet.cc vidadedav/pkg/rtprtcp/rtp_packet_list.cc vidadedav/pkg/rtprtcp/rtp_unpacker.cc vidadedav/pkg/rtprtcp/rtcp.cc vidadedav/pkg/base/hex_dump.cc vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_gb28181_mediaserver
#include <cstdint>
#include <cstdlib>

#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    vorniklog::DefaultLogger().SetLevel(vorniklog::LevelFatal);
    return true;
  }();
  (void)quiet;
  for (const char* net : {"udp", "tcp"}) {
    mediaserver::PsUnpacker u("fuzz");
    u.SetNetwork(net);
    u.WithSnapshotSink([](const std::string&, base::SharedBytes) {}).WithWaitKeyFrame(size % 2 == 0).WithOnAvPacket([](base::AvPacket p) {
      if (p.Payload.size() > (64u << 20)) std::abort();
    });
    std::span<const uint8_t> in(data, size);
    while (!in.empty()) {
      const size_t n = std::min<size_t>(in[0], in.size() - 1);
      (void)u.FeedRtpPacket(in.subspan(1, n), nullptr);
      in = in.subspan(1 + n);
    }
    u.Dispose();
  }
  return 0;
}
