/*
 * Feeds handwritten byte strings to the RTSP message and interleaved frame parsers and checks
 * status, fields and consumed counts. Each test builds its own input and shares no state with the
 * others. The inputs also cover the split between bytes that are merely incomplete, which must ask
 * for more, and bytes that can never become valid, which must fail at once.
 */
#include "vidadedav/pkg/rtsp/message.h"

#include <gtest/gtest.h>

#include <string>

namespace rtsp {
namespace {

// The span borrows the string's memory. A temporary argument lasts until the end of the full
// expression, which is enough for ParseMessage because Message owns its strings.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(RtspMessage, RequestWithHeadersAndBody) {
  std::string in =
      "\r\n\r\nANNOUNCE rtsp://127.0.0.1/live/a RTSP/1.0\r\n"
      "CSeq: 2\r\n"
      "content-length: 5\r\n"
      "Authorization: Basic dTpw\r\n"
      "\r\n"
      "v=0\r\nOPTIONS";
  auto r = ParseMessage(Bytes(in));
  ASSERT_EQ(r.status, Parse::kDone);
  EXPECT_EQ(r.msg.Item1, "ANNOUNCE");
  EXPECT_EQ(r.msg.Item2, "rtsp://127.0.0.1/live/a");
  EXPECT_EQ(r.msg.Item3, "RTSP/1.0");
  EXPECT_EQ(r.msg.Header("cseq"), "2");
  EXPECT_EQ(r.msg.Body, "v=0\r\n");
  // consumed counts from the start of the buffer, the four leading CR LF bytes included, so the
  // next request begins exactly there.
  EXPECT_EQ(in.substr(r.consumed), "OPTIONS");
  // The password part never reaches a log line.
  EXPECT_EQ(r.msg.HeadersForLog().find("dTpw"), std::string::npos);
}

TEST(RtspMessage, ResponseReasonKeepsSpaces) {
  auto r = ParseMessage(Bytes("RTSP/1.0 401 Unauthorized Now\r\nCSeq: 1\r\n\r\n"));
  ASSERT_EQ(r.status, Parse::kDone);
  EXPECT_EQ(r.msg.Item2, "401");
  EXPECT_EQ(r.msg.Item3, "Unauthorized Now");
}

TEST(RtspMessage, BoundsAndMalformed) {
  struct Case {
    const char* name;
    std::string in;
    Parse want;
  };
  // A length of 10 with 3 body bytes waits, while 999999999 fails before any body byte arrives
  // because it exceeds kMaxBodyLen (65536).
  const Case cases[] = {
      {"partial head", "OPTIONS rtsp://a/b RTSP/1.0\r\nCSeq: 1\r\n", Parse::kNeedMore},
      {"partial body", "ANNOUNCE rtsp://a/b RTSP/1.0\r\nContent-Length: 10\r\n\r\nv=0", Parse::kNeedMore},
      {"body bound before allocation", "ANNOUNCE rtsp://a/b RTSP/1.0\r\nContent-Length: 999999999\r\n\r\n", Parse::kError},
      {"negative length", "ANNOUNCE rtsp://a/b RTSP/1.0\r\nContent-Length: -1\r\n\r\n", Parse::kError},
      {"length with junk", "ANNOUNCE rtsp://a/b RTSP/1.0\r\nContent-Length: 4x\r\n\r\n", Parse::kError},
      {"first line of one item", "GARBAGE\r\n\r\n", Parse::kError},
      {"header without colon", "OPTIONS rtsp://a/b RTSP/1.0\r\nnocolon\r\n\r\n", Parse::kError},
      {"endless line", std::string(kMaxLineLen + 1, 'A'), Parse::kError},
      {"too many headers", "OPTIONS a RTSP/1.0\r\n" + [] {
         // The loop runs to and including kMaxHeaderLines, giving 65 lines. At 6 bytes each they
         // stay far below kMaxHeadBytes, so the line count alone must cause the error.
         std::string s;
         for (size_t i = 0; i <= kMaxHeaderLines; ++i) s += "X: y\r\n";
         return s + "\r\n";
       }(), Parse::kError},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMessage(Bytes(c.in)).status, c.want) << c.name;
}

TEST(RtspInterleaved, FramesAndCrlf) {
  // two CR LF pairs, "$", channel 1, length 4, four payload bytes
  const std::vector<uint8_t> in = {'\r', '\n', '\r', '\n', 0x24, 0x01, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  size_t skip = SkipCrlf(in);
  EXPECT_EQ(skip, 4u);
  // f.payload points into in, which must stay alive and unchanged until the last check on f.
  auto f = ParseInterleaved(std::span(in).subspan(skip));
  ASSERT_EQ(f.status, Parse::kDone);
  EXPECT_EQ(f.channel, 1);
  EXPECT_EQ(std::vector<uint8_t>(f.payload.begin(), f.payload.end()), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(PackInterleaved(1, f.payload), std::vector<uint8_t>(in.begin() + 4, in.end()));

  // a CR followed by a letter stays in the stream
  const std::vector<uint8_t> crx = {'\r', 'O'};
  EXPECT_EQ(SkipCrlf(crx), 0u);
  // length 1000, ten payload bytes so far: more is needed
  std::vector<uint8_t> cut = {0x24, 0x00, 0x03, 0xE8};
  // 4 header bytes plus 10 payload bytes.
  cut.resize(14);
  EXPECT_EQ(ParseInterleaved(cut).status, Parse::kNeedMore);
  // an empty payload
  EXPECT_EQ(ParseInterleaved(std::vector<uint8_t>{0x24, 0x02, 0x00, 0x00}).consumed, 4u);
}

}  // namespace
}  // namespace rtsp
