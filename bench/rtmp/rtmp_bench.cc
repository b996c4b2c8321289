// RTMP chunk reading throughput, and the fan-out of one message to many players: each wire
// form is made once, whatever the number of players.
#include <benchmark/benchmark.h>

#include <vector>

#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/pkg/rtmp/errors.h"

namespace {

// count video messages of 60 KB each, chunked at 4096 bytes as a publisher sends them.
std::vector<uint8_t> Stream(size_t msgLen, uint32_t count) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> p(msgLen, 0x27);
  for (uint32_t i = 0; i < count; ++i) {
    base::RtmpHeader h;
    h.Csid = 7;
    h.MsgLen = static_cast<uint32_t>(msgLen);
    h.MsgTypeId = 9;
    h.MsgStreamId = 1;
    h.TimestampAbs = i * 40;
    auto c = rtmp::Message2Chunks(p, h, nullptr, 4096);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

void BM_ChunkRead(benchmark::State& st) {
  const bool reuse = st.range(0) != 0;
  auto in = Stream(60000, static_cast<uint32_t>(st.range(1)));
  rtmp::ChunkComposer c;
  c.SetPeerChunkSize(4096);
  c.SetReuseBufferFlag(reuse);
  size_t msgs = 0;
  rtmp::OnCompleteMessage cb = [&](rtmp::Stream& s) -> rtmp::Error {
    if (!reuse) benchmark::DoNotOptimize(s.toAvMsg());
    ++msgs;
    return {};
  };
  // Socket-sized reads of 64 KB.
  for (auto _ : st) {
    for (size_t i = 0; i < in.size(); i += 65536) {
      auto err = c.Feed(std::span<const uint8_t>(in).subspan(i, std::min<size_t>(65536, in.size() - i)), cb);
      if (err) st.SkipWithError(err.Text().c_str());
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.counters["msgs"] = static_cast<double>(msgs);
}
// 64 messages (3.9 MB) stay in cache; 1024 messages (61 MB) do not.
BENCHMARK(BM_ChunkRead)->ArgsProduct({{1, 0}, {64, 1024}})->ArgNames({"reuse", "msgs"});

void BM_FanOut(benchmark::State& st) {
  const int players = static_cast<int>(st.range(0));
  base::RtmpMsg m;
  m.Header.MsgTypeId = 9;
  m.Header.MsgLen = 60000;
  m.Header.TimestampAbs = 40;
  m.Payload = base::SharedBytes::Adopt(std::vector<uint8_t>(60000, 0x27));
  uint64_t before = remux::LazyEncodeCount();
  uint64_t msgs = 0;
  for (auto _ : st) {
    remux::LazyRtmpChunkDivider chunks(m);
    remux::LazyRtmpMsg2FlvTag tag(m);
    for (int p = 0; p < players; ++p) {
      // Half the players are RTMP, half HTTP-FLV; each takes a shared reference to the bytes.
      base::SharedBytes b = (p & 1) ? tag.GetEnsureWithoutSdf() : chunks.GetEnsureWithoutSdf();
      benchmark::DoNotOptimize(b.data());
    }
    ++msgs;
  }
  st.counters["encodings_per_msg"] = static_cast<double>(remux::LazyEncodeCount() - before) / static_cast<double>(msgs);
  st.counters["players"] = players;
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
