/*
 * Encodes records or spells out their bytes, decodes them again and compares fields, sizes and
 * results. A Status is compared by address: nullptr is success, &needmoreError must leave the
 * reader at offset 0, and &parserError means that waiting for more bytes cannot help. Most broken
 * inputs are copies of a good encoding with one or two bytes changed, so byte indexes count from
 * the start code. Several tests decode into the same record repeatedly, as a demuxer does, so the
 * order of their steps matters where old values are kept.
 */
#include "vidadedav/pkg/mpegps/ps_packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace mpegps {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes a forwarding reference because ProgramStreamMap::Encode writes to its record; the caller's
// own object then keeps the computed length. The bytes are copied out before the writer goes away.
Bytes Encoded(auto&& rec) {
  BitStreamWriter w;
  rec.Encode(w);
  auto b = w.Bits();
  return Bytes(b.begin(), b.end());
}

std::string Dump(const Display& d) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  d.PrettyPrint(f);
  // open_memstream sets buf and len reliably only after a flush or close, so the stream is closed
  // before the string is built. The buffer then belongs to the caller and has to be freed.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(PsPackHeader, EncodeDecodeAndSplit) {
  PsPackHeader h;
  // Puts bits into each of the three groups the clock is split into: 4 in the top 3 bits, 0x5555
  // in the middle 15 and 0x2AAA in the low 15. A wrong shift in any group changes the result.
  h.SystemClockReferenceBase = (uint64_t{1} << 32) | (0x5555 << 15) | 0x2AAA;
  h.SystemClockReferenceExtension = 0x123;
  h.ProgramMuxRate = 0x3FFFF;
  h.PackStuffingLength = 2;
  Bytes b = Encoded(h);
  // 14 fixed bytes and 2 stuffing bytes.
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[14], 0xFF);
  EXPECT_EQ(b[15], 0xFF);

  // Split after the start code and 6 more bytes: need-more, reader back at the start.
  BitStream part{std::span(b).first(10)};
  PsPackHeader d;
  EXPECT_EQ(d.Decode(part), &needmoreError);
  EXPECT_EQ(part.ByteOffset(), 0);

  BitStream whole(b);
  ASSERT_EQ(d.Decode(whole), nullptr);
  EXPECT_EQ(whole.ByteOffset(), 16);
  EXPECT_FALSE(d.IsMpeg1);
  EXPECT_EQ(d.SystemClockReferenceBase, h.SystemClockReferenceBase);
  EXPECT_EQ(d.SystemClockReferenceExtension, 0x123);
  EXPECT_EQ(d.ProgramMuxRate, 0x3FFFFu);

  // Stuffing length 7 with 3 stuffing bytes present.
  Bytes s = b;
  // The low three bits of byte 13 hold the stuffing length. With 7 the element needs 14 + 7 = 21
  // bytes, but only 17 are there.
  s[13] = (s[13] & 0xF8) | 7;
  s.push_back(0xFF);
  BitStream st(s);
  EXPECT_EQ(d.Decode(st), &needmoreError);
  EXPECT_EQ(st.ByteOffset(), 0);

  // 0xC0 begins with bits 11, neither the 01 of MPEG-2 nor the 0010 of MPEG-1. All 14 bytes are
  // present, so the answer must be an error and not a request for more.
  Bytes bad = {0x00, 0x00, 0x01, 0xBA, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  BitStream bb(bad);
  EXPECT_EQ(d.Decode(bb), &parserError);
  Bytes wrong = {0x00, 0x00, 0x01, 0xBB, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  BitStream wb(wrong);
  EXPECT_EQ(d.Decode(wb), &errPackHeaderStart);
}

TEST(PsPackHeader, Mpeg1) {
  // 0010, SCR 90000, markers, mux rate 1
  Bytes b = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x05, 0xBF, 0x21, 0x80, 0x00, 0x03};
  BitStream bs(b);
  PsPackHeader h;
  ASSERT_EQ(h.Decode(bs), nullptr);
  EXPECT_TRUE(h.IsMpeg1);
  EXPECT_EQ(h.SystemClockReferenceBase, 90000u);
  // The 12-byte MPEG-1 header has no extension field; this pins the value reported in its place.
  EXPECT_EQ(h.SystemClockReferenceExtension, 1);
  EXPECT_EQ(h.ProgramMuxRate, 1u);
  EXPECT_EQ(Dump(h), "IsMpeg1:true\nsystem clock reference base:90000\nsystem clock reference extension:1\n"
                     "program mux rate:1\npack stuffing length:0\n");
}

