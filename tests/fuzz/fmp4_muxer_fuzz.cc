// fMP4 muxer over RTMP messages: every message an outside publisher can send goes through
// Pack; accepted samples are written into a fragment, which must encode. Input: records of a
// type byte (even: audio, odd: video), a 16-bit length and that many payload bytes.
// fuzz-sources: vidadedav/pkg/fmp4/buffer.cc vidadedav/pkg/fmp4/init.cc vidadedav/pkg/fmp4/part.cc vidadedav/pkg/fmp4/muxer.cc vidadedav/pkg/pcm/flac.cc vidadedav/utils/crc8/crc8.cc vidadedav/utils/crc16/crc16.cc vidadedav/pkg/base/rtmp_msg.cc vidadedav/pkg/base/av_packet.cc vidadedav/pkg/base/hex_dump.cc vidadedav/pkg/base/log.cc vidadedav/pkg/httpflv/flv.cc vidadedav/pkg/aac/aac.cc vidadedav/pkg/av1/obu_bitstream.cc vidadedav/pkg/av1/sequence_header.cc vidadedav/pkg/hevc/hevc.cc vidadedav/pkg/hevc/sps.cc vidadedav/pkg/hevc/sps_vui.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc vidadedav/pkg/base/whole_file.cc
// fuzz-deps: vid_fmp4
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/fmp4/muxer.h"
#include "vidadedav/pkg/remux/testdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace td = remux::testdata;
  auto h264 = std::make_shared<fmp4::CodecH264>();
  h264->SPS = td::kSps, h264->PPS = td::kPps;
  auto h265 = std::make_shared<fmp4::CodecH265>();
  h265->VPS = td::kVps, h265->SPS = td::kHevcSps, h265->PPS = td::kHevcPps;
  auto flac = std::make_shared<fmp4::CodecFLAC>();
  auto aacc = std::make_shared<fmp4::CodecAAC>();
  aacc->AscData = td::kAsc;
  aac::AscContext ctx;
  if (!ctx.Unpack(td::kAsc)) aacc->Ctx = ctx;
  fmp4::Muxer a, b;
  a.AddVideoTrack(h264);
  a.AddAudioTrack(flac);
  b.AddVideoTrack(h265);
  b.AddAudioTrack(aacc);
  if (a.GetInitMp4().empty() || b.GetInitMp4().empty()) std::abort();
  fmp4::MuxerPart pa(0, a.AudioTimeScale()), pb(0, b.AudioTimeScale());
  uint32_t ts = 0;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t t = data[i];
    size_t n = size_t{data[i + 1]} << 8 | data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    base::RtmpMsg m;
    m.Header.MsgTypeId = (t & 1) ? 9 : 8;
    ts += t >> 1;
    m.Header.TimestampAbs = ts;
    m.Header.MsgLen = static_cast<uint32_t>(n);
    m.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(data + i, n));
    i += n;
    for (auto* p : {&a, &b}) {
      auto s = p->Pack(m);
      if (!s) continue;
      auto& part = p == &a ? pa : pb;
      if (m.IsVideo()) {
        part.WriteVideo(*s);
      } else {
        part.WriteAudio(*s);
      }
    }
  }
  if (pa.Encode(0, true) || pb.Encode(0, false)) std::abort();
  return 0;
}
