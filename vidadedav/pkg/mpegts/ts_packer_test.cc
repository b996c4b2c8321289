/*
 * Checks the packer against bytes written out by hand and by rebuilding payloads from the packets.
 * The table tests fix whole PAT and PMT sections with their CRCs, the stamper test follows
 * counters over repeated packets, and the frame tests pick sizes and time stamps at the borders
 * where the packet layout changes. Most inputs come from Payload, and Frame only views those
 * bytes, so each buffer has to outlive its Pack call.
 */
#include "vidadedav/pkg/mpegts/ts_packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "vidadedav/pkg/mpegts/crc32.h"

namespace mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

// n must not exceed b.size(), so callers assert the packet size first.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(Crc32Mpeg2, CheckValue) {
  const char* s = "123456789";
  // This is the published check value of CRC-32/MPEG-2. The length of 9 leaves out the terminating
  // zero of the string.
  EXPECT_EQ(Crc32Mpeg2(std::span(reinterpret_cast<const uint8_t*>(s), 9)), 0x0376E6E7u);
}

TEST(PackPat, FixedBytes) {
  const Bytes want = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                      0x00, 0x00, 0x00, 0x01, 0xF0, 0x01, 0x2E, 0x70, 0x19, 0x05};
  // The second pass shows that a call leaves nothing behind that alters the next one.
  for (int i = 0; i < 2; ++i) {
    Bytes pat = PackPat();
    ASSERT_EQ(pat.size(), 188u);
    EXPECT_EQ(Head(pat, 21), want);
    // The packet header takes 4 bytes and the section 17, which leaves 188 - 21 = 167 bytes of
    // stuffing.
    EXPECT_EQ(std::count(pat.begin() + 21, pat.end(), 0xFF), 167);
  }
}

TEST(PackPmt, TracksTable) {
  struct Case {
    int video, audio;
    Bytes want;
  } cases[] = {
      // header | pointer, table_id 2, section_length | program 1, version | PCR_PID 0x100, no info | elements | CRC
      {7, 10, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
               0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B}},
      {12, 10, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                0x00, 0x24, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0xC7, 0x72, 0xB7, 0xCB}},
      {7, -1, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
               0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x15, 0xBD, 0x4D, 0x56}},
      {-1, 10, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0xB7, 0x43, 0x6C, 0x5E}},
      // an AV1 video id has no stream type: AAC only
      {13, 10, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0xB7, 0x43, 0x6C, 0x5E}},
      {7, 13, {0x47, 0x50, 0x01, 0x10, 0x00, 0x02, 0xB0, 0x21, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
               0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x06, 0xE1, 0x01, 0xF0, 0x0A, 0x05, 0x04, 0x4F,
               0x70, 0x75, 0x73, 0x7F, 0x02, 0x80, 0x02, 0xAE, 0xA9, 0x63, 0xED}},
  };
  // Section lengths follow from the elements: two plain tracks give 5 + 4 + 10 + 4 = 23 (0x17),
  // one gives 18 (0x12), and Opus adds 10 descriptor bytes for 33 (0x21).
  for (const auto& c : cases) {
    Bytes pmt = PackPmt(c.video, c.audio);
    ASSERT_EQ(pmt.size(), 188u);
    EXPECT_EQ(Head(pmt, c.want.size()), c.want) << c.video << "/" << c.audio;
    EXPECT_EQ(std::count(pmt.begin() + static_cast<std::ptrdiff_t>(c.want.size()), pmt.end(), 0xFF),
              static_cast<long>(188 - c.want.size()));
  }
  // G.711 (A-law 7, mu-law 8) has no stream type players read: video only, as without audio.
  for (int g711 : {7, 8}) EXPECT_EQ(PackPmt(7, g711), PackPmt(7, -1)) << g711;
  // Without video, a G.711 track leaves the table with no elements at all.
  EXPECT_EQ(PackPmt(-1, 7), PackPmt(-1, -1));
  Bytes none = PackPmt(-1, -1);
  // Index 7 is the low length byte, behind the 4 header bytes, pointer_field, table_id and the
  // high length byte.
  EXPECT_EQ(none[7], 13);  // section_length with no elements
}

