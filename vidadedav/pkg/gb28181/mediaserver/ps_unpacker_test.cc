#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace mediaserver {
namespace {

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, std::span<const uint8_t> body) {
  rtprtcp::RtpHeader h;
  h.Version = 2;
  h.PacketType = 96;
  h.Seq = seq;
  h.Timestamp = ts;
  return rtprtcp::MakeRtpPacket(body, h).Raw.ToVector();
}

// A unit start (00 00 01 BA ...) or a continuation body.
std::vector<uint8_t> body(bool start) {
  if (start) return {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00};
  return {0x11, 0x22, 0x33, 0x44, 0x55};
}

struct Fixture {
  PsUnpacker u{"s1"};
  std::vector<uint16_t> relayed;
  RelayFunc relay = [this](std::span<const uint8_t> len, std::span<const uint8_t> raw) {
    EXPECT_EQ(len.size(), 2u);
    EXPECT_EQ(size_t(len[0] << 8 | len[1]), raw.size());
    relayed.push_back(static_cast<uint16_t>(raw[2] << 8 | raw[3]));
  };
  Error feed(uint16_t seq, bool start = true) { return u.FeedRtpPacket(rtp(seq, seq * 3600u, body(start)), relay); }
};

TEST(PsUnpacker, UdpReorders) {
  Fixture f;
  for (uint16_t s : {1, 3, 2}) EXPECT_FALSE(f.feed(s));
  EXPECT_EQ(f.relayed, (std::vector<uint16_t>{1, 2, 3}));

  Fixture w;
  for (uint16_t s : {65534, 65535, 0, 1}) w.feed(s);
  EXPECT_EQ(w.relayed, (std::vector<uint16_t>{65534, 65535, 0, 1}));
  EXPECT_EQ(w.u.LossWindow(), (std::vector<int>{65534, 65535, 0, 1}));
}

TEST(PsUnpacker, StalePackets) {
  Fixture f;
  f.feed(100);
  for (uint16_t s : {100, 99, 32868}) EXPECT_EQ(f.feed(s), ErrGb28181) << s;
  EXPECT_FALSE(f.feed(32867));
  Fixture g;
  g.feed(40000);
  EXPECT_FALSE(g.feed(7232));  // exactly half the number space ahead counts as newer here
}

TEST(PsUnpacker, LossSkipsToNextUnitStart) {
  Fixture f;
  for (uint16_t s = 1; s <= 9; ++s) f.feed(s);
  // 10 is lost for good; 16 is the next unit start
  for (uint16_t s = 11; s < 11 + kPsReorderMaxSize - 1; ++s) f.feed(s, s == 16 || s > 20);
  EXPECT_EQ(f.relayed.size(), 9u);
  f.feed(static_cast<uint16_t>(11 + kPsReorderMaxSize - 1), true);
  ASSERT_GT(f.relayed.size(), 10u);
  EXPECT_EQ(f.relayed[8], 9);
  EXPECT_EQ(f.relayed[9], 16);
  EXPECT_EQ(f.relayed.back(), 11 + kPsReorderMaxSize - 1);
}

TEST(PsUnpacker, TcpKeepsArrivalOrder) {
  Fixture f;
  f.u.SetNetwork("tcp");
  for (uint16_t s : {1, 3, 2, 2}) EXPECT_FALSE(f.feed(s));
  EXPECT_EQ(f.relayed, (std::vector<uint16_t>{1, 3, 2, 2}));
}

TEST(PsUnpacker, ShortAndBadPackets) {
  Fixture f;
  std::vector<uint8_t> shortPkt(12, 0x80);
  EXPECT_TRUE(f.u.FeedRtpPacket(shortPkt, f.relay).Is(rtprtcp::ErrRtpRtcpShortBuff));
  EXPECT_TRUE(f.relayed.empty());
}

TEST(PsUnpacker, UnitThatNeverEndsIsBounded) {
  Fixture f;
  f.feed(1, true);
  for (uint16_t s = 2; s < 3000; ++s) f.feed(s, false);
  EXPECT_LE(f.u.OrderListLen(), static_cast<size_t>(kPsUnitMaxPackets));
}

std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<uint8_t> filled(std::vector<uint8_t> head, size_t n) {
  head.resize(n, 0x5A);
  return head;
}

