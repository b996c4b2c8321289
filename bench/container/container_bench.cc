// Throughput of the program-stream demuxer (fed in RTP-sized pieces) and of the RTMP to
// MPEG-TS remuxer, on one core, over synthetic H.264 streams of camera-like frame sizes.
#include <benchmark/benchmark.h>

#include <random>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/mpegps/ps_demuxer.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both benchmarks use this pair: the program stream repeats it before each key frame, while the
// RTMP messages carry it once, in the sequence header.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xe4, 0x11, 0xec, 0x04, 0x40, 0x00, 0x00,
                    0x03, 0x00, 0x40, 0x00, 0x00, 0x05, 0x03, 0xc4, 0x89, 0x44, 0x80};
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// A slice body without start-code look-alikes.
Bytes Body(std::mt19937& rng, uint8_t head, size_t n) {
  // Two fixed bytes come before the n random ones, so the result is n + 2 long. The random bytes
  // run from 1 to 255; with no zeros among them, no start code can appear and no escaping is
  // needed.
  Bytes b = {head, 0x88};
  std::uniform_int_distribution<int> d(1, 255);
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(d(rng)));
  return b;
}

// 10 s of 25 fps video (an 80 KB key frame every second, 12 KB frames between) with G.711.
Bytes MakePs(size_t maxPes) {
  std::mt19937 rng(1);
  std::vector<mpegps::testing::EsFrame> frames;
  for (int i = 0; i < 250; ++i) {
    // Timestamps count at 90 kHz, so one frame at 25 fps is 90000 / 25 = 3600 ticks. The first
    // frame is at 90000, and frame 25, the next key frame, at 180000.
    const uint64_t t = 90000 + static_cast<uint64_t>(i) * 3600;
    const bool key = i % 25 == 0;
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0};
    if (key) {
      for (const Bytes* ps : {&kSps, &kPps}) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), ps->begin(), ps->end());
      }
    }
    Bytes slice = Body(rng, key ? 0x65 : 0x41, key ? 80000 : 12000);
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), slice.begin(), slice.end());
    frames.push_back({0xE0, t, t, au, key});
    // G.711 takes 8000 one-byte samples a second, so 320 bytes last 40 ms, exactly one video
    // frame.
    frames.push_back({0xC0, t, t, Bytes(320, 0xD5), false});
  }
  mpegps::testing::PsWriterOptions o;
  o.maxPesPayload = maxPes;
  return mpegps::testing::WritePs(frames, o);
}

void BM_PsDemux(benchmark::State& state) {
  const Bytes ps = MakePs(static_cast<size_t>(state.range(0)));
  const size_t piece = 1400;
  size_t units = 0;
  for (auto _ : state) {
    // A new demuxer for each pass, since the stream's timestamps start over.
    mpegps::PsDemuxer d;
    d.OnFrame = [&](base::SharedBytes f, mpegps::PsStreamType, uint64_t, uint64_t) {
      units += f.size() > 0;
      benchmark::DoNotOptimize(f.data());
    };
    // The cuts fall wherever 1400 bytes end, so headers and start codes may be split between two
    // calls. The last piece is whatever is left.
    for (size_t i = 0; i < ps.size(); i += piece) d.Input(std::span(ps).subspan(i, std::min(piece, ps.size() - i)));
    d.Flush();
  }
  state.counters["units_per_iter"] = static_cast<double>(units) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ps.size()));
}
// PES payloads of 1,400 bytes (one per RTP packet) and of 64,000 bytes (whole frames).
BENCHMARK(BM_PsDemux)->Arg(1400)->Arg(64000)->Unit(benchmark::kMillisecond);

struct NullObserver : remux::IRtmp2MpegtsRemuxerObserver {
  size_t bytes = 0;
  void OnPatPmt(std::vector<uint8_t> b) override { bytes += b.size(); }
  void OnTsPackets(std::vector<uint8_t> p, const mpegts::Frame&, bool) override { bytes += p.size(); }
};

base::RtmpMsg Msg(uint8_t type, uint32_t ts, Bytes payload) {
  base::RtmpMsg m;
  // The payload size must be read here, before the next statement moves the payload away.
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

void BM_Rtmp2MpegtsRemux(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<base::RtmpMsg> msgs;
  // The two sequence headers go first because they carry the codec settings for the frames that
  // follow.
  msgs.push_back(Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(kSps, kPps)));
  msgs.push_back(Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(Bytes{0x12, 0x10})));
  size_t total = 0;
  for (int i = 0; i < 250; ++i) {
    const bool key = i % 25 == 0;
    Bytes slice = Body(rng, key ? 0x65 : 0x41, key ? 80000 : 12000);
    // The first byte holds the frame type and the codec: 0x17 is a key frame and 0x27 an inter
    // frame, both H.264. Then come 1 for NAL units and a composition offset of zero in three
    // bytes.
    Bytes p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
    // Writes the slice length as four big-endian bytes: 12002 gives 00 00 2E E2.
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(slice.size() >> s));
    p.insert(p.end(), slice.begin(), slice.end());
    msgs.push_back(Msg(9, static_cast<uint32_t>(i * 40), std::move(p)));
    // Two audio messages share the 40 ms of each video frame, at offsets 0 and 20 ms.
    for (int k = 0; k < 2; ++k) {
      Bytes a = {0xAF, 0x01};
      a.resize(2 + 370, 0x21);
      msgs.push_back(Msg(8, static_cast<uint32_t>(i * 40 + k * 20), std::move(a)));
    }
  }
  for (const auto& m : msgs) total += m.Payload.size();
  NullObserver o;
  // One remuxer lives through all iterations, so it sees the timestamps fall from 9980 back to 0
  // at the start of each new pass.
  remux::Rtmp2MpegtsRemuxer r(&o);
  for (auto _ : state) {
    for (const auto& m : msgs) r.FeedRtmpMessage(m);
    r.FlushAudio();
  }
  // The observer's byte count is never reset, so it is divided by the input of all iterations
  // together.
  state.counters["ts_out_per_in"] = static_cast<double>(o.bytes) / static_cast<double>(state.iterations() * total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Rtmp2MpegtsRemux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
