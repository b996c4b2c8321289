// The test sender's packets through the PS unpacker: reordering and duplicates over UDP give
// the stream that clean delivery gives; loss costs units, never a crash or a partial unit.
#include <gtest/gtest.h>

#include "tests/rtp/ps_rtp_packetizer.h"
#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"

namespace {

std::vector<uint8_t> stream() {
  std::vector<mpegps::testing::EsFrame> frames;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> es;
    if (i % 10 == 0) es = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    std::vector<uint8_t> slice(i % 10 == 0 ? 6000 : 900, static_cast<uint8_t>(0x10 + i));
    slice[0] = i % 10 == 0 ? 0x65 : 0x41;
    slice[1] = 0x88;
    es.insert(es.end(), {0, 0, 0, 1});
    es.insert(es.end(), slice.begin(), slice.end());
    frames.push_back({0xE0, 90000u + 3600u * i, 90000u + 3600u * i, es, i % 10 == 0});
  }
  return mpegps::testing::WritePs(frames);
}

std::vector<std::vector<uint8_t>> receive(const rtptest::PsRtpOptions& o, const char* network) {
  std::vector<std::vector<uint8_t>> got;
  mediaserver::PsUnpacker u("t");
  u.SetNetwork(network);
  u.WithSnapshotSink([](const std::string&, base::SharedBytes) {}).WithOnAvPacket([&](base::AvPacket p) { got.push_back(p.Payload.ToVector()); });
  auto ps = stream();
  for (const auto& p : rtptest::PacketizePs(ps, o)) (void)u.FeedRtpPacket(p.raw, nullptr);
  return got;
}

TEST(PsRtpSender, ReorderAndDuplicatesAreRepaired) {
  rtptest::PsRtpOptions clean;
  clean.firstSeq = 65530;  // across the wrap
  auto want = receive(clean, "udp");
  ASSERT_GE(want.size(), 25u);
  auto messy = clean;
  messy.reorderEvery = 3;
  messy.dupEvery = 4;
  EXPECT_EQ(receive(messy, "udp"), want);
  EXPECT_EQ(receive(clean, "tcp").size(), want.size() + 1);  // no unit waits for its successor
}

TEST(PsRtpSender, LossCostsUnitsOnly) {
  rtptest::PsRtpOptions o;
  o.lossEvery = 7;
  auto got = receive(o, "udp");
  auto all = receive({}, "udp");
  EXPECT_LT(got.size(), all.size());
  for (const auto& g : got) EXPECT_GE(g.size(), 5u);
}

TEST(PsRtpSender, SeededLossAndReorderingRepeat) {
  const auto ps = stream();
  const size_t all = rtptest::PacketizePs(ps, {}).size();
  rtptest::PsRtpOptions o;
  o.lossRate = 0.05;
  o.reorderRate = 0.1;
  o.seed = 3;
  rtptest::PsRtpLoss a, b;
  const auto first = rtptest::PacketizePs(ps, o, &a);
  const auto again = rtptest::PacketizePs(ps, o, &b);
  ASSERT_EQ(first.size(), again.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].raw, again[i].raw) << i;
  EXPECT_GT(a.packets, 0u);
  EXPECT_EQ(a.packets + first.size(), all);
  EXPECT_GT(a.videoUnits, 0u);
  EXPECT_LE(a.videoUnits, a.packets);
  size_t outOfOrder = 0;
  for (size_t i = 1; i < first.size(); ++i) {
    const uint16_t prev = static_cast<uint16_t>(first[i - 1].raw[2] << 8 | first[i - 1].raw[3]);
    const uint16_t cur = static_cast<uint16_t>(first[i].raw[2] << 8 | first[i].raw[3]);
    if (static_cast<int16_t>(cur - prev) < 0) ++outOfOrder;
  }
  EXPECT_GT(outOfOrder, 0u);
}

TEST(PsRtpSender, TcpFraming) {
  std::vector<uint8_t> raw(300, 1);
  auto f = rtptest::FrameTcp(raw);
  ASSERT_EQ(f.size(), 302u);
  EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(f[1], 0x2C);
}

}  // namespace

// Audio payloads are not protected against start-code emulation: a pack header's bytes inside
// one must neither start a unit nor give the pacing a clock from its random bytes.
TEST(PsRtpSender, PackHeaderBytesInsideAudioStartNoUnit) {
  std::vector<mpegps::testing::EsFrame> frames;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> audio(200, 0x21);
    // 00 00 01 BA with bytes that decode as a far earlier SCR, then a false "PES length".
    const uint8_t fake[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8, 0, 0, 1, 0xC0, 0xFF, 0xFF};
    std::copy(std::begin(fake), std::end(fake), audio.begin() + 50);
    frames.push_back({0xC0, 900000u + 3600u * i, 900000u + 3600u * i, audio, false});
  }
  const auto ps = mpegps::testing::WritePs(frames);
  const auto units = rtptest::PsUnits(ps);
  EXPECT_EQ(units.size(), frames.size());
  uint32_t last = 0;
  for (const auto& p : rtptest::PacketizePs(ps, {})) {
    EXPECT_GE(p.scr90k, last);
    last = p.scr90k;
  }
}
