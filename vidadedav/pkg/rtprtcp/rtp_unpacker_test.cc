#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packer.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker_testing.h"

namespace rtprtcp {
namespace {

RtpPacket pkt(uint16_t seq, uint32_t ts, std::vector<uint8_t> body) {
  RtpHeader h;
  h.Version = 2;
  h.Seq = seq;
  h.Timestamp = ts;
  h.payloadOffset = 12;
  return MakeRtpPacket(body, h);
}

// The same packet with the marker bit set.
std::vector<uint8_t> MarkedRaw(std::span<const uint8_t> raw) {
  std::vector<uint8_t> b(raw.begin(), raw.end());
  b[1] |= 0x80;
  return b;
}

struct Sink {
  std::vector<base::AvPacket> got;
  OnAvPacket fn() {
    return [this](base::AvPacket p) { got.push_back(std::move(p)); };
  }
};

std::unique_ptr<IRtpUnpacker> make(base::AvPacketPt pt, int clock, int maxSize, Sink& s) {
  auto u = DefaultRtpUnpackerFactory(pt, clock, maxSize, s.fn());
  EXPECT_TRUE(u);
  return std::move(*u);
}

TEST(RtprtcpList, OrderAndDuplicates) {
  RtpPacketList l;
  for (uint16_t s : {10, 12, 11, 9, 11}) l.Insert(pkt(s, 0, {1}));
  EXPECT_EQ(l.DebugString(), "size=4, doneSeq=0 [9 10 11 12 ]");
  RtpPacketList w;
  for (uint16_t s : {0, 65535, 1, 65534}) w.Insert(pkt(s, 0, {1}));
  EXPECT_EQ(w.DebugString(), "size=4, doneSeq=0 [65534 65535 0 1 ]");
  w.SetDoneSeq(100);
  EXPECT_TRUE(w.IsStale(100));
  EXPECT_TRUE(w.IsStale(99));
  EXPECT_TRUE(w.IsStale(32868));
  EXPECT_FALSE(w.IsStale(32867));
  // exactly half the number space away counts as before
  w.SetDoneSeq(40000);
  EXPECT_TRUE(w.IsStale(7232));
  EXPECT_FALSE(w.IsStale(7231));
}

// The oldest arrival tells how long the list has waited, whatever order the packets came in
// and however they leave.
TEST(RtprtcpList, OldestArrivalFollowsTheWaitingPackets) {
  using T = RtpPacketList::ArrivalTime;
  using std::chrono::seconds;
  RtpPacketList l;
  l.Insert(pkt(12, 0, {1}), T{} + seconds(5));
  l.Insert(pkt(14, 0, {1}), T{} + seconds(7));
  l.Insert(pkt(11, 0, {1}), T{} + seconds(9));  // late, but goes first
  l.Insert(pkt(14, 0, {1}), T{} + seconds(1));  // a duplicate changes nothing
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(5));
  l.PopFirst();  // 11
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(5));
  l.PopFirst();  // 12
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(7));
  l.Insert(pkt(13, 0, {1}), T{} + seconds(8));
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(7));
  l.PopFront(2);
  EXPECT_TRUE(l.Empty());
  l.Insert(pkt(20, 0, {1}), T{} + seconds(30));
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(30));
  l.Reset();
  l.Insert(pkt(21, 0, {1}), T{} + seconds(40));
  EXPECT_EQ(l.OldestArrival(), T{} + seconds(40));
}

TEST(RtprtcpUnpack, RawGapGivenUpAtMaxSize) {
  Sink s;
  auto u = make(8, 8000, 3, s);
  u->Feed(pkt(100, 800, {1}));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Timestamp, 100);
  u->Feed(pkt(102, 1600, {2}));
  u->Feed(pkt(103, 2400, {3}));
  EXPECT_EQ(s.got.size(), 1u);
  u->Feed(pkt(104, 3200, {4}));
  ASSERT_EQ(s.got.size(), 4u);
  EXPECT_EQ(s.got[3].Payload[0], 4);
  // old and repeated packets are dropped
  u->Feed(pkt(104, 0, {9}));
  u->Feed(pkt(90, 0, {9}));
  EXPECT_EQ(s.got.size(), 4u);
  u->Feed(pkt(105, 4000, {5}));
  EXPECT_EQ(s.got.size(), 5u);
}

