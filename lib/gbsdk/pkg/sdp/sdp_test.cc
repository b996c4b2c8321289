#include <gtest/gtest.h>

#include "lib/gbsdk/pkg/sdp/sdp.h"

namespace sdp {
namespace {

// A device's answer to a live INVITE, as devices send it (bare LF and CR LF mixed, an empty
// f= line after y=).
const char* kAnswer =
    "v=0\r\n"
    "o=34020000001320000001 0 0 IN IP4 192.168.1.64\r\n"
    "s=Play\n"
    "c=IN IP4 192.168.1.64\r\n"
    "t=0 0\r\n"
    "m=video 15060 RTP/AVP 96\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 PS/90000\r\n"
    "y=0100000001\r\n"
    "f=\r\n";

TEST(Sdp, DeviceAnswer) {
  auto m = Decode(kAnswer);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->SSRC, "0100000001");
  EXPECT_EQ(m->Connection.IPString(), "192.168.1.64");
  ASSERT_EQ(m->Medias.size(), 1u);
  auto& md = m->Medias[0];
  EXPECT_EQ(md.Description.Port, 15060);
  EXPECT_EQ(md.Description.Protocol, "RTP/AVP");
  EXPECT_EQ(md.Description.Formats, std::vector<std::string>{"96"});
  EXPECT_EQ(Value(md.Attributes, "rtpmap"), "96 PS/90000");
  EXPECT_EQ(Value(md.Attributes, "y"), "0100000001");
  ASSERT_EQ(m->Timing.size(), 1u);
  EXPECT_EQ(m->Timing[0].Start, 0);
}

TEST(Sdp, WriterOfferAndRoundTrip) {
  Message m;
  m.Origin = {"dev1", 0, 0, "", "", "192.168.1.10"};
  m.Name = "Play";
  m.Connection.SetIP("192.168.1.10");
  m.Timing.push_back({});
  Media md;
  md.Description = {"video", 30000, 0, "RTP/AVP", {"96", "97", "98"}};
  md.AddAttribute("recvonly");
  md.AddAttribute("rtpmap", {"96", "PS/90000"});
  m.Medias.push_back(md);
  m.SSRC = "0200000001";
  auto text = Encode(m);
  EXPECT_EQ(text,
            "v=0\r\no=dev1 0 0 IN IP4 192.168.1.10\r\ns=Play\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
            "m=video 30000 RTP/AVP 96 97 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0200000001\r\n");
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->SSRC, "0200000001");
  // written again, the decoded y= shows also as an a= line of its media (the record keeps it there)
  EXPECT_NE(Encode(*back).find("a=y:0200000001\r\ny=0200000001\r\n"), std::string::npos);
  EXPECT_EQ(Decode(Encode(*back))->SSRC, "0200000001");

  // times and f= survive a write and a read
  m.Timing[0].Start = 1704067200;  // 2024-01-01 UTC
  m.Timing[0].End = 1704070800;
  m.Medias[0].AddAttribute("f", {"v/2/4/25/1/4096a/1/8/1"});
  auto again = Decode(Encode(m));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Timing[0].Start, 1704067200);
  EXPECT_EQ(again->Timing[0].End, 1704070800);
  EXPECT_NE(Encode(m).find("\r\nf=v/2/4/25/1/4096a/1/8/1\r\n"), std::string::npos);

  ConnectionData v6;
  v6.SetIP("fe80::1");
  m.Connection = v6;
  EXPECT_NE(Encode(m).find("c=IN IP6 FE80::1\r\n"), std::string::npos);
}

TEST(Sdp, OrderAndFieldErrors) {
  const std::string head = "v=0\r\no=d 0 0 IN IP4 1.2.3.4\r\ns=Play\r\n";
  struct {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"unknown letters skipped", head + "w=1\r\nV=0\r\nt=0 0\r\nm=video 1 RTP/AVP 96\r\nx=1\r\n", ""},
      {"two t lines", head + "t=0 0\r\nt=0 0\r\n",
       "failed to decode timing: decode failed: field timing is unexpected: DecodeError in section t: no matches in "
       "ordering array at t[1] for timing"},
      {"t c t", head + "t=0 0\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n", ""},
      {"t in media", head + "t=0 0\r\nm=video 1 RTP/AVP 96\r\nt=0 0\r\n",
       "failed to decode media: decode failed: field timing is unexpected: DecodeError in section m: no matches in "
       "ordering array at m[1] for timing"},
      {"empty addrtype", "v=0\r\no=d 0 0 IN IP4 1.2.3.4\r\ns=Play\r\nc=IN  1.2.3.4\r\n",
       "failed to decode field: failed to decode connection data: DecodeError in s/connection data at line 4: addrtype "
       "is empty"},
      {"host name", head + "c=IN IP4 camera.local\r\n", "failed to decode field: failed to decode connection data: invalid IP"},
      {"ipv6 ttl", head + "c=IN IP6 FF15::101/127/3\r\n",
       "failed to decode field: failed to decode connection data: DecodeError in s/connection data at line 4: unexpected "
       "TTL for IPv6"},
      {"origin of 7", "v=0\r\no=d 0 0 IN IP4 1.2.3.4 x\r\ns=Play\r\n",
       "failed to decode field: failed to decode origin: DecodeError in section s: unexpected subfields count 7 != 6"},
      {"bad bandwidth", head + "b=X-YZ:1\r\n",
       "failed to decode field: failed to decode bandwidth: DecodeError in section s: bad bandwidth type X-YZ"},
      {"no origin", "v=0\r\ns=Play\r\n", "failed to decode message: DecodeError in section s: origin address not set"},
      {"no name", "v=0\r\no=d 0 0 IN IP4 1.2.3.4\r\n", "failed to decode message: DecodeError in section s: session name not set"},
      {"no equals", head + "garbage\r\n", "failed to decode: DecodeError in line: delimiter \"=\" not found"},
      {"m too short", head + "m=video 5000\r\n",
       "failed to decode media: failed to decode field: failed to decode media description: DecodeError in section m: "
       "unexpected subfields count 2 < 3"},
      {"repeat unit alone", head + "t=0 0\r\nr=d 1h 0\r\n",
       "failed to decode timing: decode failed: failed to decode repeat interval: unit without value is invalid "
       "duration: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.text);
    if (!*c.error) EXPECT_TRUE(m) << m.error();
    else EXPECT_EQ(m ? std::string("accepted") : m.error(), c.error);
  }
}

TEST(Sdp, SsrcRules) {
  const std::string head = "v=0\r\no=d 0 0 IN IP4 1.2.3.4\r\ns=Play\r\nt=0 0\r\n";
  EXPECT_EQ(Decode(head + "y=1\r\nm=video 1 RTP/AVP 96\r\n")->SSRC, "");
  auto second = Decode(head + "m=video 1 RTP/AVP 96\r\nm=audio 2 RTP/AVP 8\r\ny=9\r\n");
  EXPECT_EQ(second->SSRC, "");
  EXPECT_EQ(Value(second->Medias[1].Attributes, "y"), "9");
  EXPECT_EQ(Decode(head + "m=video 1 RTP/AVP 96\r\na=y:7\r\n")->SSRC, "7");
  auto c = Decode(head + "c=IN IP4 224.2.1.1/127/3\r\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Connection.TTL, 127);
  EXPECT_EQ(c->Connection.Addresses, 3);
  auto r = Decode(head + "r=7d 1h 0 25h\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Timing[0].Repeat, 7 * 86400);
  EXPECT_EQ(r->Timing[0].Offsets, (std::vector<int64_t>{0, 25 * 3600}));
}

}  // namespace
}  // namespace sdp