TEST(PsUnpacker, H264ChainWaitsForKeyFrameAndKeepsSnapshot) {
  using mpegps::testing::EsFrame;
  std::vector<EsFrame> frames;
  EsFrame audio{0xC0, 90000, 90000, std::vector<uint8_t>(160, 0xD5), false};
  frames.push_back(audio);
  frames.push_back({0xE0, 90000, 90000,
                    annexb({filled({0x67, 0x64, 0x00, 0x1F}, 10), {0x68, 0xEE, 0x3C, 0x80}, filled({0x65, 0x88}, 3000)}),
                    true});
  for (int i = 1; i <= 3; ++i) {
    frames.push_back({0xE0, 90000u + 3600u * i, 90000u + 3600u * i, annexb({filled({0x41, 0x9A}, 500)}), false});
    EsFrame a = audio;
    a.pts = a.dts = 90000u + 3600u * i;
    frames.push_back(a);
  }
  std::vector<base::AvPacket> got;
  std::map<std::string, base::SharedBytes> snaps;
  PsUnpacker u("cam1");
  u.WithWaitKeyFrame(true).WithSnapshotSink([&](const std::string& name, base::SharedBytes b) { snaps[name] = std::move(b); }).WithOnAvPacket([&](base::AvPacket p) {
    got.push_back(std::move(p));
  });
  uint16_t seq = 500;
  for (const auto& fr : frames) {
    auto unit = mpegps::testing::WritePs({fr});
    for (size_t off = 0; off < unit.size(); off += 1000) {
      auto part = std::span<const uint8_t>(unit).subspan(off, std::min<size_t>(1000, unit.size() - off));
      ASSERT_FALSE(u.FeedRtpPacket(rtp(seq++, static_cast<uint32_t>(fr.pts), part), nullptr));
    }
  }
  ASSERT_GE(got.size(), 4u);
  std::vector<base::AvPacket> video;
  size_t firstAudio = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].PayloadType == 96) video.push_back(got[i]);
    else if (firstAudio == got.size()) firstAudio = i;
  }
  ASSERT_GE(video.size(), 4u);
  EXPECT_EQ(video[0].Payload[4], 0x67);
  EXPECT_EQ(video[1].Payload[4], 0x68);
  EXPECT_EQ(video[2].Payload[4], 0x65);  // the IDR picture, after the parameter sets
  EXPECT_EQ(video[2].Timestamp, 1000);   // milliseconds
  EXPECT_EQ(video[2].Pts, 1000);
  EXPECT_TRUE(video[2].OnePacket);
  EXPECT_EQ(video[3].Timestamp, 1040);
  // the audio frame before the key frame is dropped; later ones pass
  ASSERT_LT(firstAudio, got.size());
  EXPECT_GT(firstAudio, 1u);
  EXPECT_EQ(got[firstAudio].PayloadType, 8);
  EXPECT_EQ(got[firstAudio].Timestamp, 1040);
  ASSERT_TRUE(snaps.contains("cam1"));
  const auto& snap = snaps["cam1"];
  // 00 00 00 01 + SPS (with its own start code) + 00 00 00 01 + PPS + picture
  EXPECT_EQ(snap.size(), 4 + (4 + 10) + 4 + (4 + 4) + (4 + 3000));
}

TEST(PsUnpacker, StreamWithoutPtsTakesRtpClockInMilliseconds) {
  std::vector<base::AvPacket> got;
  PsUnpacker u("cam2");
  u.WithOnAvPacket([&](base::AvPacket p) { got.push_back(std::move(p)); });
  for (uint16_t k = 0; k < 14; ++k) {
    auto unit = mpegps::testing::WritePs({{0xC0, 0, 0, std::vector<uint8_t>(160, 0xD5), false}});
    ASSERT_FALSE(u.FeedRtpPacket(rtp(k, 9000u * k, unit), nullptr));  // 100 ms per unit
  }
  ASSERT_GE(got.size(), 12u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].Timestamp, 0) << i;
  // from the eleventh frame on: the RTP clock, in milliseconds rather than 90 kHz ticks
  EXPECT_GE(got[10].Timestamp, 1000);
  EXPECT_LE(got[10].Timestamp, 1300);
  EXPECT_EQ(got[10].Pts, got[10].Timestamp);
  EXPECT_GT(got[11].Timestamp, got[10].Timestamp);
}

}  // namespace
}  // namespace mediaserver
