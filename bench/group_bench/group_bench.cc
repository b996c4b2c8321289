// Fan-out cost of one stream group: messages per second delivered to N in-memory players
// (message-fed players, and the per-player queues that socket players use).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/group_bench/msg_player.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/logic/null_group_observer.h"

namespace {

using NullObserver = logic::NullGroupObserver;

base::RtmpMsg Video(bool key, size_t size) {
  std::vector<uint8_t> p(size, 0x55);
  p[0] = key ? 0x17 : 0x27;
  p[1] = 1;
  base::RtmpMsg m;
  m.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  m.Header.MsgLen = static_cast<uint32_t>(size);
  m.Payload = base::SharedBytes::Adopt(std::move(p));
  return m;
}

// One input message fanned out to N message-fed players.
void BM_GroupFanOutMsgPlayers(benchmark::State& state) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  NullObserver obs;
  auto g = logic::NewGroup("live", "bench", conf, {}, &obs);
  auto [pub, err] = g->AddCustomizePubSession("bench");
  std::vector<std::shared_ptr<groupbench::MsgPlayer>> subs;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(std::make_shared<groupbench::MsgPlayer>("SRTSUB" + std::to_string(i)));
    g->AddSrtSubSession(subs.back());
  }
  pub->FeedRtmpMsg(Video(true, 4000));
  auto inter = Video(false, 2500);
  uint32_t ts = 0;
  for (auto _ : state) {
    inter.Header.TimestampAbs = ts += 40;
    pub->FeedRtmpMsg(inter);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  g->Dispose();
}
BENCHMARK(BM_GroupFanOutMsgPlayers)->Arg(1000)->UseRealTime();

// One shared block queued to N players' bounded queues whose loops drain into nothing.
void BM_SubWriterQueues(benchmark::State& state) {
  std::atomic<uint64_t> drained{0};
  std::vector<std::shared_ptr<logic::SubWriter>> ws;
  for (int i = 0; i < state.range(0); ++i) {
    ws.push_back(logic::SubWriter::Start(
        logic::SubWriterPoolExecutor(),
        [&drained](std::vector<logic::SubItem> items) -> boost::asio::awaitable<bool> {
          drained += items.size();
          co_return true;
        },
        {}));
  }
  auto payload = std::make_shared<const std::vector<uint8_t>>(2500, 0x55);
  connection::Block b(payload);
  for (auto _ : state) {
    for (auto& w : ws) w->PushBytes(b);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  for (auto& w : ws) w->Close();
}
BENCHMARK(BM_SubWriterQueues)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