TEST(SystemHeader, LengthRules) {
  SystemHeader h;
  h.RateBound = 1000;
  h.AudioBound = 1;
  h.VideoBound = 1;
  h.Streams = {{0xE0, 1, 400}, {0xC0, 0, 32}};
  Bytes b = Encoded(h);
  // 4 start code bytes, 2 length bytes, 6 fixed bytes and two 3-byte entries.
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(b[5], 12);  // 6 fixed bytes and two entries
  SystemHeader d;
  BitStream bs(b);
  ASSERT_EQ(d.Decode(bs), nullptr);
  ASSERT_EQ(d.Streams.size(), 2u);
  EXPECT_EQ(d.Streams[0].PStdBufferSizeBound, 400);
  EXPECT_EQ(d.RateBound, 1000u);

  SystemHeader one;
  one.Streams = {{0xE0, 0, 1}};
  EXPECT_EQ(Encoded(one)[5], 9);

  Bytes len13 = b;
  // After the 6 fixed bytes, 7 remain: two entries and one odd byte. The extra byte appended below
  // keeps this from being a mere lack of data.
  len13[5] = 13;
  len13.push_back(0);
  BitStream b13(len13);
  EXPECT_EQ(d.Decode(b13), &parserError);

  Bytes short1 = b;
  // Entries start at offset 12, so the second one is at 12 + 3 = 15.
  short1[15] = 0x00;  // the second entry starts with a 0 bit
  BitStream bs1(short1);
  EXPECT_EQ(d.Decode(bs1), &parserError);

  // Ends inside the first entry, although the length field promises 18 bytes in all.
  BitStream cut{std::span(b).first(14)};
  EXPECT_EQ(d.Decode(cut), &needmoreError);
  EXPECT_EQ(cut.ByteOffset(), 0);
}

TEST(ProgramStreamMap, EncodeDecode) {
  ProgramStreamMap m;
  m.CurrentNextIndicator = 1;
  m.StreamMap = {{0x1B, 0xE0, 0}, {0x90, 0xC0, 0}};
  Bytes b = Encoded(m);
  ASSERT_EQ(b.size(), 24u);
  // 2 flag bytes, two 2-byte length fields, 8 bytes of entries and a 4-byte CRC make 18.
  EXPECT_EQ((b[4] << 8) | b[5], 18);
  EXPECT_EQ(m.ElementaryStreamMapLength, 8);
  ProgramStreamMap d;
  BitStream bs(b);
  ASSERT_EQ(d.Decode(bs), nullptr);
  EXPECT_EQ(bs.ByteOffset(), 24);
  ASSERT_EQ(d.StreamMap.size(), 2u);
  EXPECT_EQ(d.StreamMap[1].StreamType, 0x90);
  EXPECT_EQ(d.StreamMap[1].ElementaryStreamId, 0xC0);
  // The dump names the stream type but prints the id in decimal: 224 is 0xE0.
  EXPECT_NE(Dump(d).find("elementary stream map length:8\n----ES stream 0\n    streamType:H264\n    elementary stream id:224\n"),
            std::string::npos);

  BitStream cut{std::span(b).first(20)};
  EXPECT_EQ(d.Decode(cut), &needmoreError);
  EXPECT_EQ(cut.ByteOffset(), 0);

  // A map length too short for its own fixed fields no longer wraps into a huge map.
  Bytes tiny = b;
  // The fixed fields and the CRC alone take 10 bytes, so 8 would leave -2 for the entries.
  tiny[5] = 8;
  BitStream bt(tiny);
  EXPECT_EQ(d.Decode(bt), &parserError);
  // An entry whose descriptors run past the map.
  Bytes over = b;
  // Byte 15 is the low byte of the first entry's descriptor length. 4 + 9 = 13 bytes cannot fit
  // the 8-byte map.
  over[15] = 9;
  BitStream bo(over);
  EXPECT_EQ(d.Decode(bo), &parserError);
}

