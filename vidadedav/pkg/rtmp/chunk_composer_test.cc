/*
 * Checks the chunk reader by feeding it byte strings and comparing the messages it hands back.
 * Most inputs come from Message2Chunks, so the writer and the reader are tested against one
 * another; where a special sequence is wanted, the header bytes are spelled out by hand. Feed
 * drives a new composer over one input in pieces of a chosen size, so no chunk size or earlier
 * header carries over between runs. FeedBoth repeats that with three piece sizes, because the
 * state the parser keeps between calls must not depend on where the bytes were cut.
 */
#include "vidadedav/pkg/rtmp/chunk_composer.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/rtmp/chunk_divider.h"

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

struct Got {
  base::RtmpHeader h;
  Bytes payload;
};

// Feeds the bytes whole, then one byte at a time: both must give the same messages.
struct Run {
  std::vector<Got> msgs;
  // Empty when the whole input was accepted, otherwise the error that ended the feeding early.
  Error err;
  // The peer chunk size in force after the last byte, which shows whether a Set Chunk Size message
  // took effect.
  uint32_t chunkSize = 0;
};
Run Feed(const Bytes& in, size_t piece, ChunkLimits lim = {}, uint32_t peerChunk = 128) {
  Run r;
  ChunkComposer c(lim);
  c.SetPeerChunkSize(peerChunk);
  auto cb = [&](Stream& s) -> Error {
    // Bytes() is a view into the composer's storage, so the payload is copied to outlive both the
    // callback and the composer.
    r.msgs.push_back({s.header, Bytes(s.msg.Bytes().begin(), s.msg.Bytes().end())});
    return {};
  };
  // An error is final for a composer, so feeding stops there and the messages delivered before it
  // are kept. Ten bytes with piece 7 go in as 7 and then 3.
  for (size_t i = 0; i < in.size() && !r.err; i += piece) {
    r.err = c.Feed(std::span<const uint8_t>(in).subspan(i, std::min(piece, in.size() - i)), cb);
  }
  r.chunkSize = c.PeerChunkSize();
  return r;
}
std::vector<Run> FeedBoth(const Bytes& in, ChunkLimits lim = {}, uint32_t peerChunk = 128) {
  // A piece of in.size() + 1 hands everything over in one call; 7 cuts headers and payloads at
  // shifting places.
  return {Feed(in, in.size() + 1, lim, peerChunk), Feed(in, 1, lim, peerChunk), Feed(in, 7, lim, peerChunk)};
}

base::RtmpHeader H(int64_t csid, uint32_t len, uint8_t type, uint32_t ts, int64_t sid = 1) {
  base::RtmpHeader h;
  h.Csid = csid;
  h.MsgLen = len;
  h.MsgTypeId = type;
  h.TimestampAbs = ts;
  h.MsgStreamId = sid;
  return h;
}
Bytes Payload(size_t n) {
  Bytes b(n);
  // The values run 1, 8, 15 and repeat only after 256 bytes, so a lost, doubled or shifted
  // 128-byte chunk shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}
void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

TEST(ChunkComposer, ChunkStreamIdForms) {
  // Both ends of the three basic header forms: 3 and 63 fit in one byte, 64 and 319 take two, 320
  // and 65599 (64 + 65535) take three.
  for (int64_t csid : {3, 63, 64, 319, 320, 65599}) {
    Bytes p = Payload(10);
    Bytes in = Message2Chunks(p, H(csid, 10, 9, 40), nullptr, 128);
    for (auto& r : FeedBoth(in)) {
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.msgs.size(), 1u) << csid;
      EXPECT_EQ(r.msgs[0].h.Csid, csid);
      EXPECT_EQ(r.msgs[0].h.TimestampAbs, 40u);
      EXPECT_EQ(r.msgs[0].h.MsgStreamId, 1);
      EXPECT_EQ(r.msgs[0].payload, p);
    }
  }
  // 0xC1 0x00 0x01: format 3, id 64 + 256.
  auto r = Feed({0xC1, 0x00, 0x01}, 3);
  // Nothing came before on this chunk stream, so the format 3 header has no length to inherit: it
  // counts as 0 and an empty message is delivered at once.
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].h.Csid, 320);
  EXPECT_EQ(r.msgs[0].h.MsgLen, 0u);
}

