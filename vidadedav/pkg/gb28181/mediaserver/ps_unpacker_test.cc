#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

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

// Packet 10 is lost for good; how long the packets behind it wait.
TEST(PsUnpacker, GapIsGivenUpWhenTheListFillsOrAfterTheTimeBound) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // clock advance per packet after the gap
    int heldUntil;                   // packets after the gap fed before 11 is passed on
  };
  // 1 ms per packet: the list fills first; 10 ms per packet: the time bound comes first.
  for (const Case c : {Case{"list full", 0ms, kPsReorderMaxSize}, Case{"time bound", 10ms, 31}}) {
    SCOPED_TRACE(c.name);
    auto clock = mock::NewFakeClock(mock::Time{} + 1000s);
    Fixture f;
    f.u.WithClock(*clock);
    for (uint16_t s = 1; s <= 9; ++s) f.feed(s);
    int fed = 0;
    for (uint16_t s = 11; f.relayed.size() == 9u && fed < 5000; ++s, ++fed) {
      f.feed(s, s == 16 || s > 20);
      clock->Add(c.step);
    }
    EXPECT_EQ(fed, c.heldUntil);
    ASSERT_GT(f.relayed.size(), 10u);
    // Nothing is thrown away past the gap: 11 follows 9, one break in the loss window.
    EXPECT_EQ(f.relayed[8], 9);
    EXPECT_EQ(f.relayed[9], 11);
    EXPECT_EQ(f.u.List().Len(), 0);
    EXPECT_EQ(f.u.GapsSkipped(), 1);
    EXPECT_LE(f.u.List().Len(), kPsReorderMaxSize);
  }
}

TEST(PsUnpacker, GapTimerPassesOnWithoutAnotherPacket) {
  using namespace std::chrono_literals;
  auto clock = mock::NewFakeClock(mock::Time{} + 1000s);
  Fixture f;
  f.u.WithClock(*clock);
  for (uint16_t s : {1, 2, 4, 5}) f.feed(s);
  EXPECT_EQ(f.relayed, (std::vector<uint16_t>{1, 2}));
  ASSERT_TRUE(f.u.GapDeadline());
  EXPECT_EQ(*f.u.GapDeadline(), mock::Time{} + 1000s + kPsGapMaxWait);
  clock->Add(kPsGapMaxWait - 1ms);
  f.u.CheckGap(f.relay);
  EXPECT_EQ(f.relayed.size(), 2u);
  clock->Add(1ms);
  f.u.CheckGap(f.relay);
  EXPECT_EQ(f.relayed, (std::vector<uint16_t>{1, 2, 4, 5}));
  EXPECT_FALSE(f.u.GapDeadline());
  // The late packet is stale now.
  EXPECT_EQ(f.feed(3), ErrGb28181);
}