// Encodes only the header and appends stuffing and payload by hand, so both lengths must count
// them beforehand. Flags 2 with 4 payload bytes give a header data length of 5 and a packet length
// of 3 + 5 + 4 = 12, 18 bytes in all. extraHeader raises both lengths.
Bytes PesBytes(uint8_t sid, uint8_t flags, uint64_t pts, uint64_t dts, const Bytes& payload, uint8_t extraHeader = 0) {
  PesPacket p;
  p.StreamId = sid;
  p.PtsDtsFlags = flags;
  p.Pts = pts;
  p.Dts = dts;
  p.PesHeaderDataLength = static_cast<uint8_t>((flags == 2 ? 5 : flags == 3 ? 10 : 0) + extraHeader);
  p.PesPacketLength = static_cast<uint16_t>(3 + p.PesHeaderDataLength + payload.size());
  Bytes b = Encoded(p);
  b.insert(b.end(), extraHeader, 0xFF);  // header stuffing
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(PesPacket, TimeStampsAndPayload) {
  Bytes payload = {1, 2, 3, 4};
  Bytes b = PesBytes(0xE0, 2, 90000, 0, payload);
  EXPECT_EQ(Bytes(b.begin() + 9, b.begin() + 14), (Bytes{0x21, 0x00, 0x05, 0xBF, 0x21}));
  PesPacket p;
  BitStream bs(b);
  ASSERT_EQ(p.Decode(bs), nullptr);
  EXPECT_EQ(p.Pts, 90000u);
  // With flags 2 no DTS is sent, so the decoder takes the PTS for it; the 0 passed to PesBytes
  // never reaches the stream.
  EXPECT_EQ(p.Dts, 90000u);
  EXPECT_EQ(Bytes(p.PesPayload.begin(), p.PesPayload.end()), payload);

  // Flags 0: the record keeps the earlier PTS, but says it had none of its own.
  Bytes none = PesBytes(0xC0, 0, 0, 0, payload);
  BitStream bn(none);
  ASSERT_EQ(p.Decode(bn), nullptr);
  EXPECT_EQ(p.Pts, 90000u);
  EXPECT_EQ(p.Dts, 90000u);
  EXPECT_FALSE(p.HasPts());

  const uint64_t big = (uint64_t{1} << 32) | (uint64_t{0x4321} << 15) | 0x1234;
  Bytes both = PesBytes(0xE0, 3, big, big - 3600, payload);
  BitStream b3(both);
  ASSERT_EQ(p.Decode(b3), nullptr);
  EXPECT_EQ(p.Pts, big);
  EXPECT_EQ(p.Dts, big - 3600);

  // Stuffing inside the header: the payload starts after the header data.
  Bytes stuffed = PesBytes(0xE0, 2, 9000, 0, payload, 3);
  // Header data length is 5 + 3 = 8, so the payload starts at 9 + 8 = 17, not right after the PTS
  // at 14.
  BitStream bsd(stuffed);
  ASSERT_EQ(p.Decode(bsd), nullptr);
  EXPECT_EQ(Bytes(p.PesPayload.begin(), p.PesPayload.end()), payload);

  BitStream cut{std::span(b).first(b.size() - 1)};
  EXPECT_EQ(p.Decode(cut), &needmoreError);
  EXPECT_EQ(cut.ByteOffset(), 0);
}

TEST(PesPacket, MalformedLengthsAreRejected) {
  Bytes payload = {1, 2, 3, 4};
  PesPacket p;
  // PES_packet_length smaller than its own header would wrap the payload length.
  Bytes wrap = PesBytes(0xE0, 2, 9000, 0, payload);
  wrap[4] = 0;
  // The 3 bytes after the length field and 5 bytes of PTS already need 8.
  wrap[5] = 5;
  BitStream bw(wrap);
  EXPECT_EQ(p.Decode(bw), &parserError);
  // Flags that ask for more fields than the header data holds.
  Bytes flags = PesBytes(0xE0, 2, 9000, 0, payload);
  // ESCR takes 6 more bytes: 5 + 6 = 11 are needed where the header data length says 5.
  flags[7] |= 0x20;  // ESCR as well
  BitStream bf(flags);
  EXPECT_EQ(p.Decode(bf), &parserError);
}

TEST(PesPacket, ZeroLengthTakesEverythingOnceEnoughFollows) {
  Bytes b = PesBytes(0xE0, 2, 9000, 0, {});
  // A length of 0 means the packet does not say where it ends. Behind the 14-byte header, 100
  // bytes are too few to settle it, while 65528 are accepted and all become payload.
  b[4] = b[5] = 0;
  Bytes few = b;
  few.resize(few.size() + 100, 7);
  PesPacket p;
  BitStream bf(few);
  EXPECT_EQ(p.Decode(bf), &needmoreError);
  Bytes many = b;
  many.resize(many.size() + 65533 - 5, 7);
  BitStream bm(many);
  ASSERT_EQ(p.Decode(bm), nullptr);
  EXPECT_EQ(p.PesPayload.size(), 65528u);
}

TEST(PesPacket, Mpeg1Forms) {
  // two stuffing bytes and 0x0F: no time stamps, H = 3
  Bytes plain = {0x00, 0x00, 0x01, 0xC0, 0x00, 0x05, 0xFF, 0xFF, 0x0F, 0xAA, 0xBB};
  PesPacket p;
  p.Pts = 77;
  BitStream b1(plain);
  ASSERT_EQ(p.DecodeMpeg1(b1), nullptr);
  // Of the 5 bytes the packet length counts, 3 are header, which leaves 2.
  EXPECT_EQ(Bytes(p.PesPayload.begin(), p.PesPayload.end()), (Bytes{0xAA, 0xBB}));
  EXPECT_FALSE(p.HasPts());
  // STD buffer then PTS
  Bytes timed = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x08, 0x40, 0x20, 0x21, 0x00, 0x05, 0xBF, 0x21, 0x99};
  BitStream b2(timed);
  ASSERT_EQ(p.DecodeMpeg1(b2), nullptr);
  EXPECT_EQ(p.Pts, 90000u);
  EXPECT_TRUE(p.HasPts());
  // 8 bytes less 2 for the STD buffer and 5 for the PTS leave 1.
  EXPECT_EQ(p.PesPayload.size(), 1u);
  // a header that runs past its packet
  Bytes over = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x21, 0x00, 0x05, 0xBF, 0x21};
  // The length allows 3 bytes while the PTS needs 5. Its bytes are all in the buffer, so only the
  // length check can refuse it.
  BitStream b3(over);
  EXPECT_EQ(p.DecodeMpeg1(b3), &parserError);
  // endless stuffing
  Bytes stuffing(6, 0xFF);
  stuffing[0] = 0;
  stuffing[1] = 0;
  stuffing[2] = 1;
  stuffing[3] = 0xC0;
  stuffing[4] = 0;
  // Matches the 30 bytes of 0xFF that fill the packet, so no byte ends the stuffing and nothing is
  // missing from the input.
  stuffing[5] = 30;
  stuffing.resize(36, 0xFF);
  BitStream b4(stuffing);
  EXPECT_EQ(p.DecodeMpeg1(b4), &parserError);
}