TEST(ChunkComposer, SplitsAndFollowsChunkSize) {
  Bytes p = Payload(300);
  for (uint32_t cs : {128u, 4096u}) {
    Bytes in = Message2Chunks(p, H(6, 300, 8, 0), nullptr, cs);
    // At 128 the payload goes as 128 + 128 + 44, with a 12-byte header and two 1-byte
    // continuations; at 4096 it is 12 + 300 = 312.
    EXPECT_EQ(in.size(), cs == 128 ? 300u + 12 + 1 + 1 : 312u);
    for (auto& r : FeedBoth(in, {}, cs)) {
      ASSERT_EQ(r.msgs.size(), 1u);
      EXPECT_EQ(r.msgs[0].payload, p);
    }
  }
  // Set Chunk Size 4096 after the first 128 bytes of a message: the rest comes in one chunk.
  Bytes in;
  Bytes first = Message2Chunks(p, H(6, 300, 8, 0), nullptr, 128);
  // Exactly the first chunk, so the message on stream 6 is half gathered when the control message
  // on stream 2 cuts in.
  in.insert(in.end(), first.begin(), first.begin() + 12 + 128);
  Bytes scs = {0, 0, 0x10, 0};
  Append(in, Message2Chunks(scs, H(2, 4, 1, 0, 0), nullptr, 128));
  // 0xC6 is format 3 on chunk stream 6. The 172 bytes left fit one chunk only if the new size also
  // applies to a message already under way; at 128 the reader would take a payload byte for a
  // header.
  in.push_back(0xC6);
  in.insert(in.end(), p.begin() + 128, p.end());
  for (auto& r : FeedBoth(in)) {
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.msgs.size(), 2u);
    // The control message completes first, and it reaches the callback as well as changing the
    // reader's chunk size.
    EXPECT_EQ(r.msgs[0].h.MsgTypeId, 1);
    EXPECT_EQ(r.msgs[1].payload, p);
    EXPECT_EQ(r.chunkSize, 4096u);
  }
}

TEST(ChunkComposer, TimestampsExtendedAndDeltas) {
  Bytes p = Payload(300);
  // Format 0 with an extended timestamp; continuation chunks carry it too.
  Bytes in = Message2Chunks(p, H(7, 300, 9, 0x01000000), nullptr, 128);
  // Three chunks: 12 + 4 header bytes on the first, 1 + 4 on each of the two continuations.
  EXPECT_EQ(in.size(), 300u + 16 + 5 + 5);
  // Then a format 1 with an extended delta: 0x01000000 + 0x01000000.
  base::RtmpHeader prev = H(7, 300, 9, 0x01000000);
  // The length differs from the previous one, which makes the writer choose format 1. An absolute
  // time sent there would be read as 0x03000000.
  base::RtmpHeader next = H(7, 10, 9, 0x02000000);
  Bytes p2 = Payload(10);
  Append(in, Message2Chunks(p2, next, &prev, 128));
  for (auto& r : FeedBoth(in)) {
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(r.msgs[0].h.TimestampAbs, 0x01000000u);
    EXPECT_EQ(r.msgs[0].payload, p);
    EXPECT_EQ(r.msgs[1].h.TimestampAbs, 0x02000000u);
  }
  // Format 1 with extended delta after a message at 1000 gives 1000 + 0x01000000.
  Bytes a = Message2Chunks(p2, H(4, 10, 8, 1000), nullptr, 128);
  // 0x44 is format 1 on stream 4. FF FF FF says that the delta follows the header; then come
  // length 10, type 8 and the delta 0x01000000.
  Bytes f1 = {0x44, 0xFF, 0xFF, 0xFF, 0, 0, 10, 8, 0x01, 0, 0, 0};
  Append(f1, p2);
  Append(a, f1);
  auto r = Feed(a, 1);
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(r.msgs[1].h.TimestampAbs, 1000u + 0x01000000u);
  // Format 3 starting a new message repeats the last delta (40) or the absolute time (1000).
  Bytes d = Message2Chunks(p2, H(4, 10, 8, 1000), nullptr, 128);
  // 0x84 is format 2 on stream 4: just a 3-byte delta, with length and type taken from the message
  // before.
  Bytes f2 = {0x84, 0, 0, 40};
  Append(f2, p2);
  Append(d, f2);
  // 0xC4 carries no time, so the delta is added once more: 1040 + 40 = 1080.
  d.push_back(0xC4);
  Append(d, p2);
  r = Feed(d, 3);
  ASSERT_EQ(r.msgs.size(), 3u);
  EXPECT_EQ(r.msgs[1].h.TimestampAbs, 1040u);
  EXPECT_EQ(r.msgs[2].h.TimestampAbs, 1080u);
  Bytes e = Message2Chunks(p2, H(4, 10, 8, 1000), nullptr, 128);
  // No delta has come since the format 0 header, so its time serves as one: 1000 + 1000 = 2000.
  e.push_back(0xC4);
  Append(e, p2);
  r = Feed(e, 5);
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(r.msgs[1].h.TimestampAbs, 2000u);
}