// A 50 packet/s G.711 track that loses one packet: the gap is given up after a bounded
// wait, by the next packet or by the receiver's timer, not when 1024 packets have piled up.
TEST(RtprtcpUnpack, GapGivenUpAfterBoundedWait) {
  using T = RtpPacketList::ArrivalTime;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool byTimer;
  };
  for (const Case c : {Case{"by a later packet", false}, Case{"by the timer", true}}) {
    Sink s;
    auto u = make(8, 8000, 1024, s);
    T t0{};
    u->FeedAt(pkt(1, 160, {1}), t0);
    EXPECT_FALSE(u->GapDeadline()) << c.name;
    // seq 2 is lost
    for (uint16_t seq = 3; seq <= 10; ++seq) u->FeedAt(pkt(seq, seq * 160, {static_cast<uint8_t>(seq)}), t0 + milliseconds(20 * seq));
    ASSERT_EQ(s.got.size(), 1u) << c.name;
    auto deadline = u->GapDeadline();
    ASSERT_TRUE(deadline) << c.name;
    EXPECT_EQ(*deadline, t0 + milliseconds(60) + kRtpGapMaxWait) << c.name;
    u->CheckGap(*deadline - milliseconds(1));
    EXPECT_EQ(s.got.size(), 1u) << c.name;
    if (c.byTimer) {
      u->CheckGap(*deadline);
    } else {
      u->FeedAt(pkt(11, 11 * 160, {11}), *deadline);
    }
    EXPECT_EQ(s.got.size(), c.byTimer ? 9u : 10u) << c.name;
    EXPECT_EQ(s.got[1].Payload[0], 3) << c.name;
    EXPECT_FALSE(u->GapDeadline()) << c.name;
    // the lost packet arriving late is dropped
    u->FeedAt(pkt(2, 320, {2}), *deadline + milliseconds(5));
    EXPECT_EQ(s.got.size(), c.byTimer ? 9u : 10u) << c.name;
  }
}

TEST(RtprtcpUnpack, SequenceWrapIsNotLoss) {
  Sink s;
  auto u = make(0, 8000, 1024, s);
  for (uint16_t seq : {65534, 65535, 0, 1}) u->Feed(pkt(seq, seq, {static_cast<uint8_t>(seq)}));
  ASSERT_EQ(s.got.size(), 4u);
  // 10000 → 50000 is 40000 behind: old
  Sink s2;
  auto u2 = make(0, 8000, 1024, s2);
  u2->Feed(pkt(10000, 0, {1}));
  u2->Feed(pkt(50000, 0, {1}));
  EXPECT_EQ(s2.got.size(), 1u);
}