// Every other packet lost: no two consecutive packets ever arrive, and the stream still flows
// with at most the time bound of delay, the list holding only what arrived within it.
TEST(PsUnpacker, NeverConsecutiveInputKeepsFlowing) {
  using namespace std::chrono_literals;
  auto clock = mock::NewFakeClock(mock::Time{} + 1000s);
  Fixture f;
  f.u.WithClock(*clock);
  constexpr int kPackets = 3000;
  size_t most = 0;
  for (int i = 0; i < kPackets; ++i) {
    f.feed(static_cast<uint16_t>(2 * i), true);
    clock->Add(5ms);
    most = std::max(most, static_cast<size_t>(f.u.List().Len()));
  }
  const size_t waitPackets = kPsGapMaxWait / 5ms;
  EXPECT_GE(f.relayed.size(), kPackets - waitPackets - 1);
  EXPECT_LE(most, waitPackets + 1);
  // in order, each once
  for (size_t i = 1; i < f.relayed.size(); ++i) EXPECT_EQ(uint16_t(f.relayed[i] - f.relayed[i - 1]), 2) << i;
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

std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> nals, size_t startCode = 4) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    if (startCode == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<uint8_t> filled(std::vector<uint8_t> head, size_t n) {
  head.resize(n, 0x5A);
  return head;
}

// Each frame as one pack, sent in RTP payloads of 1000 bytes.
void feedFrames(PsUnpacker& u, const std::vector<mpegps::testing::EsFrame>& frames, uint16_t seq) {
  for (const auto& fr : frames) {
    auto unit = mpegps::testing::WritePs({fr});
    for (size_t off = 0; off < unit.size(); off += 1000) {
      auto part = std::span<const uint8_t>(unit).subspan(off, std::min<size_t>(1000, unit.size() - off));
      EXPECT_FALSE(u.FeedRtpPacket(rtp(seq++, static_cast<uint32_t>(fr.pts), part), nullptr));
    }
  }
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
  feedFrames(u, frames, 500);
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

// x264 writes its slices with three-byte start codes, cameras mostly with four: either way the
// IDR picture is kept, led by the parameter sets.
// A camera that cuts each picture into three slices inside one program-stream frame: each
// picture leaves as one packet with all three, marked as several units so that the next
// stage splits them at their start codes; a picture of one slice stays one unit.
TEST(PsUnpacker, SlicesOfOnePictureLeaveAsOnePacketOfSeveralUnits) {
  using mpegps::testing::EsFrame;
  auto slices = [](uint8_t type, uint8_t tag) {
    return std::vector<std::vector<uint8_t>>{filled({type, 0x88, tag}, 600), filled({type, 0x20, tag}, 300),
                                             filled({type, 0x20, tag}, 300)};
  };
  const auto idr = slices(0x65, 1), p = slices(0x41, 2);
  std::vector<EsFrame> frames;
  frames.push_back({0xE0, 90000, 90000,
                    annexb({filled({0x67, 0x64, 0x00, 0x1F}, 10), {0x68, 0xEE, 0x3C, 0x80}, idr[0], idr[1], idr[2]}), true});
  frames.push_back({0xE0, 93600, 93600, annexb({p[0], p[1], p[2]}, 3), false});
  frames.push_back({0xE0, 97200, 97200, annexb({filled({0x41, 0x9A}, 500)}), false});
  for (uint32_t t = 100800; t <= 108000; t += 3600) frames.push_back({0xE0, t, t, annexb({filled({0x41, 0x9A}, 500)}), false});
  std::vector<base::AvPacket> pictures;
  PsUnpacker u("cam1");
  u.WithOnAvPacket([&](base::AvPacket pkt) {
    const uint8_t t = pkt.Payload[pkt.Payload[2] == 1 ? 3 : 4] & 0x1F;  // behind the start code
    if (t == 1 || t == 5) pictures.push_back(std::move(pkt));
  });
  feedFrames(u, frames, 100);
  ASSERT_GE(pictures.size(), 3u);
  struct Want {
    std::vector<std::vector<uint8_t>> units;
    int64_t pts;
    bool one;
  };
  const std::vector<Want> want = {{idr, 1000, false}, {p, 1040, false}, {{filled({0x41, 0x9A}, 500)}, 1080, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::vector<uint8_t>> units;
    auto b = pictures[i].Payload.span();
    for (size_t at = 0; at + 3 <= b.size();) {
      const size_t sc = b[at + 2] == 1 ? 3 : 4;
      size_t next = at + sc;
      while (next + 3 <= b.size() && !(b[next] == 0 && b[next + 1] == 0 && (b[next + 2] == 1 || (b[next + 2] == 0 && next + 3 < b.size() && b[next + 3] == 1)))) ++next;
      if (next + 3 > b.size()) next = b.size();
      units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + sc), b.begin() + static_cast<std::ptrdiff_t>(next));
      at = next;
    }
    EXPECT_EQ(units, want[i].units);
    EXPECT_EQ(pictures[i].Pts, want[i].pts);
    EXPECT_EQ(pictures[i].OnePacket, want[i].one);
  }
}

TEST(PsUnpacker, SnapshotWithEitherStartCodeForm) {
  for (size_t sc : {3u, 4u}) {
    SCOPED_TRACE(sc);
    using mpegps::testing::EsFrame;
    std::vector<EsFrame> frames;
    frames.push_back({0xE0, 90000, 90000,
                      annexb({filled({0x67, 0x64, 0x00, 0x1F}, 10), {0x68, 0xEE, 0x3C, 0x80}, filled({0x65, 0x88}, 3000)}, sc),
                      true});
    for (uint64_t t = 93600; t <= 104400; t += 3600) frames.push_back({0xE0, t, t, annexb({filled({0x41, 0x9A}, 500)}, sc), false});
    std::map<std::string, base::SharedBytes> snaps;
    PsUnpacker u("cam1");
    u.WithSnapshotSink([&](const std::string& name, base::SharedBytes b) { snaps[name] = std::move(b); });
    feedFrames(u, frames, 1);
    ASSERT_TRUE(snaps.contains("cam1"));
    const auto snap = snaps["cam1"].ToVector();
    // 00 00 00 01 + SPS (with its own start code) + 00 00 00 01 + PPS (likewise) + picture
    ASSERT_EQ(snap.size(), 4 + (sc + 10) + 4 + (sc + 4) + (sc + 3000));
    EXPECT_EQ(std::vector<uint8_t>(snap.begin(), snap.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(snap[4 + sc], 0x67);
    EXPECT_EQ(snap[4 + sc + 10 + 4 + sc], 0x68);
    EXPECT_EQ(snap[4 + (sc + 10) + 4 + (sc + 4) + sc], 0x65);
  }
}

// A camera-like stream with loss and reordering over UDP: every frame whose packets all came
// is handed on whole and unchanged; only the frames that lost a packet may be damaged or gone.
TEST(PsUnpacker, LostPacketDamagesOnlyItsOwnFrame) {
  using namespace std::chrono_literals;
  using mpegps::testing::EsFrame;
  constexpr int kFrames = 100;
  std::vector<std::vector<uint8_t>> slices;
  std::vector<std::pair<std::vector<uint8_t>, int>> units;  // the pack of each frame, its video frame (-1: audio)
  for (int i = 0; i < kFrames; ++i) {
    const uint64_t t = 90000u + 3600u * static_cast<uint64_t>(i);
    const bool key = i % 25 == 0;
    // Non-zero filler: no start code inside a unit.
    std::vector<uint8_t> slice = filled({static_cast<uint8_t>(key ? 0x65 : 0x41), 0x9A, static_cast<uint8_t>(i + 1)},
                                        key ? 9000 : 1500 + 37 * static_cast<size_t>(i % 40));
    for (size_t k = 3; k < slice.size(); ++k) slice[k] = static_cast<uint8_t>(1 + (k * 7 + static_cast<size_t>(i)) % 250);
    std::vector<uint8_t> es = key ? annexb({filled({0x67, 0x64, 0x00, 0x1F}, 10), {0x68, 0xEE, 0x3C, 0x80}, slice})
                                  : annexb({slice});
    units.emplace_back(mpegps::testing::WritePs({{0xE0, t, t, es, key}}), i);
    units.emplace_back(mpegps::testing::WritePs({{0xC0, t, t, std::vector<uint8_t>(320, 0xD5), false}}), -1);
    slices.push_back(annexb({slice}));
  }
  // RTP payloads of 1000 bytes; every 29th packet lost, every 13th pair swapped.
  std::vector<std::pair<std::vector<uint8_t>, int>> pkts;
  std::set<int> damaged;
  uint16_t seq = 60000;  // the numbers wrap on the way
  int lost = 0, n = 0;
  for (const auto& [unit, frame] : units) {
    for (size_t off = 0; off < unit.size(); off += 1000, ++n) {
      auto part = std::span<const uint8_t>(unit).subspan(off, std::min<size_t>(1000, unit.size() - off));
      auto raw = rtp(seq++, 0, part);
      if (n % 29 == 28) {
        ++lost;
        if (frame >= 0) damaged.insert(frame);
        continue;
      }
      pkts.emplace_back(std::move(raw), frame);
    }
  }
  for (size_t i = 5; i + 1 < pkts.size(); i += 13) std::swap(pkts[i], pkts[i + 1]);

  auto clock = mock::NewFakeClock(mock::Time{} + 1000s);
  std::map<int64_t, std::vector<uint8_t>> pictures;  // by PTS in ms
  PsUnpacker u("cam");
  u.WithClock(*clock).WithOnAvPacket([&](base::AvPacket p) {
    if (p.PayloadType != base::AvPacketPtAvc) return;
    auto b = p.Payload.ToVector();
    const size_t sc = b.size() > 4 && b[2] == 1 ? 3 : 4;
    if (b.size() > sc && ((b[sc] & 0x1F) == 1 || (b[sc] & 0x1F) == 5)) pictures[p.Pts] = std::move(b);
  });
  for (const auto& [raw, frame] : pkts) {
    u.FeedRtpPacket(raw, nullptr);
    clock->Add(2ms);
  }
  clock->Add(1s);
  u.CheckGap(nullptr);
  ASSERT_GT(lost, 5);
  EXPECT_GE(u.GapsSkipped(), lost / 2);
  int whole = 0;
  // The last two pictures wait for successors that never come.
  for (int i = 0; i + 2 < kFrames; ++i) {
    if (damaged.contains(i)) continue;
    auto it = pictures.find(1000 + 40 * i);
    ASSERT_NE(it, pictures.end()) << "frame " << i << " is missing";
    EXPECT_EQ(it->second, slices[static_cast<size_t>(i)]) << "frame " << i << " is damaged";
    ++whole;
  }
  EXPECT_GE(whole, kFrames - 2 - lost);
}

TEST(PsUnpacker, StreamWithoutPtsTakesRtpClockInMilliseconds) {
  // The RTP clock from 0, and from just before its 32-bit wrap (it wraps between units 11 and 12).
  for (uint32_t first : {0u, 0xFFFFFFFFu - 9000u * 11u}) {
    for (const char* network : {"udp", "tcp", "tcpa"}) {
      SCOPED_TRACE(fmt::format("{} from {}", network, first));
      std::vector<base::AvPacket> got;
      PsUnpacker u("cam2");
      u.SetNetwork(network);
      u.WithOnAvPacket([&](base::AvPacket p) { got.push_back(std::move(p)); });
      for (uint16_t k = 0; k < 14; ++k) {
        auto unit = mpegps::testing::WritePs({{0xC0, 0, 0, std::vector<uint8_t>(160, 0xD5), false}});
        ASSERT_FALSE(u.FeedRtpPacket(rtp(k, first + 9000u * k, unit), nullptr));  // 100 ms per unit
      }
      ASSERT_GE(got.size(), 13u);
      for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].Timestamp, 0) << i;
      // from the eleventh frame on: the RTP clock, in milliseconds rather than 90 kHz ticks
      const int64_t base = first / 90;
      EXPECT_GE(got[10].Timestamp, base + 1000);
      EXPECT_LE(got[10].Timestamp, base + 1300);
      EXPECT_EQ(got[10].Pts, got[10].Timestamp);
      for (size_t i = 11; i < got.size(); ++i) EXPECT_EQ(got[i].Timestamp, got[i - 1].Timestamp + 100) << i;
    }
  }
}

// The receive figures (packets taken, the loss window, the times behind the delay) come from
// every transport, not only from the one that reorders.
TEST(PsUnpacker, FiguresOverEveryTransport) {
  for (const char* network : {"udp", "tcp", "tcpa"}) {
    SCOPED_TRACE(network);
    Fixture f;
    f.u.SetNetwork(network);
    for (uint16_t s = 500; s < 620; ++s) EXPECT_FALSE(f.feed(s, s % 4 == 0));
    EXPECT_EQ(f.u.Count(), 120u);
    const auto w = f.u.LossWindow();
    ASSERT_EQ(w.size(), 100u);
    EXPECT_EQ(w.front(), 520);
    EXPECT_EQ(w.back(), 619);
    const auto t = f.u.GetTimes();
    EXPECT_EQ(t.firstRTPTime, 500u * 3600u);
    EXPECT_NE(t.currentServerTime, std::chrono::system_clock::time_point{});
  }
}

}  // namespace
}  // namespace mediaserver
