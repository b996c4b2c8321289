// CPU of one live stream's segmented outputs at 4 Mbit/s: RTMP messages through the TS, fMP4
// and DASH remuxers into the TS and fMP4 segmenters (2 s segments, playlists rewritten at every
// cut) and the DASH muxer (2 s segments, manifest rewritten at every cut), on the memory and the
// disk layer. One second of media per iteration, so streams per core = 1 s / CPU per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/hls/live_stream.h"
#include "vidadedav/pkg/dash/muxer.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/ts_muxer.h"
#include "vidadedav/pkg/remux/rtmp2dash_remuxer.h"

namespace {

struct Count : hls::ITsMuxerObserver, hls::IFmp4MuxerObserver {
  int64_t closed = 0;
  void OnFragmentOpen() override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo i) override { closed += i.Event == "close"; }
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info i) override { closed += i.Event == "close"; }
};

// The DASH remuxer's output into the DASH muxer, as the stream group wires them.
struct DashSink : remux::IRtmp2DashMuxerObserver {
  dash::Muxer* m = nullptr;
  void OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override {
    m->FeedVideoInitFmp4(init, std::move(codec));
  }
  void OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override {
    m->FeedAudioInitFmp4(init, std::move(codec));
  }
  void OnDashSample(const fmp4::PartSample& s, const base::RtmpMsg& msg) override { m->FeedFragements(s, msg); }
};

// The outputs one stream has; each takes every message.
struct Outputs {
  explicit Outputs(bool memory, bool withDash) : root((std::filesystem::temp_directory_path() / "hls_bench").string()) {
    hls::ResetFileLayersForTesting();
    hls::SetUseMemoryAsDiskFlag(memory, memory, false);
    dash::ResetFileLayersForTesting();
    dash::SetUseMemoryAsDiskFlag(memory, memory, false);
    hls::MuxerConfig c;
    c.OutPath = root + "/hls";
    c.FragmentDurationMs = 2000;
    c.FragmentNum = 6;
    c.DeleteThreshold = 2;
    c.CleanupMode = hls::CleanupModeAsap;  // bounded memory and disk over a long run
    ts = hls::NewTsMuxer("dev_ch", c, &count, nullptr);
    mp4 = hls::NewFmp4Muxer("dev_ch", c, &count, nullptr);
    ts->Start();
    mp4->Start();
    tsRemuxer = remux::NewRtmp2MpegtsRemuxer(ts.get());
    mp4Remuxer = std::make_unique<remux::Rtmp2Fmp4Remuxer>(mp4.get());
    if (withDash) {
      dash::Config dc;
      dc.OutPath = root + "/dash";
      dashMuxer = dash::NewMuxer("dev_ch", dc);
      dashMuxer->Start();
      sink.m = dashMuxer.get();
      dashRemuxer = std::make_unique<remux::Rtmp2DashRemuxer>(&sink);
    }
    for (const auto& m : livestream::Headers()) Feed(m);
  }
  ~Outputs() {
    ts->Dispose();
    mp4->Dispose();
    if (dashMuxer) dashMuxer->Dispose();
    hls::RemoveAll(root + "/hls");
    dash::RemoveAll(root + "/dash");
    std::filesystem::remove_all(root);
  }
  void Feed(const base::RtmpMsg& m) {
    tsRemuxer->FeedRtmpMessage(m);
    mp4Remuxer->FeedRtmpMessage(m);
    if (dashRemuxer) dashRemuxer->Push(m);
  }
  int64_t DashSegments() const {
    return dashMuxer ? static_cast<int64_t>(dashMuxer->VideoSegments().size() + dashMuxer->AudioSegments().size()) : 0;
  }

  std::string root;
  Count count;
  std::unique_ptr<hls::TsMuxer> ts;
  std::unique_ptr<hls::Fmp4Muxer> mp4;
  std::unique_ptr<remux::Rtmp2MpegtsRemuxer> tsRemuxer;
  std::unique_ptr<remux::Rtmp2Fmp4Remuxer> mp4Remuxer;
  std::unique_ptr<dash::Muxer> dashMuxer;
  DashSink sink;
  std::unique_ptr<remux::Rtmp2DashRemuxer> dashRemuxer;
};

void RunLiveStream(benchmark::State& state, bool withDash) {
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);  // the lines go to stdout
  Outputs out(state.range(0) == 1, withDash);
  uint32_t t = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sec = livestream::OneSecond(t);
    t += 1000;
    state.ResumeTiming();
    for (const auto& m : sec) out.Feed(m);
    bytes += livestream::PayloadBytes(sec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["media_s_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segments"] = static_cast<double>(out.count.closed);
  if (withDash) state.counters["dash_window"] = static_cast<double>(out.DashSegments());
}

void BM_LiveStreamTsAndFmp4(benchmark::State& state) { RunLiveStream(state, false); }
BENCHMARK(BM_LiveStreamTsAndFmp4)->Arg(1)->Arg(0)->ArgName("memory")->UseRealTime();

// HLS-TS, HLS-fMP4 and DASH of the same stream together.
void BM_LiveStreamTsFmp4Dash(benchmark::State& state) { RunLiveStream(state, true); }
BENCHMARK(BM_LiveStreamTsFmp4Dash)->Arg(1)->Arg(0)->ArgName("memory")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