TEST(RtprtcpUnpack, AvcFrameLeavesWhenNextFrameArrives) {
  Sink s;
  auto u = make(96, 90000, 1024, s);
  std::vector<uint8_t> sps = {0x67, 1, 2, 3};
  std::vector<uint8_t> pps = {0x68, 4};
  u->Feed(pkt(1, 90000, sps));
  u->Feed(pkt(2, 90000, pps));
  u->Feed(pkt(3, 90000, {0x7C, 0x85, 0xA1, 0xA2}));
  u->Feed(pkt(4, 90000, {0x7C, 0x05, 0xA3}));
  u->Feed(pkt(5, 90000, {0x7C, 0x45, 0xA4}));
  EXPECT_TRUE(s.got.empty());
  u->Feed(pkt(6, 93600, {0x41, 9}));
  // the parameter sets travel in the access unit of their picture
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Timestamp, 1000);
  EXPECT_EQ(s.got[0].Payload.ToVector(), (std::vector<uint8_t>{0, 0, 0, 4, 0x67, 1, 2, 3, 0, 0, 0, 2, 0x68, 4, 0, 0, 0,
                                                               5, 0x65, 0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(s.got[0].PayloadType, 96);
}

using Bytes = std::vector<uint8_t>;

// A camera that cuts every picture into four slices (single units, FU-A and a STAP-A of the
// last two), with B-frames, so that the RTP timestamps go back in decode order: every
// picture leaves as one access unit holding all of its units, at its own time, whether the
// packets come in order or with neighbours swapped. A picture whose last packet is lost is
// dropped once the gap is given up, and so are the pictures after it up to a key frame.
TEST(RtprtcpUnpack, SlicesOfOnePictureLeaveAsOneAccessUnit) {
  const std::vector<int> order = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};  // presentation order, in decode order
  std::vector<std::vector<Bytes>> pictures;
  std::vector<RtpPacket> pkts;
  uint16_t seq = 65530;  // across the wrap
  const uint32_t base = 0xFFFFFFFFu - 3 * 3600;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint8_t type = i == 0 ? 5 : 1;
    std::vector<Bytes> nals;
    if (i == 0) nals = {{0x67, 0x64, 0, 0x1F}, {0x68, 0xEE, 0x3C}};
    if (i % 3 == 1) nals.push_back({0x06, 0x05, 0x01, 0x80});  // SEI
    for (int slice = 0; slice < 4; ++slice) {
      Bytes n(slice == 1 ? 100 : 12, static_cast<uint8_t>(i * 4 + slice));
      n[0] = static_cast<uint8_t>(0x60 | type);
      n[1] = slice == 0 ? 0x88 : 0x20;  // first_mb_in_slice 0 only in the first slice
      nals.push_back(std::move(n));
    }
    for (auto& p : PicturePackets(seq, base + static_cast<uint32_t>(order[i]) * 3600, nals, nals.size() - 2))
      pkts.push_back(std::move(p));
    pictures.push_back(std::move(nals));
  }
  enum Arrival { kInOrder, kSwapped, kLost };
  const size_t lostPicture = 4;
  for (Arrival a : {kInOrder, kSwapped, kLost}) {
    std::vector<RtpPacket> in;
    for (auto& p : pkts) {
      // the STAP-A that ends the picture
      if (a == kLost && p.Header.Mark && p.Header.Timestamp == base + static_cast<uint32_t>(order[lostPicture]) * 3600)
        continue;
      in.push_back(p);
    }
    if (a == kSwapped)
      for (size_t i = 0; i + 1 < in.size(); i += 2) std::swap(in[i], in[i + 1]);
    Sink s;
    auto u = make(96, 90000, 1024, s);
    const RtpPacketList::ArrivalTime t0{};
    for (auto& p : in) u->FeedAt(*ParseRtpPacket(p.Raw.span()), t0);
    u->CheckGap(t0 + kRtpGapMaxWait);
    // the last waits for a later one
    ASSERT_EQ(s.got.size(), a == kLost ? lostPicture : pictures.size() - 1) << a;
    const int64_t first = s.got[0].Pts;
    for (size_t i = 0; i < s.got.size(); ++i) {
      Bytes want;
      for (size_t k = 0; k < pictures[i].size(); ++k) {
        const Bytes& nal = pictures[i][k];
        want.insert(want.end(), {0, 0, 0, static_cast<uint8_t>(nal.size())});
        want.insert(want.end(), nal.begin(), nal.end());
      }
      EXPECT_EQ(s.got[i].Payload.ToVector(), want) << a << " " << i;
      EXPECT_EQ(s.got[i].Pts - first, order[i] * 40) << a << " " << i;
    }
  }
}

