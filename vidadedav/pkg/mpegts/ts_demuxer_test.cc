/*
 * Feeds streams built with the packer to the demuxer and compares the delivered frames, in order,
 * with the expected list. Demux covers the push form and one case also runs the reader form.
 * Streams start with the PAT, apart from one with garbage before it, and broken parts are made by
 * editing packed bytes.
 */
#include "vidadedav/pkg/mpegts/ts_demuxer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "vidadedav/pkg/mpegts/ts_packer.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vornikerrors/io.h"

namespace mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns a copy of the payload, since the span given to OnFrame is valid only during the call.
struct Got {
  uint8_t type;
  int64_t pts, dts;
  Bytes data;
  bool operator==(const Got&) const = default;
};

Bytes Data(size_t n, uint8_t seed) {
  Bytes b(n);
  // The step 13 runs through all 256 values, so longer payloads also contain 0x47, which must not
  // be taken for a packet start.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

void Append(Bytes& ts, const Bytes& b) { ts.insert(ts.end(), b.begin(), b.end()); }

Bytes Pes(Frame f) { return f.Pack(); }

std::vector<Got> Demux(const Bytes& ts, uint32_t seed = 0) {
  std::vector<Got> got;
  Demuxer d;
  d.OnFrame = [&](uint8_t t, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    got.push_back({t, pts, dts, Bytes(data.begin(), data.end())});
  };
  if (seed == 0) {
    d.Feed(ts);
  } else {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < ts.size();) {
      // Pieces of 1 to 1400 bytes cut packets at arbitrary places; a fixed seed makes a failure
      // repeatable.
      size_t n = std::min<size_t>(rng() % 1400 + 1, ts.size() - i);
      d.Feed(std::span(ts).subspan(i, n));
      i += n;
    }
  }
  d.Flush();
  return got;
}

TEST(TsDemuxer, RoundTripOfOwnPackets) {
  // 70000 bytes exceed a 16-bit PES length, so the last frame has no usable length and comes out
  // only through Flush.
  Bytes v1 = Data(5000, 1), a1 = Data(300, 2), v2 = Data(70000, 3);
  Bytes ts;
  Append(ts, PackPat());
  Append(ts, PackPmt(7, 10));
  uint8_t vcc = 0, acc = 0;
  Frame f1{.Pts = 93600, .Dts = 90000, .Cc = vcc, .Pid = kPidVideo, .Sid = 0xE0, .Key = true, .Raw = v1};
  Append(ts, f1.Pack());
  Frame f2{.Pts = 91000, .Dts = 91000, .Cc = acc, .Pid = kPidAudio, .Sid = 0xC0, .Raw = a1};
  Append(ts, f2.Pack());
  // Continues from the counter f1 holds after Pack. A first packet repeating the last counter
  // would be dropped as a duplicate.
  Frame f3{.Pts = 97200, .Dts = 93600, .Cc = f1.Cc, .Pid = kPidVideo, .Sid = 0xE0, .Raw = v2};
  Append(ts, f3.Pack());
  std::vector<Got> want = {{0x1B, 93600, 90000, v1}, {0x0F, 91000, 91000, a1}, {0x1B, 97200, 93600, v2}};
  for (uint32_t seed : {0u, 1u, 2u, 3u}) EXPECT_EQ(Demux(ts, seed), want) << seed;

  // The reader form reads to the end and returns the reader's error.
  size_t pos = 0;
  std::vector<Got> got;
  Demuxer d = NewDemuxer([&](std::span<uint8_t> buf, vornikerrors::Error& err) -> size_t {
    size_t n = std::min(buf.size(), ts.size() - pos);
    std::memcpy(buf.data(), ts.data() + pos, n);
    pos += n;
    if (n == 0) err = vornikerrors::ErrEOF;
    return n;
  });
  d.OnFrame = [&](uint8_t t, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    got.push_back({t, pts, dts, Bytes(data.begin(), data.end())});
  };
  EXPECT_TRUE(d.Run().Is(vornikerrors::ErrEOF));
  EXPECT_EQ(got, want);
}

