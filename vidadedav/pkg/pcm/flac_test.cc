/*
 * Checks the G.711 to FLAC conversion from three sides: exact header and frame bytes, the decoding
 * and number-coding helpers alone, and whole streams judged by outside tools. Tests that feed one
 * converter several times depend on the order of calls, because its running sample number is coded
 * into each frame and changes the frame's size. The last test joins a stream header and frames of
 * mixed length into one file, and needs the flac and ffmpeg programs.
 */
#include "vidadedav/pkg/pcm/flac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fmp4/peer.h"

namespace pcm {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PcmFlac, FirstAndSecondFrameOf160AlawBytes) {
  Flac f(8000, kCodecIdG711A);
  Bytes in(160, 0xD5);
  auto a = f.Encoder(in);
  // sync + variable blocking, block-size code 7 / rate code 4, mono 16 bit, sample number 0,
  // block size - 1 = 159, CRC-8, VERBATIM subframe header
  Bytes head = {0xFF, 0xF9, 0x74, 0x08, 0x00, 0x00, 0x9F, 0x68, 0x02};
  // 8 bytes of frame header, 1 of subframe header, 2 * 160 of samples and 2 of CRC-16 make 331.
  ASSERT_EQ(a.size(), 331u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), head);
  EXPECT_EQ(a[9], 0x00);  // 0xD5 -> 8
  EXPECT_EQ(a[10], 0x08);
  // The second frame starts at sample 160, whose coded form takes two bytes, so it is one byte
  // longer: binary 10 100000 is split into 110 00010 and 10 100000.
  auto b = f.Encoder(in);
  ASSERT_EQ(b.size(), 332u);
  EXPECT_EQ(b[4], 0xC2);  // sample number 160 in coded form
  EXPECT_EQ(b[5], 0xA0);
  EXPECT_EQ(f.SampleNumber(), 320u);
}

// A-law codes are XORed with 0x55 first, so 0xD5 becomes 0x80, the smallest positive level. Mu-law
// has two codes of zero magnitude: 0xFF must give 0 and 0x7F must give -1.
TEST(PcmFlac, G711Decoding) {
  struct Case {
    bool alaw;
    uint8_t in;
    int16_t want;
  } cases[] = {
      {true, 0xD5, 8}, {true, 0x55, -8}, {true, 0xAA, 32256}, {true, 0x2A, -32256},
      {false, 0xFF, 0}, {false, 0x7F, -1}, {false, 0x80, 32124}, {false, 0x00, -32124},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.alaw ? AlawToLinear(c.in) : UlawToLinear(c.in), c.want) << int(c.in) << " alaw=" << c.alaw;
  }
}

// The values sit around the length steps. 55296 to 57343 and 1114112 are not valid Unicode
// characters, but here they are plain numbers and must be coded like their neighbours.
TEST(PcmFlac, CodedNumberLengths) {
  struct Case {
    uint64_t v;
    size_t len;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {2047, 2}, {2048, 3}, {55296, 3}, {57343, 3}, {65535, 3},
               {65536, 4}, {1114112, 4}, {(1u << 21), 5}, {(1u << 26), 6}, {(1ull << 31), 7}, {(1ull << 36) - 1, 7}};
  for (const auto& c : cases) {
    uint8_t out[8];
    EXPECT_EQ(PutFlacCodedNumber(out, c.v), c.len) << c.v;
    // The leading byte says how many continuation bytes follow.
    if (c.len > 1) EXPECT_EQ(std::countl_one(out[0]), static_cast<int>(c.len == 7 ? 7 : c.len));
  }
}