// Loss in the middle of a GOP (a fragment of one picture, or a whole picture between two):
// nothing is handed on from there up to the next key frame, which comes whole; H.264 and
// H.265 alike.
TEST(RtprtcpUnpack, LossDropsPicturesUpToTheNextKeyFrame) {
  struct Case {
    const char* name;
    base::AvPacketPt pt;
    size_t lostPicture;
    int lostPacket;  // of that picture; -1: all of it
  } cases[] = {
      {"H.264 first fragment", base::AvPacketPtAvc, 2, 0},
      {"H.264 whole picture", base::AvPacketPtAvc, 3, -1},
      {"H.265 first fragment", base::AvPacketPtHevc, 2, 0},
  };
  for (const auto& c : cases) {
    const bool hevc = c.pt == base::AvPacketPtHevc;
    // I P P P P I P: pictures of 70 bytes (three FU packets each)
    const std::vector<bool> key = {true, false, false, false, false, true, false};
    std::vector<std::vector<RtpPacket>> pics;
    std::vector<Bytes> nals;
    uint16_t seq = 100;
    for (size_t i = 0; i < key.size(); ++i) {
      Bytes n(70, static_cast<uint8_t>(i));
      if (hevc) {
        n[0] = static_cast<uint8_t>((key[i] ? 19 : 1) << 1);  // IDR_W_RADL or TRAIL_R
        n[1] = 1;
      } else {
        n[0] = static_cast<uint8_t>(0x60 | (key[i] ? 5 : 1));
      }
      nals.push_back(n);
      if (hevc) {
        // FU of H.265: two-byte header of type 49, then S/E and the type
        std::vector<RtpPacket> ps;
        for (size_t at = 2, k = 0; at < n.size(); at += 30, ++k) {
          const size_t end = std::min(n.size(), at + 30);
          Bytes b = {49 << 1, 1, static_cast<uint8_t>((n[0] >> 1) | (at == 2 ? 0x80 : 0) | (end == n.size() ? 0x40 : 0))};
          b.insert(b.end(), n.begin() + static_cast<std::ptrdiff_t>(at), n.begin() + static_cast<std::ptrdiff_t>(end));
          RtpPacket p = pkt(seq++, static_cast<uint32_t>(i) * 3600, b);
          if (end == n.size()) p.Raw = base::SharedBytes::Copy(MarkedRaw(p.Raw.span()));
          ps.push_back(std::move(p));
        }
        pics.push_back(std::move(ps));
      } else {
        pics.push_back(PicturePackets(seq, static_cast<uint32_t>(i) * 3600, {n}, 1));
      }
    }
    Sink s;
    auto u = make(hevc ? 98 : 96, 90000, 1024, s);
    const RtpPacketList::ArrivalTime t0{};
    for (size_t i = 0; i < pics.size(); ++i)
      for (size_t k = 0; k < pics[i].size(); ++k) {
        if (i == c.lostPicture && (c.lostPacket < 0 || static_cast<int>(k) == c.lostPacket)) continue;
        u->FeedAt(*ParseRtpPacket(pics[i][k].Raw.span()), t0);
        u->CheckGap(t0 + kRtpGapMaxWait);
      }
    std::vector<size_t> want;
    for (size_t i = 0; i + 1 < key.size(); ++i)  // the last waits for a later one
      if (i < c.lostPicture || i >= 5) want.push_back(i);
    ASSERT_EQ(s.got.size(), want.size()) << c.name;
    for (size_t k = 0; k < want.size(); ++k) {
      const Bytes& n = nals[want[k]];
      Bytes w = {0, 0, 0, static_cast<uint8_t>(n.size())};
      w.insert(w.end(), n.begin(), n.end());
      EXPECT_EQ(s.got[k].Payload.ToVector(), w) << c.name << " " << k;
    }
  }
}

TEST(RtprtcpUnpack, BrokenFuThenSingle) {
  Sink s;
  auto u = make(96, 90000, 1024, s);
  u->Feed(pkt(10, 900, {0x7C, 0x85, 1}));
  u->Feed(pkt(11, 900, {0x7C, 0x05, 2}));
  u->Feed(pkt(12, 900, {0x41, 3}));
  u->Feed(pkt(13, 1800, {0x41, 4}));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Payload.ToVector(), (std::vector<uint8_t>{0, 0, 0, 2, 0x41, 3}));
}

TEST(RtprtcpUnpack, StapAAndUnknownTypes) {
  Sink s;
  auto u = make(96, 90000, 1024, s);
  std::vector<uint8_t> stap = {0x78, 0, 10, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 4, 0x68, 1, 2, 3};
  u->Feed(pkt(1, 0, stap));
  u->Feed(pkt(2, 3000, {0x79, 1}));  // type 25: unknown, dropped
  u->Feed(pkt(3, 6000, {0x41, 1}));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Payload.size(), 22u);

  Sink h;
  auto hu = make(98, 90000, 1024, h);
  hu->Feed(pkt(1, 0, {36 << 1, 1}));  // end of sequence: dropped
  hu->Feed(pkt(2, 3000, {0x26, 1, 5}));
  hu->Feed(pkt(3, 6000, {0x26, 1, 6}));
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].Payload.ToVector(), (std::vector<uint8_t>{0, 0, 0, 3, 0x26, 1, 5}));
}