Bytes Payload(size_t n) {
  Bytes b(n);
  // The step of 7 is odd, so the pattern repeats only after 256 bytes and a lost or shifted piece
  // shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Packets written again continue their PID's counter; packets without payload do not advance it.
TEST(ContinuityStamper, CountersRunOnPerPid) {
  ContinuityStamper st;
  Bytes psi = PackPat();
  Bytes pmt = PackPmt(7, 10);
  psi.insert(psi.end(), pmt.begin(), pmt.end());
  // Eighteen rounds go past the wrap: round 15 expects 0x1F and round 16 expects 0x10 again. Both
  // PIDs show the same value because each has its own counter.
  for (int round = 0; round < 18; ++round) {
    Bytes b = psi;
    st.Stamp(b);
    EXPECT_EQ(b[3], 0x10 | (round & 0x0F)) << round;
    EXPECT_EQ(b[188 + 3], 0x10 | (round & 0x0F)) << round;
    // Restoring the two counter bytes lets the full comparison prove that nothing else was
    // touched.
    b[3] = psi[3];
    b[188 + 3] = psi[188 + 3];
    EXPECT_EQ(b, psi) << "only the counters change";
  }
  Bytes adaptationOnly(188, 0xFF);
  adaptationOnly[0] = 0x47;
  adaptationOnly[1] = 0x01;
  adaptationOnly[2] = 0x00;
  adaptationOnly[3] = 0x25;  // adaptation field only, counter 5
  // A new stamper takes its start from the packet, here 5, and the second pass must still find 5.
  ContinuityStamper s2;
  for (int i = 0; i < 2; ++i) {
    Bytes b = adaptationOnly;
    s2.Stamp(b);
    EXPECT_EQ(b[3], 0x25);
  }
}

// Headers and payload take 4 + 14 + 10 = 28 bytes, so 160 are stuffing: length byte 0x9F, a flags
// byte and 158 times 0xFF. The PES length 0x12 is 10 + 5 + 3.
TEST(FramePack, SmallAudioFrameIsStuffedInOnePacket) {
  Bytes raw = Payload(10);
  Frame f{.Pts = 90000, .Dts = 90000, .Cc = 0, .Pid = 0x101, .Sid = 0xC0, .Raw = raw};
  Bytes out = f.Pack();
  ASSERT_EQ(out.size(), 188u);
  EXPECT_EQ(Head(out, 6), (Bytes{0x47, 0x41, 0x01, 0x31, 0x9F, 0x00}));
  EXPECT_EQ(std::count(out.begin() + 6, out.begin() + 164, 0xFF), 158);
  EXPECT_EQ(Bytes(out.begin() + 164, out.begin() + 178),
            (Bytes{0x00, 0x00, 0x01, 0xC0, 0x00, 0x12, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}));
  EXPECT_EQ(Bytes(out.begin() + 178, out.end()), raw);
  EXPECT_EQ(f.Cc, 1);
}

// The first packet has 12 + 19 = 31 bytes before the payload and carries 157, the second carries
// 184, and the last gets the remaining 59. That leaves 125 bytes to stuff, hence adaptation length
// 0x7C. The PES length 0x019D is 400 + 10 + 3.
TEST(FramePack, KeyFrameOverThreePackets) {
  Bytes raw = Payload(400);
  Frame f{.Pts = 93600, .Dts = 90000, .Cc = 15, .Pid = 0x100, .Sid = 0xE0, .Key = true, .Raw = raw};
  Bytes out = f.Pack();
  ASSERT_EQ(out.size(), 3 * 188u);
  EXPECT_EQ(Head(out, 31), (Bytes{0x47, 0x41, 0x00, 0x30, 0x07, 0x50, 0x00, 0x00, 0xAF, 0xC8, 0x00,
                                  0x00, 0x00, 0x00, 0x01, 0xE0, 0x01, 0x9D, 0x80, 0xC0, 0x0A, 0x31,
                                  0x00, 0x05, 0xDB, 0x41, 0x11, 0x00, 0x05, 0xBF, 0x21}));
  EXPECT_EQ(Bytes(out.begin() + 188, out.begin() + 192), (Bytes{0x47, 0x01, 0x00, 0x11}));
  EXPECT_EQ(Bytes(out.begin() + 376, out.begin() + 383), (Bytes{0x47, 0x01, 0x00, 0x32, 0x7C, 0x00, 0xFF}));
  // Starting from 15, Cc runs through 16, 17 and 18, whose low four bits are 0, 1 and 2.
  EXPECT_EQ(f.Cc, 18);  // counters 0, 1, 2 written
  // the payload comes back whole
  Bytes got(out.begin() + 31, out.begin() + 188);
  got.insert(got.end(), out.begin() + 192, out.begin() + 376);
  // Skips the 4 header bytes, the length byte and its 124 counted bytes.
  got.insert(got.end(), out.begin() + 376 + 5 + 124, out.end());
  EXPECT_EQ(got, raw);
}

TEST(FramePack, ExactFillAndOneByteRoom) {
  // PTS only: 4 + 14 header bytes leave 170 bytes of payload.
  Bytes exact = Payload(170);
  Frame f{.Pts = 1, .Dts = 1, .Pid = 0x101, .Sid = 0xC0, .Raw = exact};
  Bytes out = f.Pack();
  ASSERT_EQ(out.size(), 188u);
  EXPECT_EQ(out[3] & 0x30, 0x10);  // no adaptation field
  Bytes one = Payload(169);
  Frame g{.Pts = 1, .Dts = 1, .Pid = 0x101, .Sid = 0xC0, .Raw = one};
  out = g.Pack();
  ASSERT_EQ(out.size(), 188u);
  EXPECT_EQ(out[3] & 0x30, 0x30);
  EXPECT_EQ(out[4], 0x00);  // adaptation_field_length 0, no flags byte
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), (Bytes{0x00, 0x00, 0x01, 0xC0}));
}

