// RTP receive path on one core: parse (with the datagram copy a socket read implies), reorder
// and unpack, for an H.264 stream of single NAL units and FU-A fragments, in order and with
// neighbouring packets swapped; and the AAC path. Items are RTP packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packer.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"

namespace {

// The factory's debug line per container would dominate the figures.
const bool kQuiet = [] {
  rtprtcp::Log().SetLevel(vorniklog::LevelWarn);
  return true;
}();

// 250 pictures at 25 fps: a 30 kB key frame every 50, 3 kB otherwise (one NAL unit each).
std::vector<std::vector<uint8_t>> videoDatagrams() {
  rtprtcp::RtpPacker packer(rtprtcp::NewRtpPackerPayloadAvc(), 90000, 0x1234,
                            {[](rtprtcp::RtpPackerOption& o) { o.FirstSeq = 60000; }});
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 250; ++i) {
    std::vector<uint8_t> nal(i % 50 == 0 ? 30000 : 3000, 0x5A);
    nal[0] = i % 50 == 0 ? 0x65 : 0x41;
    base::AvPacket p;
    p.PayloadType = 96;
    p.Timestamp = i * 40;
    p.Payload = base::SharedBytes::Adopt(std::move(nal));
    for (const auto& r : packer.Pack(p)) out.push_back(r.Raw.ToVector());
  }
  return out;
}

std::vector<std::vector<uint8_t>> aacDatagrams() {
  rtprtcp::RtpPacker packer(std::make_unique<rtprtcp::RtpPackerPayloadAac>(), 48000, 0x99);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 1000; ++i) {
    base::AvPacket p;
    p.PayloadType = 97;
    p.Timestamp = i * 1024 * 1000 / 48000;
    p.Payload = base::SharedBytes::Adopt(std::vector<uint8_t>(370, 0x21));
    for (const auto& r : packer.Pack(p)) out.push_back(r.Raw.ToVector());
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::vector<uint8_t>>& dgrams, base::AvPacketPt pt, int clock) {
  size_t bytes = 0;
  for (auto _ : state) {
    size_t units = 0;
    auto u = rtprtcp::DefaultRtpUnpackerFactory(pt, clock, 1024, [&](base::AvPacket p) { units += p.Payload.size(); },
                                                rtprtcp::Log());
    for (const auto& d : dgrams) {
      auto p = rtprtcp::ParseRtpPacket(d);
      if (p) (*u)->Feed(std::move(*p));
      bytes += d.size();
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * dgrams.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RtpParseReorderUnpackH264InOrder(benchmark::State& state) {
  static const auto d = videoDatagrams();
  run(state, d, 96, 90000);
}
BENCHMARK(BM_RtpParseReorderUnpackH264InOrder);

void BM_RtpParseReorderUnpackH264Swapped(benchmark::State& state) {
  static const auto d = [] {
    auto v = videoDatagrams();
    for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
    return v;
  }();
  run(state, d, 96, 90000);
}
BENCHMARK(BM_RtpParseReorderUnpackH264Swapped);

void BM_RtpParseReorderUnpackAac(benchmark::State& state) {
  static const auto d = aacDatagrams();
  run(state, d, 97, 48000);
}
BENCHMARK(BM_RtpParseReorderUnpackAac);

void BM_RtpPackH264(benchmark::State& state) {
  rtprtcp::RtpPacker packer(rtprtcp::NewRtpPackerPayloadAvc(), 90000, 1);
  base::AvPacket p;
  p.PayloadType = 96;
  std::vector<uint8_t> nal(30000, 0x5A);
  nal[0] = 0x65;
  p.Payload = base::SharedBytes::Adopt(std::move(nal));
  size_t n = 0;
  for (auto _ : state) {
    auto pkts = packer.Pack(p);
    n += pkts.size();
    benchmark::DoNotOptimize(pkts);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_RtpPackH264);

}  // namespace

BENCHMARK_MAIN();