TEST(RtprtcpUnpack, HevcFuRebuildsHeader) {
  Sink s;
  auto u = make(98, 90000, 1024, s);
  u->Feed(pkt(1, 0, {0x62, 0x01, 0x80 | 19, 0xAA}));
  u->Feed(pkt(2, 0, {0x62, 0x01, 0x40 | 19, 0xBB}));
  u->Feed(pkt(3, 3000, {0x02, 0x01, 0x00}));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Payload.ToVector(), (std::vector<uint8_t>{0, 0, 0, 4, 0x26, 0x01, 0xAA, 0xBB}));
}

std::vector<uint8_t> aacBody(std::vector<uint16_t> sizes, size_t dataLen) {
  std::vector<uint8_t> b = {0, static_cast<uint8_t>(sizes.size() * 16)};
  for (auto n : sizes) {
    b.push_back(static_cast<uint8_t>(n >> 5));
    b.push_back(static_cast<uint8_t>((n << 3) & 0xFF));
  }
  b.insert(b.end(), dataLen, 0x5A);
  return b;
}

TEST(RtprtcpUnpack, AacUnits) {
  Sink s;
  auto u = make(97, 48000, 1024, s);
  u->Feed(pkt(1, 48000, aacBody({100, 120}, 220)));
  u->Feed(pkt(2, 96000, aacBody({10}, 10)));
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.got[0].Timestamp, 1000);
  EXPECT_EQ(s.got[1].Timestamp, 1021);
  EXPECT_EQ(s.got[1].Payload.size(), 120u);

  // one unit in three packets
  Sink f;
  auto fu = make(97, 44100, 1024, f);
  fu->Feed(pkt(1, 44100, aacBody({3000}, 1200)));
  fu->Feed(pkt(2, 44100, aacBody({3000}, 1200)));
  fu->Feed(pkt(3, 44100, aacBody({3000}, 600)));
  EXPECT_TRUE(f.got.empty());
  fu->Feed(pkt(4, 45124, aacBody({10}, 10)));
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].Payload.size(), 3000u);
  EXPECT_EQ(f.got[0].Timestamp, 1000);  // milliseconds on the real 44.1 kHz clock

  // headers and units that run past the body: only what lies inside is used
  Sink bad;
  auto bu = make(97, 48000, 1024, bad);
  auto b = aacBody({100, 120}, 150);
  bu->Feed(pkt(1, 0, b));
  bu->Feed(pkt(2, 960, {0, 0xFF}));  // header section longer than the body
  bu->Feed(pkt(3, 1920, aacBody({1}, 1)));
  ASSERT_EQ(bad.got.size(), 1u);
  EXPECT_EQ(bad.got[0].Payload.size(), 100u);
}

TEST(RtprtcpUnpack, FactoryRefusesWhatItCannotServe) {
  Sink s;
  for (auto [pt, clock] : std::vector<std::pair<base::AvPacketPt, int>>{{96, 0}, {98, -1}, {97, 0}, {33, 90000}, {-1, 8000}}) {
    auto u = DefaultRtpUnpackerFactory(pt, clock, 1024, s.fn());
    ASSERT_FALSE(u) << pt << " " << clock;
    EXPECT_TRUE(u.error().Is(ErrRtpUnpacker));
  }
  // raw codecs take 8000 for a missing clock
  auto g = DefaultRtpUnpackerFactory(0, 0, 1024, s.fn());
  ASSERT_TRUE(g);
  (*g)->Feed(pkt(1, 8000, {1}));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Timestamp, 1000);
}

TEST(RtprtcpUnpack, ListStaysBoundedWithOneTimestamp) {
  Sink s;
  auto c = DefaultRtpUnpackerFactory(96, 90000, 16, s.fn());
  ASSERT_TRUE(c);
  auto* container = dynamic_cast<RtpUnpackContainer*>(c->get());
  ASSERT_NE(container, nullptr);
  // a sender that never changes its timestamp never completes a frame
  for (uint16_t i = 0; i < 200; ++i) (*c)->Feed(pkt(static_cast<uint16_t>(i * 2), 0, {0x41, 1}));
  EXPECT_LE(container->List().Len(), 16);
}