TEST(PcmFlac, InputsWithoutFrame) {
  Flac odd(11025, kCodecIdG711A);
  EXPECT_TRUE(odd.Encoder(Bytes(160, 0xD5)).empty());
  Flac f(8000, kCodecIdG711U);
  EXPECT_TRUE(f.Encoder({}).empty());
  EXPECT_TRUE(f.Encoder(Bytes(kMaxFlacFrameSamples + 1, 0xFF)).empty());
  EXPECT_EQ(f.SampleNumber(), 0u);
  // The rejected inputs left the sample number at 0, so it takes one byte and the overhead is 8 +
  // 1 + 2 = 11 bytes.
  EXPECT_EQ(f.Encoder(Bytes(kMaxFlacFrameSamples, 0xFF)).size(), 2 * kMaxFlacFrameSamples + 11);
  Flac other(8000, 10);
  EXPECT_TRUE(other.Encoder(Bytes(10, 0)).empty());
}

TEST(PcmFlac, Header) {
  Flac f(8000, kCodecIdG711A);
  auto h = f.GetHeader(false);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 12), (Bytes{0x80, 0x00, 0x00, 0x22, 0x80, 0x00, 0x80, 0x00}));
  // The top 20 bits, 0x01F40, are 8000 Hz; then come channels - 1 = 0 in 3 bits and bits per
  // sample - 1 = 15 in 5 bits.
  EXPECT_EQ(Bytes(h.begin() + 18, h.begin() + 22), (Bytes{0x01, 0xF4, 0x00, 0xF0}));
  auto m = f.GetHeader(true);
  EXPECT_EQ(std::memcmp(m.data(), "fLaC", 4), 0);
}

// A FLAC file made of our frames passes `flac -t`, and its samples equal ffmpeg's own decoding
// of the same G.711 input.
TEST(PcmFlac, PeerFlacAndFfmpegAgree) {
  struct Case {
    const char* fmt;
    uint8_t codec;
  } cases[] = {{"alaw", kCodecIdG711A}, {"mulaw", kCodecIdG711U}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    fmp4peer::TempDir dir;
    std::string g711 = dir / "in.g711";
    ASSERT_EQ(fmp4peer::Run("ffmpeg -v error -y -f lavfi -i sine=f=440:r=8000:d=1.5 -ar 8000 -ac 1 -f " +
                            std::string(c.fmt) + " " + g711).rc, 0);
    auto in = fmp4peer::ReadFile(g711);
    ASSERT_GT(in.size(), 1000u);
    Flac f(8000, c.codec);
    auto hdr = f.GetHeader(true);
    Bytes file(hdr.begin(), hdr.end());
    // Frames of varying length, as RTMP messages deliver them.
    size_t sizes[] = {160, 320, 1, 80, 4000};
    for (size_t off = 0, k = 0; off < in.size(); ++k) {
      // The last slice is cut to what is left: of 12000 bytes, the fifteenth slice gets 2317 and
      // not 4000.
      size_t n = std::min(sizes[k % 5], in.size() - off);
      auto fr = f.Encoder(std::span<const uint8_t>(in).subspan(off, n));
      ASSERT_FALSE(fr.empty());
      file.insert(file.end(), fr.begin(), fr.end());
      off += n;
    }
    std::string flacPath = dir / "out.flac";
    fmp4peer::WriteFile(flacPath, file);
    auto t = fmp4peer::Run("flac -s -t " + flacPath);
    EXPECT_EQ(t.rc, 0) << t.out;
    std::string ours = dir / "ours.raw", ref = dir / "ref.raw";
    auto d = fmp4peer::Run("ffmpeg -v error -y -i " + flacPath + " -f s16le " + ours);
    ASSERT_EQ(d.rc, 0) << d.out;
    ASSERT_EQ(fmp4peer::Run("ffmpeg -v error -y -f " + std::string(c.fmt) + " -ar 8000 -ac 1 -i " + g711 +
                            " -f s16le " + ref).rc, 0);
    auto a = fmp4peer::ReadFile(ours), b = fmp4peer::ReadFile(ref);
    EXPECT_EQ(a.size(), in.size() * 2);
    EXPECT_TRUE(a == b);
  }
}

}  // namespace
}  // namespace pcm