TEST(FramePack, SmallKeyFrameKeepsPcrThenStuffingThenPes) {
  Bytes raw = Payload(20);
  Frame f{.Pts = 9000, .Dts = 9000, .Pid = 0x100, .Sid = 0xE0, .Key = true, .Raw = raw};
  Bytes out = f.Pack();
  ASSERT_EQ(out.size(), 188u);
  // Here 142 bytes: 12 up to the end of the PCR, 14 for a PES header with one time stamp, and 20
  // of payload are taken off.
  const size_t stuff = 188 - 12 - 14 - 20;
  EXPECT_EQ(out[4], 7 + stuff);
  EXPECT_EQ(out[5], 0x50);
  EXPECT_EQ(std::count(out.begin() + 12, out.begin() + 12 + static_cast<std::ptrdiff_t>(stuff), 0xFF),
            static_cast<long>(stuff));
  EXPECT_EQ(Bytes(out.begin() + 12 + stuff, out.begin() + 16 + stuff), (Bytes{0x00, 0x00, 0x01, 0xE0}));
  EXPECT_EQ(Bytes(out.end() - 20, out.end()), raw);
}

TEST(FramePack, TimeStampsHighBitsAndWrap) {
  Bytes raw = Payload(4);
  const uint64_t t = (uint64_t{1} << 32) + (uint64_t{1} << 30) + 12345;  // bits 32 and 30 set
  Frame f{.Pts = t, .Dts = t, .Pid = 0x101, .Sid = 0xC0, .Raw = raw};
  Bytes out = f.Pack();
  // The payload fills the last 4 bytes and the time stamp the 5 before it, so counting from the
  // end avoids the stuffing.
  const uint8_t* pts = out.data() + 188 - 4 - 5;
  // Bits 32 to 30 are 101, so the first group is 5.
  EXPECT_EQ(pts[0], 0x20 | (0x5 << 1) | 1);
  Frame g{.Pts = t + (uint64_t{1} << 33), .Dts = t + (uint64_t{1} << 33), .Pid = 0x101, .Sid = 0xC0, .Raw = raw};
  Bytes out2 = g.Pack();
  EXPECT_EQ(out, out2);  // written modulo 2^33
}