TEST(RtprtcpUnpack, PackerToUnpackerRoundTripInAnyOrder) {
  // Pictures of our own packer (single units and FU-A), fed in order and with neighbours
  // swapped, across the sequence wrap: the same units come out.
  RtpPacker packer(NewRtpPackerPayloadAvc(), 90000, 7, {[](RtpPackerOption& o) { o.FirstSeq = 65500; }});
  std::vector<RtpPacket> pkts;
  std::vector<std::vector<uint8_t>> nals;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> nal(i % 10 == 0 ? 5000 : 300, static_cast<uint8_t>(i));
    nal[0] = i % 10 == 0 ? 0x65 : 0x41;
    nals.push_back(nal);
    base::AvPacket p;
    p.PayloadType = 96;
    p.Timestamp = i * 40;
    p.Payload = base::SharedBytes::Copy(nal);
    for (auto& r : packer.Pack(p)) pkts.push_back(std::move(r));
  }
  for (bool swapped : {false, true}) {
    auto order = pkts;
    if (swapped)
      for (size_t i = 0; i + 1 < order.size(); i += 2) std::swap(order[i], order[i + 1]);
    Sink s;
    auto u = make(96, 90000, 1024, s);
    for (auto& p : order) u->Feed(*ParseRtpPacket(p.Raw.span()));
    ASSERT_EQ(s.got.size(), nals.size() - 1) << swapped;  // the last picture waits for a later one
    for (size_t i = 0; i < s.got.size(); ++i) {
      EXPECT_EQ(s.got[i].Timestamp, static_cast<int64_t>(i) * 40);
      auto b = s.got[i].Payload.ToVector();
      ASSERT_EQ(b.size(), nals[i].size() + 4);
      EXPECT_TRUE(std::equal(nals[i].begin(), nals[i].end(), b.begin() + 4)) << i;
    }
  }
}

// A track's times run on through the wrap of its 32-bit RTP clock, whatever the clock rate,
// and are presentation times of the track's own clock.
TEST(RtprtcpUnpack, TimesRunOnThroughTheRtpClockWrap) {
  struct Case {
    base::AvPacketPt pt;
    int clock;
    uint32_t step;  // ticks of one frame
    int64_t stepMs;
  };
  for (const Case& c : std::vector<Case>{{8, 8000, 160, 20}, {0, 8000, 160, 20}, {96, 90000, 3600, 40}}) {
    Sink s;
    auto u = make(c.pt, c.clock, 1024, s);
    const uint32_t first = 0xFFFFFFFFu - 2 * c.step;
    for (uint16_t i = 0; i < 7; ++i) u->Feed(pkt(i, first + i * c.step, {0x41, 0x01}));
    ASSERT_GE(s.got.size(), 5u) << c.pt;
    for (size_t i = 1; i < s.got.size(); ++i) {
      const int64_t d = s.got[i].Timestamp - s.got[i - 1].Timestamp;
      EXPECT_GE(d, c.stepMs - 1) << c.pt << " " << i;
      EXPECT_LE(d, c.stepMs) << c.pt << " " << i;
      EXPECT_EQ(s.got[i].Pts, s.got[i].Timestamp);
    }
  }
}

TEST(RtprtcpUnpack, UnwrapperFollowsSignedSteps) {
  RtpTimestampUnwrapper u;
  EXPECT_EQ(u.Unwrap(0xFFFFFF00u), 0xFFFFFF00ll);
  EXPECT_EQ(u.Unwrap(0x00000100u), 0x100000100ll);   // forward through the wrap
  EXPECT_EQ(u.Unwrap(0xFFFFFFF0u), 0xFFFFFFF0ll);   // a reordered picture before it
  EXPECT_EQ(u.Unwrap(0x00000200u), 0x100000200ll);
  RtpTimestampUnwrapper v;
  EXPECT_EQ(v.UnwrapMs(100, 90000), 1);
  EXPECT_EQ(v.UnwrapMs(0xFFFFFFFFu - 99, 90000), -2);  // 100 ticks before 0: rounded down
}

}  // namespace
}  // namespace rtprtcp
