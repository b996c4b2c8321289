/*
 * Checks the bytes the chunk writer produces: header lengths, format choice, extended times and
 * where a payload is cut. Expected sizes are written as plain sums, so a changed header form shows
 * up as a wrong total. The last test sends the packer's output through one ChunkComposer, which
 * keeps its state from message to message like a real connection.
 */
#include "vidadedav/pkg/rtmp/chunk_divider.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/message_packer.h"

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

base::RtmpHeader H(int64_t csid, uint32_t len, uint8_t type, uint32_t ts, int64_t sid = 1) {
  base::RtmpHeader h;
  h.Csid = csid;
  h.MsgLen = len;
  h.MsgTypeId = type;
  h.TimestampAbs = ts;
  h.MsgStreamId = sid;
  return h;
}

TEST(ChunkDivider, CutsAtLocalChunkSize) {
  struct Case {
    uint32_t ts;
    size_t total;
    size_t firstHeader;
    size_t contHeader;
  };
  // 10000 bytes are cut as 4096 + 4096 + 1808. Short times give 10000 + 12 + 1 + 1 = 10014,
  // extended ones 10000 + 16 + 5 + 5 = 10026. 0xFFFFFF is the smallest time that needs the
  // extended field.
  for (auto c : {Case{40, 10014, 12, 1}, Case{0x01000000, 10026, 16, 5}, Case{0xFFFFFF, 10026, 16, 5}}) {
    Bytes p(10000, 0xAB);
    Bytes out = Message2Chunks(p, H(6, 10000, 9, c.ts), nullptr, 4096);
    ASSERT_EQ(out.size(), c.total) << c.ts;
    if (c.firstHeader == 16) {
      EXPECT_EQ(out[1], 0xFF);  // the 3-byte field holds 0xFFFFFF
      EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16),
                (Bytes{uint8_t(c.ts >> 24), uint8_t(c.ts >> 16), uint8_t(c.ts >> 8), uint8_t(c.ts)}));
    }
    // The first byte after the first chunk's payload, where the continuation header starts.
    size_t cont = c.firstHeader + 4096;
    EXPECT_EQ(out[cont], 0xC6);
    if (c.contHeader == 5) { EXPECT_EQ(out[cont + 1], uint8_t(c.ts >> 24)); }
  }
  EXPECT_TRUE(Message2Chunks({}, H(6, 0, 9, 0), nullptr, 4096).empty());
}

TEST(ChunkDivider, HeaderForms) {
  uint8_t out[18];
  struct Case {
    int64_t csid;
    size_t basic;
  };
  for (auto c : {Case{63, 1}, Case{64, 2}, Case{319, 2}, Case{320, 3}}) {
    // Without a previous header the format is 0: time 3, length 3, type 1 and stream id 4 make the
    // 11 bytes after the basic header.
    EXPECT_EQ(calcHeader(H(c.csid, 1, 9, 0), nullptr, out), c.basic + 11) << c.csid;
    if (c.csid == 320) {
      EXPECT_EQ(out[0], 0x01);
      EXPECT_EQ(out[1], 0x00);
      EXPECT_EQ(out[2], 0x01);
    }
  }
  base::RtmpHeader prev = H(6, 100, 9, 1000);
  // Four changes against the same prev: time alone gives 1 + 3 bytes, nothing gives 1, the length
  // gives 1 + 7, and another message stream id gives the full 12.
  EXPECT_EQ(calcHeader(H(6, 100, 9, 1040), &prev, out), 4u);
  // Format 2 in the top two bits (0x80) and chunk stream 6.
  EXPECT_EQ(out[0], 0x86);
  EXPECT_EQ(out[3], 40);
  EXPECT_EQ(calcHeader(H(6, 100, 9, 1000), &prev, out), 1u);
  EXPECT_EQ(calcHeader(H(6, 50, 9, 1000), &prev, out), 8u);
  EXPECT_EQ(calcHeader(H(6, 100, 9, 1000, 2), &prev, out), 12u);
}

// What the packer writes reads back through the chunk reader with the same body.
TEST(MessagePacker, CommandsReadBack) {
  MessagePacker p;
  ChunkComposer c;
  // Must match the packer's chunk size before the first byte: at the default 128 the reader would
  // look for a header inside a longer body.
  c.SetPeerChunkSize(4096);
  std::vector<base::RtmpMsg> got;
  auto cb = [&](Stream& s) -> Error {
    got.push_back(s.toAvMsg());
    return {};
  };
  auto res = p.writeConnectResult(1, 0);
  EXPECT_LE(res.size(), 12u + 4096u);
  EXPECT_EQ(res[0], 0x03);
  ASSERT_FALSE(c.Feed(res, cb));
  ASSERT_EQ(got.size(), 1u);
  auto s = amf0::ReadString(got[0].Payload);
  EXPECT_EQ(s.value, "_result");
  ASSERT_FALSE(c.Feed(p.writeOnStatusPublish(1), cb));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header.Csid, 5);
  EXPECT_EQ(got[1].Header.MsgStreamId, 1);
  // A body of exactly 4096 bytes is one chunk; 4097 bytes are two.
  Bytes b4096(4096, 1), b4097(4097, 1);
  EXPECT_EQ(p.writeRaw(3, 20, 0, b4096).size(), 12u + 4096);
  // Header, full chunk, one-byte continuation header, last byte.
  EXPECT_EQ(p.writeRaw(3, 20, 0, b4097).size(), 12u + 4096 + 1 + 1);
  ASSERT_FALSE(c.Feed(p.writeRaw(3, 20, 0, b4097), cb));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Payload.size(), 4097u);
  // Control messages: Set Chunk Size 4096, peer bandwidth.
  auto scs = p.writeProtocolControlMessage(1, 4096);
  // Chunk stream 2, time 0, length 4, type 1, stream id 0, then 4096 as 0x00001000.
  EXPECT_EQ(Bytes(scs.begin(), scs.end()), (Bytes{0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}));
  auto pb = p.writePeerBandwidth(5000000, 2);
  // A 12-byte header, the 4-byte value and one byte for the second argument.
  EXPECT_EQ(pb.size(), 17u);
  EXPECT_EQ(pb[16], 2);
}

}  // namespace
}  // namespace rtmp
