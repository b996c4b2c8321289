#include <gtest/gtest.h>

#include <vector>

#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace rtprtcp {
namespace {

// V=2, no padding, no extension, CC=0 | M=1, PT=96 | seq 0x1234 | ts 0x01020304 | ssrc 0xAABBCCDD
const std::vector<uint8_t> kFixed = {0x80, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};

std::vector<uint8_t> with(std::vector<uint8_t> head, std::initializer_list<uint8_t> tail) {
  head.insert(head.end(), tail);
  return head;
}

TEST(RtprtcpHeader, FixedHeaderDecodeAndEncode) {
  auto b = with(kFixed, {0x65});
  auto h = ParseRtpHeader(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, 2);
  EXPECT_EQ(h->Mark, 1);
  EXPECT_EQ(h->PacketType, 96);
  EXPECT_EQ(h->Seq, 0x1234);
  EXPECT_EQ(h->Timestamp, 0x01020304u);
  EXPECT_EQ(h->Ssrc, 0xAABBCCDDu);
  EXPECT_EQ(h->payloadOffset, 12u);
  std::vector<uint8_t> out(12);
  h->PackTo(out);
  EXPECT_EQ(out, kFixed);
  auto p = MakeRtpPacket(std::span<const uint8_t>(b).subspan(12), *h);
  EXPECT_EQ(p.Raw.ToVector(), b);
  ASSERT_EQ(p.Body().size(), 1u);
}

TEST(RtprtcpHeader, ShortInputs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
  } cases[] = {
      {"fixed header only", kFixed},
      {"11 bytes", std::vector<uint8_t>(kFixed.begin(), kFixed.end() - 1)},
      // CC=15 needs 60 CSRC bytes and one payload byte
      {"csrc past end", with({0x8F, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8})},
      // X=1, profile 0xBEDE, length 2 words but only 4 bytes follow
      {"extension past end", with({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0})},
      // two-byte element whose payload ends at the last byte
      {"two-byte element at end", with({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x10, 0x00, 0, 1, 0x05, 0x01, 0xAA, 0xBB})},
  };
  for (const auto& c : cases) {
    auto h = ParseRtpHeader(c.b);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error(), ErrRtpRtcpShortBuff) << c.name;
    EXPECT_EQ(h.error().Text(), "vaz.rtprtcp: buffer too short");
  }
}

TEST(RtprtcpHeader, VersionZeroParses) {
  auto b = with({0x00, 0x08, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x42});
  ASSERT_TRUE(ParseRtpHeader(b));
}

TEST(RtprtcpHeader, OneByteExtensions) {
  // profile 0xBEDE, 2 words: id 1 len 1 (0x11 0xAA 0xBB), pad 0, id 2 len 1... then id 15 stop
  auto b = with({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
                {0xBE, 0xDE, 0x00, 0x02,  // profile, 2 words
                 0x11, 0xAA, 0xBB,        // id 1, 2 bytes
                 0x00,                    // padding
                 0x20, 0xCC,              // id 2, 1 byte
                 0xF0, 0x00,              // id 15 ends the list
                 0x99});                  // payload
  auto h = ParseRtpHeader(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ExtensionProfile, 0xBEDE);
  ASSERT_EQ(h->GetExtensionIDs(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(h->GetExtension(1).size(), 2u);
  EXPECT_EQ(h->GetExtension(2)[0], 0xCC);
  EXPECT_EQ(h->payloadOffset, 24u);

  // zero-length block: payload right after the 4-byte block header
  auto z = ParseRtpHeader(with({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0xBE, 0xDE, 0, 0, 0x77}));
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->Extensions.empty());
  EXPECT_EQ(z->payloadOffset, 16u);

  // any other profile: one element with id 0, the whole block
  auto o = ParseRtpHeader(with({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x12, 0x34, 0, 1, 1, 2, 3, 4, 0x77}));
  ASSERT_TRUE(o);
  ASSERT_EQ(o->Extensions.size(), 1u);
  EXPECT_EQ(o->Extensions[0].id, 0);
  EXPECT_EQ(o->Extensions[0].payload.size(), 4u);
}

TEST(RtprtcpHeader, PaddingBody) {
  // P=1; payload 2 bytes + 1 padding byte holding 1
  auto b = with({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x01, 0x02, 0x01});
  auto p = ParseRtpPacket(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Body().size(), 2u);
  // last byte at least the payload size: empty body
  auto e = ParseRtpPacket(with({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x01, 0x02, 0x03}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Body().empty());
  e->Header.paddingLength = 200;  // a lying padding byte never reads before the payload
  EXPECT_TRUE(e->Body().empty());
}

TEST(RtprtcpHeader, ExtensionEdits) {
  std::vector<uint8_t> p20(20, 1), p300(300, 2), p3(3, 3);
  RtpHeader h;
  ASSERT_FALSE(h.SetExtension(1, p20));
  EXPECT_EQ(h.ExtensionProfile, 0x1000);
  RtpHeader h2;
  h2.ExtensionProfile = 0x4242;
  ASSERT_FALSE(h2.SetExtension(1, p300));
  EXPECT_EQ(h2.ExtensionProfile, 0x4242);
  EXPECT_EQ(h2.Extensions.size(), 1u);

  RtpHeader one;
  ASSERT_FALSE(one.SetExtension(1, p3));
  auto err = one.SetExtension(15, p3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "header extension id must be between 1 and 14 for RFC 5285 one byte extensions actual(15)");
  EXPECT_EQ(one.Extensions.size(), 1u);
  ASSERT_FALSE(one.SetExtension(1, p20.size() > 16 ? std::span<const uint8_t>(p3) : p3));  // replace
  EXPECT_EQ(one.Extensions.size(), 1u);

  one.Csrc = {1, 2};
  one.CsrcCount = 2;
  EXPECT_EQ(one.MarshalSize(), 28);

  EXPECT_EQ(one.DelExtension(9).Text(), "extension not found");
  EXPECT_FALSE(one.DelExtension(1));
  EXPECT_EQ(one.ExtensionFlag, 1);
  RtpHeader none;
  EXPECT_EQ(none.DelExtension(1).Text(), "h.Extension not enabled");
}

RtpPacket packetWithBody(std::vector<uint8_t> body) {
  RtpHeader h;
  h.Version = 2;
  h.payloadOffset = 12;
  return MakeRtpPacket(body, h);
}

TEST(RtprtcpHeader, Boundaries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool avc, hevc;
  } cases[] = {
      {"avc idr", {0x65, 1}, true, false},
      {"avc stap-a sps first", {0x78, 0x00, 0x02, 0x67, 0x42}, true, false},
      {"avc fu-a idr middle", {0x7C, 0x05, 1}, false, false},
      {"avc fu-a idr start", {0x7C, 0x85, 1}, true, false},
      {"avc non-idr", {0x41, 1}, false, false},
      {"hevc fu cra start", {0x62, 0x01, 0x80 | 21, 1}, false, true},
      {"hevc ap with vps", {0x60, 0x01, 0x00, 0x02, 0x40, 0x01}, false, false},
      {"hevc vps", {0x40, 0x01}, false, true},
  };
  for (const auto& c : cases) {
    auto p = packetWithBody(c.body);
    if (std::string(c.name).starts_with("avc")) EXPECT_EQ(IsAvcBoundary(p), c.avc) << c.name;
    else EXPECT_EQ(IsHevcBoundary(p), c.hevc) << c.name;
  }
}

}  // namespace
}  // namespace rtprtcp