TEST(TsDemuxer, PesBeforePmtIsLostAndLaterPmtsIgnored) {
  Bytes a = Data(100, 5);
  Bytes ts;
  Append(ts, PackPat());
  Append(ts, Pes(Frame{.Pts = 1, .Dts = 1, .Pid = kPidAudio, .Sid = 0xC0, .Raw = a}));
  Append(ts, PackPmt(-1, 10));
  Append(ts, PackPmt(7, 10));  // adds video: no effect
  Append(ts, Pes(Frame{.Pts = 2, .Dts = 2, .Cc = 1, .Pid = kPidAudio, .Sid = 0xC0, .Raw = a}));
  // The first PMT did not list the video PID, so this PES has no buffer and is dropped.
  Append(ts, Pes(Frame{.Pts = 3, .Dts = 3, .Pid = kPidVideo, .Sid = 0xE0, .Raw = a}));
  std::vector<Got> want = {{0x0F, 2, 2, a}};
  EXPECT_EQ(Demux(ts), want);
}

TEST(TsDemuxer, SamePidTwiceIsReportedTwice) {
  PsiSection s;
  s.tableId = 2;
  s.tableIdExtension = 1;
  s.pcrPid = kPidVideo;
  s.pmt = {{0x1B, kPidVideo, 0, {}}, {0x24, kPidVideo, 0, {}}};
  Bytes pmt(188, 0xFF);
  pmt[0] = 0x47;
  // 0x50 0x01 sets the unit start flag and PID 0x1001, which must be the one PackPat announces;
  // 0x10 below means payload only.
  pmt[1] = 0x50;
  pmt[2] = 0x01;
  pmt[3] = 0x10;
  Bytes sec = s.Pack();
  std::copy(sec.begin(), sec.end(), pmt.begin() + 4);
  Bytes v = Data(10, 9);
  Bytes ts;
  Append(ts, PackPat());
  Append(ts, pmt);
  Append(ts, Pes(Frame{.Pts = 5, .Dts = 5, .Pid = kPidVideo, .Sid = 0xE0, .Raw = v}));
  // One PES gives two calls, in the order of the PMT entries.
  std::vector<Got> want = {{0x1B, 5, 5, v}, {0x24, 5, 5, v}};
  EXPECT_EQ(Demux(ts), want);
}

TEST(TsDemuxer, BrokenInputIsSkipped) {
  Bytes v = Data(1000, 4);
  Bytes ts;
  // The 0x47 at offset 2 is a false start: the byte 188 later lies inside the PAT packet, whose
  // real start is offset 4.
  Append(ts, Bytes{0x00, 0x12, 0x47, 0x00});  // garbage before sync
  Append(ts, PackPat());
  Bytes badPmt = PackPmt(7, 10);
  badPmt[20] ^= 0xFF;  // CRC mismatch: ignored
  Append(ts, badPmt);
  Append(ts, PackPmt(7, 10));
  // A PES without a PTS is skipped.
  Bytes noPts = Pes(Frame{.Pts = 5, .Dts = 5, .Pid = kPidVideo, .Sid = 0xE0, .Raw = v});
  // Byte 7 of the PES, behind the 4-byte packet header, holds the time stamp flags.
  noPts[4 + 7] = 0x00;
  Append(ts, noPts);
  Frame ok{.Pts = 7, .Dts = 7, .Cc = 0, .Pid = kPidVideo, .Sid = 0xE0, .Raw = v};
  Bytes okTs = ok.Pack();
  Append(ts, okTs);
  // A PES that loses a packet in the middle is dropped.
  Frame lost{.Pts = 9, .Dts = 9, .Cc = ok.Cc, .Pid = kPidVideo, .Sid = 0xE0, .Raw = v};
  Bytes lostTs = lost.Pack();
  // Removes the second packet. The next counter is then off by one without a unit start, so the
  // PES is discarded and its remaining packets are ignored.
  lostTs.erase(lostTs.begin() + 188, lostTs.begin() + 376);
  Append(ts, lostTs);
  std::vector<Got> want = {{0x1B, 7, 7, v}};
  EXPECT_EQ(Demux(ts), want);
}

}  // namespace
}  // namespace mpegts
