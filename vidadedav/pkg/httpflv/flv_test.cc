/*
 * Checks the FLV code by round trips: tags packed by PackHttpflvTag are fed back through TagReader
 * in pieces of several sizes, and the fields, payload and predicates are compared. Further tests
 * cover refused streams and the file writer, whose output is measured on disk.
 */
#include "vidadedav/pkg/httpflv/flv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace httpflv {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds in to a fresh reader, piece bytes at a time, and stops at the first error, returning the
// tags completed until then. piece must be above 0 or the loop would not advance.
std::vector<Tag> ReadAll(const Bytes& in, size_t piece, bool fileHeader, Error* err, uint32_t max = 16u << 20) {
  std::vector<Tag> out;
  TagReader r(fileHeader, max);
  for (size_t i = 0; i < in.size(); i += piece) {
    *err = r.Feed(std::span<const uint8_t>(in).subspan(i, std::min(piece, in.size() - i)), [&](Tag& t) -> Error {
      out.push_back(std::move(t));
      return {};
    });
    if (*err) break;
  }
  return out;
}

TEST(Flv, PackAndReadBack) {
  Bytes empty = PackHttpflvTag(TagTypeVideo, 0, {});
  ASSERT_EQ(empty.size(), 15u);
  // The trailer of an empty tag holds 11, the header length alone, and its lowest byte comes last.
  EXPECT_EQ(empty[14], 11);
  Bytes body = {0x17, 0x01, 0, 0, 0, 0xAA};
  // Timestamp bytes 1,2,3,4 (most significant first) go to offsets 4..7 as 2,3,4,1.
  Bytes t = PackHttpflvTag(TagTypeVideo, 0x01020304, body);
  EXPECT_EQ(Bytes(t.begin() + 4, t.begin() + 8), (Bytes{2, 3, 4, 1}));
  Bytes stream(FlvHeader, FlvHeader + 13);
  stream.insert(stream.end(), t.begin(), t.end());
  stream.insert(stream.end(), empty.begin(), empty.end());
  // The stream has 49 bytes: 13 of file header, 21 for the first tag and 15 for the empty one. One
  // piece covers several tags in one call, while pieces of 1 and 5 split headers, bodies and
  // trailers across calls.
  for (size_t piece : {stream.size(), size_t{1}, size_t{5}}) {
    Error err;
    auto tags = ReadAll(stream, piece, true, &err);
    ASSERT_FALSE(err);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].Header.Timestamp, 0x01020304u);
    EXPECT_EQ(Bytes(tags[0].Payload().begin(), tags[0].Payload().end()), body);
    EXPECT_TRUE(tags[0].IsAvcKeyNalu());
    EXPECT_TRUE(tags[0].IsVideoKeyNalu());
    EXPECT_FALSE(tags[0].IsHevc());
    tags[0].ModTagTimestamp(7);
    EXPECT_EQ(Bytes(tags[0].Payload().begin(), tags[0].Payload().end()), body);
    // Offset 6 is the lowest byte of the 24-bit part, so 7 lands there and the other three
    // timestamp bytes become 0.
    EXPECT_EQ(tags[0].Raw[6], 7);
    EXPECT_EQ(tags[1].Payload().size(), 0u);
  }
}

TEST(Flv, Predicates) {
  struct Case {
    uint8_t type;
    Bytes body;
    bool avcSeq, hevcSeq, aacSeq, avc;
  };
  // The low four bits of the first video byte pick the codec: 0x17 gives 7 and 0x1C gives 12,
  // while 0x90 gives 0 and matches neither. For audio the high four bits count: 0xAF gives 10, and
  // the second byte tells a sequence header (0) from other data.
  std::vector<Case> cases = {
      {9, {0x17, 0}, true, false, false, true},
      {9, {0x1C, 0}, false, true, false, false},
      {9, {0x90, 'h', 'v', 'c', '1'}, false, false, false, false},  // enhanced form
      {8, {0xAF, 0}, false, false, true, false},
      {8, {0xAF, 1}, false, false, false, false},
  };
  for (auto& c : cases) {
    Tag t;
    t.Raw = PackHttpflvTag(c.type, 0, c.body);
    t.Header = ParseTagHeader(t.Raw);
    EXPECT_EQ(t.IsAvcKeySeqHeader(), c.avcSeq);
    EXPECT_EQ(t.IsHevcKeySeqHeader(), c.hevcSeq);
    EXPECT_EQ(t.IsAacSeqHeader(), c.aacSeq);
    EXPECT_EQ(t.IsAvc(), c.avc);
  }
}

TEST(Flv, BadStreams) {
  Error err;
  Bytes notFlv = {'G', 'E', 'T', ' ', '/', 0, 0, 0, 0, 0, 0, 0, 0};
  // The first byte already differs from the expected one, so the first piece of 3 is enough to
  // fail.
  ReadAll(notFlv, 3, true, &err);
  EXPECT_TRUE(err.Is(ErrNotFlv));
  // A tag announcing 16 MB is refused before anything is allocated for it.
  Bytes big = {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  // The announced size is 16777215, just under the default limit of 16777216, so the test passes a
  // limit of 1 MiB to get the refusal. Fed byte by byte, it comes with the eleventh byte.
  ReadAll(big, 1, false, &err, 1 << 20);
  EXPECT_TRUE(err.Is(ErrTagTooLarge));
}

TEST(FlvFileWriter, WritesHeaderAndTags) {
  FlvFileWriter w;
  EXPECT_TRUE(w.WriteRaw(Bytes{1}).Is(ErrFileNotExist));
  EXPECT_EQ(w.Name(), "");
  auto path = std::filesystem::temp_directory_path() / ("flvw_" + std::to_string(::getpid()) + ".flv");
  ASSERT_FALSE(w.Open(path.string()));
  EXPECT_EQ(w.Name(), path.string());
  ASSERT_FALSE(w.WriteFlvHeader());
  Tag t;
  // Header stays at its defaults because WriteTag uses only Raw.
  t.Raw = PackHttpflvTag(8, 40, Bytes{0xAF, 1, 2});
  ASSERT_FALSE(w.WriteTag(t));
  ASSERT_FALSE(w.Dispose());
  std::ifstream f(path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), {});
  // The 3-byte body packs to 18 bytes, after the 13 of the file header.
  EXPECT_EQ(all.size(), 13u + 18u);
  EXPECT_EQ(all[4], 0x05);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace httpflv