TEST(PesPacket, PrettyPrint) {
  PesPacket p;
  // 14 bytes make three full rows of four, which are compared below, and a last row of two, which
  // is not.
  Bytes payload(14, 0xAB);
  p.StreamId = 0xE0;
  p.PtsDtsFlags = 2;
  p.Pts = 5;
  // PesPayload is only a view, so payload has to live until the dump is done.
  p.PesPayload = payload;
  std::string s = Dump(p);
  EXPECT_NE(s.find("pes header data length:0\nPTS:5\npes packet data byte:\n  size: 14\n  data:\n      0xab 0xab 0xab 0xab \n"
                   "      0xab 0xab 0xab 0xab \n      0xab 0xab 0xab 0xab \n"),
            std::string::npos)
      << s;
}

TEST(DirectoryAndCommonPes, SkipByLength) {
  Bytes d = {0x00, 0x00, 0x01, 0xFF, 0x00, 0x02, 0x11, 0x22};
  ProgramStreamDirectory psd;
  BitStream bs(d);
  ASSERT_EQ(psd.Decode(bs), nullptr);
  EXPECT_TRUE(bs.EOS());
  BitStream cut{std::span(d).first(7)};
  EXPECT_EQ(psd.Decode(cut), &needmoreError);
  Bytes c = {0x00, 0x00, 0x01, 0xBE, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0x42};
  CommonPesPacket cp;
  BitStream bc(c);
  ASSERT_EQ(cp.Decode(bc), nullptr);
  // 6 + 3 = 9: the trailing 0x42 belongs to whatever comes next and stays unread.
  EXPECT_EQ(bc.ByteOffset(), 9);
  EXPECT_EQ(cp.StreamId, 0xBE);
}

}  // namespace
}  // namespace mpegps
