// Kernels of the stream server's shared records: the per-message fan-out walk over a player
// set, the per-message classification tests, and the decode-time unwrapper.
#include <benchmark/benchmark.h>

#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/rtmp_msg.h"

namespace {

struct Player {
  uint64_t sent = 0;
};

// One message fanned out to every player of a settled set (no join since the last walk).
void BM_MapRangeFanout(benchmark::State& st) {
  std::vector<Player> players(static_cast<size_t>(st.range(0)));
  base::Map<Player*, base::Empty> set;
  for (auto& p : players) set.Store(&p, {});
  set.Len();  // promote
  for (auto _ : st) {
    set.Range([](Player* p, base::Empty) {
      ++p->sent;
      return true;
    });
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MapRangeFanout)->Arg(10)->Arg(1000);

base::RtmpMsg Video(std::vector<uint8_t> p) {
  base::RtmpMsg m;
  m.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  m.Payload = base::SharedBytes::Adopt(std::move(p));
  return m;
}

// The tests every consumer runs on each message.
void BM_RtmpMsgClassify(benchmark::State& st) {
  std::vector<uint8_t> avc(1400, 0);
  avc[0] = 0x27;
  avc[1] = 0x01;
  base::RtmpMsg m = Video(avc);
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.IsVideoKeySeqHeader());
    benchmark::DoNotOptimize(m.IsVideoKeyNalu());
    benchmark::DoNotOptimize(m.Pts());
  }
}
BENCHMARK(BM_RtmpMsgClassify);

// An enhanced AV1 frame: the key-frame test splits the OBUs.
void BM_RtmpMsgAv1KeyTest(benchmark::State& st) {
  std::vector<uint8_t> p = {0x93, 'a', 'v', '0', '1', 0x12, 0x00, 0x32, 0x7F};  // TD OBU, frame OBU
  p.resize(p.size() + 127, 0x55);
  base::RtmpMsg m = Video(p);
  for (auto _ : st) benchmark::DoNotOptimize(m.IsAV1KeyNalu());
}
BENCHMARK(BM_RtmpMsgAv1KeyTest);

void BM_DtsDecoder(benchmark::State& st) {
  base::DtsDecoder d(44100, 0);
  uint32_t t = 0;
  for (auto _ : st) benchmark::DoNotOptimize(d.Decode(t += 23));
}
BENCHMARK(BM_DtsDecoder);

// A message copy in the fan-out: shares the payload, no byte copy.
void BM_RtmpMsgCopy(benchmark::State& st) {
  base::RtmpMsg m = Video(std::vector<uint8_t>(64 * 1024, 1));
  for (auto _ : st) {
    base::RtmpMsg c = m;
    benchmark::DoNotOptimize(c.Payload.data());
  }
}
BENCHMARK(BM_RtmpMsgCopy);

}  // namespace
BENCHMARK_MAIN();