// Builds one aggregate entry: type, 3-byte length, time with its top byte last, 3-byte stream id,
// body and a 4-byte trailer. The length is written into one byte, so a body must stay below 256
// bytes. The trailer is left zero.
Bytes SubMsg(uint8_t type, uint32_t ts, const Bytes& body) {
  Bytes b = {type, 0, 0, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
             static_cast<uint8_t>(ts), static_cast<uint8_t>(ts >> 24), 0, 0, 0};
  Append(b, body);
  for (int i = 0; i < 4; ++i) b.push_back(0);
  return b;
}

TEST(ChunkComposer, AggregateSplitsIntoViews) {
  Bytes agg = SubMsg(9, 500, Payload(5));
  Append(agg, SubMsg(8, 540, Payload(3)));
  Append(agg, SubMsg(9, 580, Payload(1)));
  Bytes in = Message2Chunks(agg, H(4, static_cast<uint32_t>(agg.size()), 22, 10000), nullptr, 128);
  for (auto& r : FeedBoth(in)) {
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.msgs.size(), 3u);
    // The first entry's time, 500, is the base and maps to the aggregate's own 10000. The others
    // keep their distance: 10000 + (540 - 500) = 10040.
    EXPECT_EQ(r.msgs[0].h.TimestampAbs, 10000u);
    EXPECT_EQ(r.msgs[1].h.TimestampAbs, 10040u);
    EXPECT_EQ(r.msgs[2].h.TimestampAbs, 10080u);
    EXPECT_EQ(r.msgs[1].h.MsgTypeId, 8);
    EXPECT_EQ(r.msgs[1].payload, Payload(3));
  }
  // Drops half of the last trailer. The third body is complete by then, so three messages arrive
  // before the error.
  Bytes cut(agg.begin(), agg.end() - 2);
  in = Message2Chunks(cut, H(4, static_cast<uint32_t>(cut.size()), 22, 10000), nullptr, 128);
  auto r = Feed(in, in.size());
  EXPECT_EQ(r.msgs.size(), 3u);
  ASSERT_TRUE(r.err.Is(ErrRtmpShortBuffer));
  EXPECT_NE(r.err.Text().find("parse rtmp aggregate prev message size"), std::string::npos);
}