TEST(FramePack, LongPesHasZeroLength) {
  // A DTS equal to the PTS of 1 gives one time stamp and 8 counted header bytes; a DTS of 0
  // differs and gives 13. Both limits end at 65535: 65527 + 8 and 65522 + 13.
  for (auto [len, dts, want] : {std::tuple<size_t, uint64_t, int>{65527, 1, 0xFFFF}, {65528, 1, 0},
                                {65522, 0, 0xFFFF}, {65523, 0, 0}}) {
    Bytes raw = Payload(len);
    Frame f{.Pts = 1, .Dts = dts, .Pid = 0x100, .Sid = 0xE0, .Raw = raw};
    Bytes out = f.Pack();
    // Without a PCR the PES header starts at offset 4, and its length field is 4 bytes further on.
    int pesLen = out[4 + 4] << 8 | out[4 + 5];
    EXPECT_EQ(pesLen, want) << len;
  }
}

TEST(FramePack, PcrNeverNegative) {
  EXPECT_EQ(FramePcr(0, 0), 0u);
  // 209 * 300 = 62700 lies below 63000, where a plain unsigned subtraction would wrap to a huge
  // value.
  EXPECT_EQ(FramePcr(209, 0), 0u);
  EXPECT_EQ(FramePcr(7200, 0), 7200u * 300 - 63000);
  EXPECT_EQ(FramePcr(7200, 3600), 3600u * 300);
  Bytes raw = Payload(10);
  Frame f{.Pts = 0, .Dts = 0, .Pid = 0x100, .Sid = 0xE0, .Key = true, .Raw = raw};
  Bytes out = f.Pack();
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(FramePack, EmptyRawYieldsNothing) {
  Frame f{.Pid = 0x100, .Sid = 0xE0, .Raw = {}};
  EXPECT_TRUE(f.Pack().empty());
  // No packet was written, so no counter value may be used up.
  EXPECT_EQ(f.Cc, 0);
}

TEST(FrameDebugString, Format) {
  Bytes raw = {0x41, 0x42, 0x43};
  Frame f{.Pts = 2, .Dts = 1, .Cc = 3, .Pid = 0x100, .Sid = 0xE0, .Key = true, .Raw = raw};
  // Three bytes are fewer than the 8 the dump may show. Only the start is compared, which leaves
  // the tail of the dump line open.
  EXPECT_THAT(f.DebugString(), ::testing::StartsWith("sid=224, dts=1, pts=2, cc=3, key=true, len=3, payload=00000000  41 42 43"));
}

TEST(FileWriter, LifeCycle) {
  FileWriter w;
  // Runs before Create, to cover a writer that never had a file.
  EXPECT_EQ(w.Write(Bytes{1}), FileWriter::kErrFileNotExist);
  EXPECT_EQ(w.Dispose(), FileWriter::kErrFileNotExist);
  EXPECT_EQ(w.Name(), "");
  // The process id keeps test runs at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("ts_writer_" + std::to_string(::getpid()) + ".ts");
  ASSERT_EQ(w.Create(path.string()), "");
  EXPECT_EQ(w.Name(), path.string());
  EXPECT_EQ(w.Write(Bytes{1, 2, 3}), "");
  EXPECT_EQ(w.Dispose(), "");
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  std::filesystem::remove(path);
  EXPECT_NE(w.Create("/nonexistent-dir/x.ts"), "");
}

}  // namespace
}  // namespace mpegts
