/*
 * Builds sequence headers with the production code and with a local helper, then reads them back
 * through the strict parser, the copying parser and the Annex-B converter. The helper can write
 * counts that the builder never produces, which lets the tests show where the strict parser
 * refuses and the converter accepts. Damaged headers check which of the two package errors is
 * returned.
 */
#include "vidadedav/pkg/avc/seq_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/avc/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// libx264 1920x1080 High profile SPS and its PPS.
const Bytes kSps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                    0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58};
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// The two high-bit arguments fill the bits above the 5-bit counts, so a test can vary them without
// changing the number of sets.
Bytes Header(const std::vector<Bytes>& spss, const std::vector<Bytes>& ppss, uint8_t spsCountHigh = 0xE0,
             uint8_t ppsCountHigh = 0x00) {
  Bytes h = {0x17, 0x00, 0x00, 0x00, 0x00,  // tag header, sequence header
             0x01, 0x64, 0x00, 0x28, 0xFF,  // version, profile, compat, level, length size 4
             static_cast<uint8_t>(spsCountHigh | spss.size())};
  for (const auto& s : spss) {
    h.push_back(static_cast<uint8_t>(s.size() >> 8));
    h.push_back(static_cast<uint8_t>(s.size()));
    h.insert(h.end(), s.begin(), s.end());
  }
  h.push_back(static_cast<uint8_t>(ppsCountHigh | ppss.size()));
  for (const auto& s : ppss) {
    h.push_back(static_cast<uint8_t>(s.size() >> 8));
    h.push_back(static_cast<uint8_t>(s.size()));
    h.insert(h.end(), s.begin(), s.end());
  }
  return h;
}

Bytes Annexb(const std::vector<Bytes>& sets) {
  Bytes r;
  for (const auto& s : sets) {
    r.insert(r.end(), {0, 0, 0, 1});
    r.insert(r.end(), s.begin(), s.end());
  }
  return r;
}

TEST(SeqHeader, BuildAndParseBack) {
  auto h = avc::BuildSeqHeaderFromSpsPps(kSps, kPps);
  ASSERT_TRUE(h);
  // The 16 bytes around the sets are 5 of tag header, 6 of record, 2 of SPS length, 1 of PPS count
  // and 2 of PPS length.
  EXPECT_EQ(h->size(), 16 + kSps.size() + kPps.size());
  EXPECT_EQ((*h)[6], 0x64);
  EXPECT_EQ((*h)[7], 0x00);
  EXPECT_EQ((*h)[8], 0x28);
  EXPECT_EQ((*h)[9], 0xFF);
  EXPECT_EQ((*h)[10], 0xE1);
  EXPECT_EQ((*h)[13 + kSps.size()], 0x01);
  auto sp = avc::ParseSpsPpsFromSeqHeader(*h);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->Sps, kSps);
  EXPECT_EQ(sp->Pps, kPps);
  auto v = avc::ParseSpsPpsFromSeqHeaderWithoutMalloc(*h);
  ASSERT_TRUE(v);
  // The view points into the built header, so h must stay alive while v is used.
  EXPECT_EQ(v->Sps.data(), h->data() + 13);
  auto ab = avc::SpsPpsSeqHeader2Annexb(*h);
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, Annexb({kSps, kPps}));
}

TEST(SeqHeader, BuildRefusesBadSps) {
  // The first PPS byte, 0x68, has type 8 in its low five bits, where an SPS needs 7.
  auto h = avc::BuildSeqHeaderFromSpsPps(kPps, kPps);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "sps: nal type is not sps");
}

TEST(SeqHeader, Readers) {
  Bytes two = Header({kSps, kSps}, {kPps});
  auto r = avc::ParseSpsPpsFromSeqHeader(two);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(avc::ErrAvc));
  auto ab = avc::SpsPpsSeqHeader2Annexb(two);
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, Annexb({kSps, kSps, kPps}));

  // Only the low 5 bits of the PPS count count.
  auto e1 = avc::ParseSpsPpsFromSeqHeader(Header({kSps}, {kPps}, 0xE0, 0xE0));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->Pps, kPps);

  // A PPS of length 0 leaves exactly the 16 + n bytes the parser demands, so it succeeds with an
  // empty set.
  auto emptyPps = avc::ParseSpsPpsFromSeqHeader(Header({kSps}, {Bytes{}}));
  ASSERT_TRUE(emptyPps);
  EXPECT_TRUE(emptyPps->Pps.empty());

  struct Case {
    const char* name;
    Bytes in;
    bool shortBuf;  // else ErrAvc
  };
  Bytes cut = Header({kSps}, {kPps});
  cut.resize(cut.size() - 1);
  Bytes badTag = Header({kSps}, {kPps});
  badTag[0] = 0x27;
  Bytes noPps = Header({kSps}, {});
  // Two filler bytes stand where the PPS length would be. Without them the size check would fail
  // first and give ErrShortBuffer instead of reaching the zero count.
  noPps.insert(noPps.end(), {0, 0});
  Bytes cutSps = Header({kSps}, {kPps});
  // 20 bytes pass the first minimum of 13 but not the 16 + 27 = 43 needed once the SPS length is
  // known.
  cutSps.resize(20);
  // The 12 zero bytes also have a wrong tag header; ErrShortBuffer is expected because the size is
  // checked before it.
  const Case cases[] = {
      {"12 bytes", Bytes(12, 0), true},
      {"pps cut", cut, true},
      {"sps cut", cutSps, true},
      {"wrong tag header", badTag, false},
      {"pps count 0", noPps, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = avc::ParseSpsPpsFromSeqHeaderWithoutMalloc(c.in);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(c.shortBuf ? avc::ErrShortBuffer : avc::ErrAvc)) << res.error().Text();
  }
  // The converter reports this cut with a different error than the strict parser, so just the
  // failure is checked.
  EXPECT_FALSE(avc::SpsPpsSeqHeader2Annexb(cut));
  EXPECT_FALSE(avc::SpsPpsSeqHeader2Annexb(Bytes{0x17, 0, 0}));
}

}  // namespace
