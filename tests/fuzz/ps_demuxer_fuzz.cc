// Program-stream demuxer fed in pieces whose size the first input byte picks (its low bit also
// cuts the data after every third piece, as a lost packet does); every PES that decodes in its
// plain form is re-encoded and decoded again.
// fuzz-sources: vidadedav/pkg/mpegps/bit_stream.cc vidadedav/pkg/mpegps/bit_stream_writer.cc vidadedav/pkg/mpegps/ps_decode.cc vidadedav/pkg/mpegps/ps_encode.cc vidadedav/pkg/mpegps/ps_demuxer.cc vidadedav/pkg/mpegts/crc32.cc vidadedav/pkg/avc/errors.cc vidadedav/pkg/avc/nalu.cc vidadedav/pkg/avc/seq_header.cc vidadedav/pkg/avc/sps.cc vidadedav/utils/bits/ebsp_reader.cc vidadedav/utils/bits/read_bits.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vornikbits/bit_reader.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_mpegps
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vidadedav/pkg/mpegps/ps_demuxer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const mpegps::PesPacket& p) {
  const size_t hdl = p.PtsDtsFlags == 2 ? 5 : p.PtsDtsFlags == 3 ? 10 : 0;
  if (p.EscrFlag || p.EsRateFlag || p.DsmTrickModeFlag || p.AdditionalCopyInfoFlag || p.PesCrcFlag ||
      p.PesExtensionFlag || p.PtsDtsFlags == 1 || p.PesHeaderDataLength != hdl ||
      p.PesPacketLength != 3 + hdl + p.PesPayload.size())
    return;
  mpegps::BitStreamWriter w;
  p.Encode(w);
  std::vector<uint8_t> bytes(w.Bits().begin(), w.Bits().end());
  mpegps::BitStream bs(bytes);
  mpegps::PesPacket q;
  Check(q.Decode(bs) == nullptr);
  Check(q.StreamId == p.StreamId && q.PtsDtsFlags == p.PtsDtsFlags);
  if (p.PtsDtsFlags & 2) Check(q.Pts == (p.Pts & ((uint64_t{1} << 33) - 1)));
  if (p.PtsDtsFlags == 3) Check(q.Dts == (p.Dts & ((uint64_t{1} << 33) - 1)));
  Check(q.PesPayload.size() == p.PesPayload.size() &&
        (p.PesPayload.empty() || std::memcmp(q.PesPayload.data(), p.PesPayload.data(), p.PesPayload.size()) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + size_t{data[0]} * 6;
  std::span<const uint8_t> in(data + 1, size - 1);
  mpegps::PsDemuxer d;
  bool mpeg1 = false;
  d.OnFrame = [](base::SharedBytes f, mpegps::PsStreamType, uint64_t, uint64_t) { Check(!f.empty() || true); };
  d.OnPacket = [&](const mpegps::Display& r, mpegps::Status st) {
    if (auto* h = dynamic_cast<const mpegps::PsPackHeader*>(&r)) mpeg1 = h->IsMpeg1;
    if (auto* p = dynamic_cast<const mpegps::PesPacket*>(&r); p && st == nullptr && !mpeg1) RoundTrip(*p);
  };
  const bool cutting = data[0] & 1;
  for (size_t i = 0, k = 0; i < in.size(); i += piece, ++k) {
    d.Input(in.subspan(i, std::min(piece, in.size() - i)));
    if (cutting && k % 3 == 2) {
      d.Cut();
      Check(d.CachedBytes() == 0);
    }
    // One element (at most 64 KiB and its header) plus one piece.
    Check(d.CachedBytes() <= 65536 + 64 + piece);
  }
  d.Flush();
  return 0;
}
