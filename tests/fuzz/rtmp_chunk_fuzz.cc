// RTMP chunk stream reader fed in pieces whose size the first byte picks must give what the
// whole input gives; every message, chunked again, reads back to the same header and payload.
// fuzz-sources: vidadedav/pkg/rtmp/chunk_composer.cc vidadedav/pkg/rtmp/chunk_divider.cc vidadedav/pkg/base/rtmp_msg.cc vidadedav/pkg/base/log.cc vidadedav/pkg/av1/obu_bitstream.cc vidadedav/utils/bits/read_bits.cc vidadedav/pkg/rtmp/errors.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc
// fuzz-deps: vid_rtmp
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/chunk_divider.h"

namespace {

struct Got {
  base::RtmpHeader h;
  std::vector<uint8_t> p;
};

std::vector<Got> Run(std::span<const uint8_t> in, size_t piece, rtmp::Error* err) {
  std::vector<Got> out;
  rtmp::ChunkComposer c(rtmp::ChunkLimits{.MaxMsgLen = 1 << 20, .MaxConnBytes = 4u << 20, .MaxChunkStreams = 16});
  auto cb = [&](rtmp::Stream& s) -> rtmp::Error {
    auto m = s.toAvMsg();
    out.push_back({m.Header, m.Payload.ToVector()});
    return {};
  };
  for (size_t i = 0; i < in.size(); i += piece) {
    *err = c.Feed(in.subspan(i, std::min(piece, in.size() - i)), cb);
    if (*err) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtmp::Log().SetLevel(vorniklog::LevelLogNothing);
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  rtmp::Error e1, e2;
  auto a = Run(in, 1 + size_t{data[0]} % 64, &e1);
  auto b = Run(in, in.size() + 1, &e2);
  if (a.size() != b.size() || bool(e1) != bool(e2)) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].p != b[i].p || a[i].h.TimestampAbs != b[i].h.TimestampAbs) std::abort();
    if (a[i].h.MsgTypeId == 1 || a[i].h.MsgTypeId == 22 || a[i].p.empty() || a[i].h.Csid < 2) continue;
    base::RtmpHeader h = a[i].h;
    h.MsgLen = static_cast<uint32_t>(a[i].p.size());
    auto chunks = rtmp::Message2Chunks(a[i].p, h, nullptr, 4096);
    rtmp::ChunkComposer c;
    c.SetPeerChunkSize(4096);
    size_t n = 0;
    auto err = c.Feed(chunks, [&](rtmp::Stream& s) -> rtmp::Error {
      ++n;
      auto bytes = s.msg.Bytes();
      if (std::vector<uint8_t>(bytes.begin(), bytes.end()) != a[i].p || s.header.TimestampAbs != h.TimestampAbs ||
          s.header.Csid != h.Csid)
        std::abort();
      return {};
    });
    if (err || n != 1) std::abort();
  }
  return 0;
}