TEST(ChunkComposer, PayloadsOutliveTheCallback) {
  ChunkComposer c;
  std::vector<base::RtmpMsg> kept;
  Bytes in;
  for (uint32_t i = 0; i < 3; ++i) {
    Bytes p = Payload(200 + i);
    // For i = 0 the time wraps around, but prev is not passed then. Later lengths grow by one,
    // which gives format 1 headers with a delta of 20.
    base::RtmpHeader prev = H(6, 200 + i - 1, 8, (i - 1) * 20);
    Append(in, Message2Chunks(p, H(6, 200 + i, 8, i * 20), i ? &prev : nullptr, 128));
  }
  ASSERT_FALSE(c.Feed(in, [&](Stream& s) -> Error {
    kept.push_back(s.toAvMsg());
    return {};
  }));
  ASSERT_EQ(kept.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].Payload.ToVector(), Payload(200 + i));
  EXPECT_EQ(kept[2].Header.TimestampAbs, 40u);
}

TEST(ChunkComposer, HostilePeersAreRefused) {
  struct Case {
    const char* name;
    Bytes in;
    ChunkLimits lim;
    Error want;
  };
  Bytes scs0 = Message2Chunks(Bytes{0, 0, 0, 0}, H(2, 4, 1, 0, 0), nullptr, 128);
  Bytes scsBig = Message2Chunks(Bytes{0x80, 0, 0, 0}, H(2, 4, 1, 0, 0), nullptr, 128);
  Bytes manyStreams;
  // Format 3 headers for ids 3 to 12: a single byte is enough to open a chunk stream, so the ids
  // have to be bounded.
  for (int i = 0; i < 10; ++i) manyStreams.push_back(static_cast<uint8_t>(0xC0 | (3 + i)));
  // Announces 16 MB and then sends bytes without end.
  Bytes big = {0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0};
  // The announced length is within the default MaxMsgLen, so the limit on held bytes has to stop
  // this: 100 parts of 128 bytes are 12800, far above 4096.
  Bytes flood = big;
  for (int i = 0; i < 100; ++i) {
    Bytes part(128, 0x11);
    Append(flood, part);
    flood.push_back(0xC6);
  }
  // A new header with a smaller length while a message is half gathered.
  Bytes shrink = Message2Chunks(Payload(300), H(6, 300, 8, 0), nullptr, 128);
  shrink.resize(12 + 128);
  // 0x46 is format 1 on the same stream, announcing 10 bytes when 128 are already held.
  Append(shrink, Bytes{0x46, 0, 0, 0, 0, 0, 10, 8});
  std::vector<Case> cases = {
      {"chunk size 0", scs0, {}, ErrInvalidChunkSize},
      {"chunk size 2^31", scsBig, {}, ErrInvalidChunkSize},
      {"too many chunk streams", manyStreams, {.MaxChunkStreams = 4}, ErrTooManyChunkStreams},
      {"message too large", big, {.MaxMsgLen = 1 << 20}, ErrMsgTooLarge},
      {"connection bytes", flood, {.MaxConnBytes = 4096}, ErrConnBufferLimit},
      {"shrinking length", shrink, {}, ErrRtmpShortBuffer},
  };
  for (auto& c : cases) {
    // Whole and byte by byte, so that a limit holds however the bytes are cut.
    for (size_t piece : {c.in.size(), size_t{1}}) {
      auto r = Feed(c.in, piece, c.lim);
      EXPECT_TRUE(r.err.Is(c.want)) << c.name << ": " << r.err.Text();
    }
  }
  // Set Chunk Size shorter than 4 bytes: size kept, message still delivered.
  auto r = Feed(Message2Chunks(Bytes{0, 1}, H(2, 2, 1, 0, 0), nullptr, 128), 1);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.chunkSize, 128u);
}

TEST(ChunkComposer, CallbackErrorEndsFeed) {
  ChunkComposer c;
  Error mine = Error::New("mine");
  Bytes in = Message2Chunks(Payload(4), H(6, 4, 8, 0), nullptr, 128);
  EXPECT_TRUE(c.Feed(in, [&](Stream&) { return mine; }).Is(mine));
}

}  // namespace
}  // namespace rtmp
