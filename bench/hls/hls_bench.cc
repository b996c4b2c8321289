// CPU of one live stream's HLS output at 4 Mbit/s: RTMP messages through the TS and fMP4
// remuxers into the TS and fMP4 segmenters (2 s segments, playlists rewritten at every cut),
// on the memory and the disk segment layer. Bytes per second of media in; one second of media
// per iteration, so streams per core = 1 s / time per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/ts_muxer.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

// One video frame of n bytes (AVCC, one NAL unit).
base::RtmpMsg Video(bool key, uint32_t ts, size_t n) {
  Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  uint32_t len = static_cast<uint32_t>(n);
  p.insert(p.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(len)});
  p.push_back(key ? 0x65 : 0x41);
  p.resize(p.size() + n - 1, 0x5A);
  return Msg(9, ts, std::move(p));
}

// 4 Mbit/s: 25 fps of 19.5 kB video (a key frame each second) and 44.1 kHz AAC at 128 kbit/s.
std::vector<base::RtmpMsg> OneSecond(uint32_t startMs) {
  std::vector<base::RtmpMsg> v;
  size_t audio = 0;
  for (int i = 0; i < 25; ++i) {
    uint32_t ts = startMs + static_cast<uint32_t>(i) * 40;
    v.push_back(Video(i == 0, ts, 19500));
    for (; audio * 1024 * 1000 / 44100 <= static_cast<size_t>(i) * 40 + 39 && audio < 43; ++audio) {
      Bytes a = {0xAF, 1};
      a.resize(2 + 370, 0x21);
      v.push_back(Msg(8, startMs + static_cast<uint32_t>(audio * 1024 * 1000 / 44100), std::move(a)));
    }
  }
  return v;
}

struct Count : hls::ITsMuxerObserver, hls::IFmp4MuxerObserver {
  int64_t closed = 0;
  void OnFragmentOpen() override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo i) override { closed += i.Event == "close"; }
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info i) override { closed += i.Event == "close"; }
};

size_t PayloadBytes(const std::vector<base::RtmpMsg>& v) {
  size_t n = 0;
  for (const auto& m : v) n += m.Payload.size();
  return n;
}

void BM_LiveStreamTsAndFmp4(benchmark::State& state) {
  bool memory = state.range(0) == 1;
  hls::ResetFileLayersForTesting();
  hls::SetUseMemoryAsDiskFlag(memory, memory, false);
  std::string root = (std::filesystem::temp_directory_path() / "hls_bench").string();
  hls::MuxerConfig c;
  c.OutPath = root;
  c.FragmentDurationMs = 2000;
  c.FragmentNum = 6;
  c.DeleteThreshold = 2;
  c.CleanupMode = hls::CleanupModeAsap;  // bounded memory and disk over a long run
  Count count;
  auto ts = hls::NewTsMuxer("dev_ch", c, &count, nullptr);
  auto mp4 = hls::NewFmp4Muxer("dev_ch", c, &count, nullptr);
  ts->Start();
  mp4->Start();
  auto tsRemuxer = remux::NewRtmp2MpegtsRemuxer(ts.get());
  remux::Rtmp2Fmp4Remuxer mp4Remuxer(mp4.get());
  std::vector<base::RtmpMsg> headers;
  headers.push_back(Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(remux::testdata::kSps, remux::testdata::kPps)));
  headers.push_back(Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(remux::testdata::kAsc)));
  for (const auto& m : headers) {
    tsRemuxer->FeedRtmpMessage(m);
    mp4Remuxer.FeedRtmpMessage(m);
  }
  uint32_t t = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sec = OneSecond(t);
    t += 1000;
    state.ResumeTiming();
    for (const auto& m : sec) {
      tsRemuxer->FeedRtmpMessage(m);
      mp4Remuxer.FeedRtmpMessage(m);
    }
    bytes += PayloadBytes(sec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["media_s_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segments"] = static_cast<double>(count.closed);
  ts->Dispose();
  mp4->Dispose();
  hls::RemoveAll(root);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LiveStreamTsAndFmp4)->Arg(1)->Arg(0)->ArgName("memory")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
