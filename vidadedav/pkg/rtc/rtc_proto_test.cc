#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vidadedav/pkg/rtc/dtls.h"
#include "vidadedav/pkg/rtc/ice_lite.h"
#include "vidadedav/pkg/rtc/rtcp_fb.h"
#include "vidadedav/pkg/rtc/sdp_offer.h"
#include "vidadedav/pkg/rtc/srtp_session.h"
#include "vidadedav/pkg/rtc/stun.h"

namespace rtc {
namespace {

const std::string kPwd = "passwordpasswordpassword";
const StunTransactionId kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A binding request as a controlling peer (aioice) sends it.
const std::vector<uint8_t> kRequest = {
    0x00, 0x01, 0x00, 0x4c,                          // binding request, body 76 bytes
    0x21, 0x12, 0xa4, 0x42,                          // magic cookie
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // transaction id
    0x09, 0x0a, 0x0b, 0x0c,                          //
    0x00, 0x06, 0x00, 0x0d,                          // USERNAME, 13 bytes
    0x61, 0x62, 0x63, 0x64, 0x31, 0x32, 0x33, 0x34,  // "abcd1234"
    0x3a, 0x65, 0x66, 0x67, 0x68, 0x00, 0x00, 0x00,  // ":efgh" + padding
    0x00, 0x24, 0x00, 0x04, 0x6e, 0x7f, 0x00, 0xff,  // PRIORITY 1853817087
    0x80, 0x2a, 0x00, 0x08,                          // ICE-CONTROLLING
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //   tie breaker
    0x00, 0x25, 0x00, 0x00,                          // USE-CANDIDATE
    0x00, 0x08, 0x00, 0x14,                          // MESSAGE-INTEGRITY
    0xe4, 0xd8, 0xb9, 0xae, 0x00, 0xe4, 0xc8, 0xb7, 0x38, 0x9f,
    0x55, 0x80, 0xea, 0x40, 0x8e, 0xfa, 0x13, 0xac, 0x62, 0x4f,
    0x80, 0x28, 0x00, 0x04, 0xd1, 0x0e, 0xe8, 0x78,  // FINGERPRINT
};

// The success answer to it from 127.0.0.1:54321.
const std::vector<uint8_t> kSuccess = {
    0x01, 0x01, 0x00, 0x2c,                          // binding success, body 44 bytes
    0x21, 0x12, 0xa4, 0x42,                          // magic cookie
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // transaction id
    0x09, 0x0a, 0x0b, 0x0c,                          //
    0x00, 0x20, 0x00, 0x08,                          // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xf5, 0x23,                          //   IPv4, port 54321 ^ 0x2112
    0x5e, 0x12, 0xa4, 0x43,                          //   127.0.0.1 ^ cookie
    0x00, 0x08, 0x00, 0x14,                          // MESSAGE-INTEGRITY
    0x6c, 0x51, 0xdc, 0x71, 0x9b, 0xd4, 0x87, 0x47, 0x1e, 0xb7,
    0x1b, 0x3e, 0x7f, 0xa6, 0x67, 0xfc, 0x6c, 0xed, 0xbc, 0x6c,
    0x80, 0x28, 0x00, 0x04, 0x25, 0xd7, 0xcf, 0x74,  // FINGERPRINT
};

StunAddress Loopback(uint16_t port) {
  StunAddress a;
  a.ip[0] = 127;
  a.ip[3] = 1;
  a.port = port;
  return a;
}

TEST(Stun, DecodeRequest) {
  auto m = ParseStun(kRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kStunBindingRequest);
  EXPECT_EQ(m->tid, kTid);
  EXPECT_EQ(m->Username(), "abcd1234:efgh");
  EXPECT_TRUE(m->Has(kStunAttrUseCandidate));
  EXPECT_TRUE(m->CheckFingerprint());
  EXPECT_FALSE(m->CheckIntegrity(kPwd));
  EXPECT_TRUE(m->CheckIntegrity("wrong").Is(ErrStunIntegrity));
  EXPECT_EQ(LocalUfragOf(*m), "abcd1234");
}

TEST(Stun, EncodeRequestAndSuccess) {
  StunWriter w(kStunBindingRequest, kTid);
  w.AddString(kStunAttrUsername, "abcd1234:efgh");
  w.AddU32(kStunAttrPriority, 1853817087);
  w.AddU64(kStunAttrIceControlling, 0x0102030405060708);
  w.AddAttr(kStunAttrUseCandidate, {});
  EXPECT_EQ(w.Finish(std::string_view(kPwd)), kRequest);

  StunWriter s(kStunBindingSuccess, kTid);
  s.AddXorAddress(Loopback(54321));
  EXPECT_EQ(s.Finish(std::string_view(kPwd)), kSuccess);
  auto back = ParseStun(kSuccess);
  ASSERT_TRUE(back);
  auto a = DecodeXorAddress(*back);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 54321);
  EXPECT_EQ(a->ip[0], 127);
  EXPECT_EQ(a->ip[3], 1);
}

TEST(Stun, RejectsMalformed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto cut = kRequest;
  cut.resize(40);
  auto badLen = kRequest;
  badLen[3] = 0x4d;  // not a multiple of 4
  auto overrun = kRequest;
  overrun[23] = 0xff;  // USERNAME longer than the message
  auto badCookie = kRequest;
  badCookie[4] = 0;
  auto badFp = kRequest;
  badFp.back() ^= 1;
  std::vector<uint8_t> huge(kStunMaxSize + 4, 0);
  huge[1] = 1;
  huge[4] = 0x21, huge[5] = 0x12, huge[6] = 0xa4, huge[7] = 0x42;
  const Case cases[] = {{"truncated", cut}, {"length not aligned", badLen}, {"attribute overruns", overrun},
                        {"no magic cookie", badCookie}, {"oversized", huge}};
  for (const auto& c : cases) EXPECT_FALSE(ParseStun(c.bytes)) << c.name;
  auto m = ParseStun(badFp);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CheckFingerprint());
  EXPECT_TRUE(m->CheckIntegrity(kPwd).Is(ErrStunIntegrity));
}

TEST(IceLite, AnswersOnlyChecksWithOurCredentials) {
  IceLiteAgent agent({"abcd1234", kPwd}, "efgh");
  auto m = ParseStun(kRequest);
  ASSERT_TRUE(m);
  auto r = agent.OnStun(*m, Loopback(54321));
  EXPECT_TRUE(r.passed);
  EXPECT_TRUE(r.nominated);
  EXPECT_EQ(r.reply, kSuccess);

  struct Case {
    const char* name;
    IceCredentials local;
    std::string remote;
  };
  const Case bad[] = {{"other password", {"abcd1234", "x" + kPwd}, "efgh"},
                      {"other local ufrag", {"zzzz1234", kPwd}, "efgh"},
                      {"other remote ufrag", {"abcd1234", kPwd}, "nope"}};
  for (const auto& c : bad) {
    IceLiteAgent a(c.local, c.remote);
    auto rr = a.OnStun(*m, Loopback(54321));
    EXPECT_FALSE(rr.passed) << c.name;
    auto reply = ParseStun(rr.reply);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->type, kStunBindingError) << c.name;
  }
}

// What a peer's byte stream becomes: the frames taken, in order, and whether the stream was
// refused. Each case is fed in every chunk size from 1 byte to the whole, as sockets split.
TEST(IceLite, TcpFraming) {
  auto frame = [](std::vector<uint8_t> d) { return TcpFramer::Frame(d); };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> s;
    for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
  };
  const std::vector<uint8_t> req(std::begin(kRequest), std::end(kRequest));
  const std::vector<uint8_t> ok(std::begin(kSuccess), std::end(kSuccess));
  const std::vector<uint8_t> longest(TcpFramer::kMaxFrame, 0x80);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> frames;
    bool refused;
  };
  const Case cases[] = {
      {"two checks", cat({frame(req), frame(ok)}), {req, ok}, false},
      {"length 0 between them is skipped", cat({frame(req), {0x00, 0x00}, frame(ok)}), {req, ok}, false},
      {"the longest frame", cat({frame(longest), frame(req)}), {longest, req}, false},
      {"a frame cut short waits", cat({frame(req), {0x00, 0x10, 0x01, 0x02}}), {req}, false},
      {"a length alone waits", {0x00}, {}, false},
      {"one byte too long", {0x08, 0x01, 0x00}, {}, true},
      {"0xffff after a good frame", cat({frame(req), {0xff, 0xff}}), {req}, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= c.stream.size(); chunk++) {
      TcpFramer framer;
      std::vector<std::vector<uint8_t>> got;
      bool refused = false;
      for (size_t off = 0; off < c.stream.size() && !refused; off += chunk) {
        size_t n = std::min(chunk, c.stream.size() - off);
        auto room = framer.Space();
        ASSERT_GE(room.size(), n) << c.name;
        std::copy_n(c.stream.begin() + static_cast<long>(off), n, room.begin());
        refused = !framer.Commit(n);
        while (auto f = framer.Next()) got.emplace_back(f->begin(), f->end());
      }
      EXPECT_EQ(refused, c.refused) << c.name << ", chunk " << chunk;
      // A refused stream yields nothing after the bad length.
      EXPECT_EQ(got, c.frames) << c.name << ", chunk " << chunk;
    }
  }
}

// An offer as aiortc writes it for a WHIP publisher (H.264 and Opus, sendonly).
const char kAiortcOffer[] =
    "v=0\r\n"
    "o=- 3906153264 3906153264 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendonly\r\n"
    "a=mid:0\r\n"
    "a=msid:f7e1 a0b1\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:1001 cname:x\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=ice-ufrag:Ab12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 aa:BB:cc:DD\r\n"
    "a=setup:actpass\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendonly\r\n"
    "a=mid:1\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:2002 cname:x\r\n"
    "a=ssrc:2002 msid:f7e1 b0b1\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtcp-fb:97 nack\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=rtcp-fb:99 nack\r\n"
    "a=rtcp-fb:99 nack pli\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:100 rtx/90000\r\n"
    "a=fmtp:100 apt=99\r\n"
    "a=ice-ufrag:Ab12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 aa:BB:cc:DD\r\n"
    "a=setup:actpass\r\n";

TEST(SdpOffer, ReadsAiortcOfferAndAnswers) {
  auto o = ParseSdpOffer(kAiortcOffer);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->iceUfrag, "Ab12");
  EXPECT_EQ(o->icePwd, "abcdefghijklmnopqrstuv");
  EXPECT_EQ(o->fingerprintAlgo, "sha-256");
  EXPECT_EQ(o->fingerprint, "AA:BB:CC:DD");
  ASSERT_EQ(o->media.size(), 2u);
  EXPECT_EQ(o->media[0].kind, "audio");
  EXPECT_EQ(o->media[0].direction, Direction::kSendOnly);
  EXPECT_EQ(o->media[0].ssrcs, std::vector<uint32_t>{1001});
  const OfferCodec* opus = o->media[0].FindCodec("opus", 48000);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->pt, 111);
  EXPECT_EQ(opus->channels, 2);
  const OfferCodec* h264 = o->media[1].FindCodec("h264", 90000);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->pt, 99);
  EXPECT_EQ(h264->rtcpFb.size(), 2u);
  EXPECT_NE(h264->fmtp.find("packetization-mode=1"), std::string::npos);

  AnswerParams p;
  p.iceUfrag = "ufra";
  p.icePwd = "pwdpwdpwdpwdpwdpwdpwdpwd";
  p.fingerprint = "01:02";
  p.candidates = {{"127.0.0.1", 40000, false}, {"127.0.0.1", 40001, true}};
  p.media = {{&o->media[0], 111, Direction::kRecvOnly, 0, ""}, {&o->media[1], 99, Direction::kRecvOnly, 0, ""}};
  std::string a = WriteSdpAnswer(p);
  for (const char* want : {"a=ice-lite\r\n", "a=group:BUNDLE 0 1\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
                           "m=video 9 UDP/TLS/RTP/SAVPF 99\r\n", "a=rtpmap:99 H264/90000\r\n",
                           "a=setup:passive\r\n", "a=recvonly\r\n", "a=fingerprint:sha-256 01:02\r\n",
                           "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n",
                           "a=candidate:2 1 tcp 2130706430 127.0.0.1 40001 typ host tcptype passive\r\n"})
    EXPECT_NE(a.find(want), std::string::npos) << want;
}

// A section that carries nothing is answered so that strict peers take the answer: on the
// bundled transport with its credentials, DTLS role and rtcp-mux, inactive, in the offer's
// first format; only a section without any format is answered with port 0.
TEST(SdpOffer, AnswersSectionsWithoutMediaInactive) {
  auto o = ParseSdpOffer(kAiortcOffer);
  ASSERT_TRUE(o);
  OfferMedia formatless;
  formatless.kind = "video";
  formatless.proto = "UDP/TLS/RTP/SAVPF";
  formatless.mid = "2";
  AnswerParams p;
  p.iceUfrag = "ufra";
  p.icePwd = "pwdpwdpwdpwdpwdpwdpwdpwd";
  p.fingerprint = "01:02";
  p.candidates = {{"127.0.0.1", 40000, false}};
  AnswerMedia video{&o->media[1], 99, Direction::kSendOnly, 1234, "Brisal video"};
  video.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028";
  p.media = {{&o->media[0]}, video, {&formatless}};
  std::string a = WriteSdpAnswer(p);
  auto section = [&a](const char* m) {
    size_t at = a.find(m);
    if (at == std::string::npos) return std::string();
    size_t end = a.find("\r\nm=", at + 1);
    return a.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  };
  std::string audio = section("m=audio");
  EXPECT_NE(a.find("a=group:BUNDLE 0 1\r\n"), std::string::npos) << a;
  for (const char* want : {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=ice-ufrag:ufra\r\n",
                           "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n", "a=fingerprint:sha-256 01:02\r\n",
                           "a=setup:passive\r\n", "a=mid:0\r\n", "a=inactive\r\n", "a=rtcp-mux\r\n",
                           "a=rtpmap:111 opus/48000/2\r\n"})
    EXPECT_NE(audio.find(want), std::string::npos) << want << "\n" << audio;
  EXPECT_EQ(audio.find("a=ssrc"), std::string::npos) << audio;
  std::string v = section("m=video 9");
  EXPECT_NE(v.find("a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028\r\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("a=sendonly\r\n"), std::string::npos) << v;
  EXPECT_NE(a.find("m=video 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=inactive\r\n"),
            std::string::npos)
      << a;
}

TEST(SdpOffer, RejectsBrokenOffers) {
  std::string noCreds = kAiortcOffer;
  for (auto key : {"a=ice-ufrag:Ab12\r\n", "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"})
    for (size_t p; (p = noCreds.find(key)) != std::string::npos;) noCreds.erase(p, std::strlen(key));
  std::string badPt = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 300\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n"
                      "a=fingerprint:sha-256 AA\r\n";
  std::string badRate = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/x\r\na=ice-ufrag:a\r\n"
                        "a=ice-pwd:b\r\na=fingerprint:sha-256 AA\r\n";
  std::string tooMany = "v=0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\na=fingerprint:sha-256 AA\r\n";
  for (int i = 0; i < 17; i++) tooMany += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  std::string huge(kSdpOfferMaxSize + 1, 'a');
  for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
           {"no credentials", noCreds}, {"payload type above 127", badPt}, {"clock rate not a number", badRate},
           {"too many media", tooMany}, {"oversized", huge}, {"empty", ""}, {"not sdp", "hello\r\n"}})
    EXPECT_FALSE(ParseSdpOffer(text)) << name;
}

TEST(RtcpFeedback, NackPliAndReports) {
  const uint16_t seqs[] = {100, 101, 103, 116, 117, 200};
  auto nack = BuildNack(1, 2, seqs);
  auto pli = BuildPli(1, 2);
  auto sr = BuildSr(2, NtpFromUnixNanos(1'000'000'000), 9000, 10, 1000);
  std::vector<uint8_t> compound = sr;
  compound.insert(compound.end(), nack.begin(), nack.end());
  compound.insert(compound.end(), pli.begin(), pli.end());
  auto fb = ParseRtcpCompound(compound);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->nackSeqs, std::vector<uint16_t>(std::begin(seqs), std::end(seqs)));
  EXPECT_EQ(fb->pliSsrcs, std::vector<uint32_t>{2});
  EXPECT_TRUE(fb->sawSr);
  EXPECT_EQ(fb->srSsrc, 2u);

  auto cut = compound;
  cut.pop_back();
  EXPECT_FALSE(ParseRtcpCompound(cut));
  auto badVersion = pli;
  badVersion[0] = 0x01;
  EXPECT_FALSE(ParseRtcpCompound(badVersion));
  auto overLen = pli;
  overLen[3] = 9;
  EXPECT_FALSE(ParseRtcpCompound(overLen));
}

// Runs both ends of a handshake against each other in memory.
void Pump(DtlsSession& client, DtlsSession& server, Datagrams first) {
  Datagrams toServer = std::move(first), toClient;
  for (int round = 0; round < 20 && (!client.Connected() || !server.Connected()); round++) {
    for (auto& d : toServer) ASSERT_FALSE(server.Feed(d, toClient));
    toServer.clear();
    for (auto& d : toClient) ASSERT_FALSE(client.Feed(d, toServer));
    toClient.clear();
  }
}

TEST(DtlsSrtp, HandshakeKeysAndMedia) {
  auto cc = DtlsCertificate::Generate();
  auto sc = DtlsCertificate::Generate();
  ASSERT_TRUE(cc && sc);
  EXPECT_EQ(sc->Fingerprint().size(), 32u * 3 - 1);
  DtlsSession client(cc, sc->Fingerprint(), false);
  DtlsSession server(sc, cc->Fingerprint(), true);
  Datagrams first;
  ASSERT_FALSE(client.Start(first));
  for (const auto& d : first) EXPECT_LE(d.size(), 1200u);
  Pump(client, server, first);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(server.Connected());
  EXPECT_EQ(client.Keys().local, server.Keys().remote);
  EXPECT_EQ(client.Keys().remote, server.Keys().local);

  SrtpSession cs, ss;
  ASSERT_FALSE(cs.Init(client.Keys()));
  ASSERT_FALSE(ss.Init(server.Keys()));
  std::vector<uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 90, 0, 0, 0, 7, 0xde, 0xad, 0xbe, 0xef};
  auto sent = rtp;
  ASSERT_FALSE(ss.ProtectRtp(sent));
  EXPECT_EQ(sent.size(), rtp.size() + 10);
  std::vector<uint8_t> got;
  ASSERT_FALSE(cs.UnprotectRtp(sent, got));
  EXPECT_EQ(got, rtp);
  // A retransmission repeats the same packet; the sender must accept that.
  auto again = rtp;
  EXPECT_FALSE(ss.ProtectRtp(again));
  auto tampered = sent;
  tampered[14] ^= 1;
  EXPECT_TRUE(cs.UnprotectRtp(tampered, got).Is(ErrSrtp));
  auto rtcp = BuildPli(7, 7);
  auto sentRtcp = rtcp;
  ASSERT_FALSE(cs.ProtectRtcp(sentRtcp));
  ASSERT_FALSE(ss.UnprotectRtcp(sentRtcp, got));
  EXPECT_EQ(got, rtcp);

  // Application data (SCTP rides on this).
  Datagrams out, app;
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE(client.Send(hello, out));
  for (auto& d : out) ASSERT_FALSE(server.Feed(d, out, &app));
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0], std::vector<uint8_t>(hello, hello + 2));

  // A server that leaves tells the client at once.
  Datagrams bye;
  server.Shutdown(bye);
  ASSERT_FALSE(bye.empty());
  EXPECT_TRUE(server.Closed());
  for (auto& d : bye) (void)client.Feed(d, out);
  EXPECT_TRUE(client.Closed());
}

// What we protect on our own, libsrtp2 (the peer's side here) must take: two SSRCs, a
// header extension and CSRC, a sequence number that wraps, a NACK retransmission from
// before the wrap.
// A media session gives its idle record buffers back after the handshake; records written
// later (data-channel messages, the close_notify) still go out whole and are read.
TEST(DtlsSrtp, RecordsAfterTheIdleBuffersWereGivenBack) {
  auto cc = DtlsCertificate::Generate();
  auto sc = DtlsCertificate::Generate();
  DtlsSession client(cc, sc->Fingerprint(), false);
  DtlsSession server(sc, cc->Fingerprint(), true);
  Datagrams first;
  ASSERT_FALSE(client.Start(first));
  Pump(client, server, first);
  ASSERT_TRUE(client.Connected() && server.Connected());
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  for (int round = 0; round < 2; round++) {
    Datagrams toServer, toClient, app;
    ASSERT_FALSE(client.Send(msg, toServer));
    for (auto& d : toServer) ASSERT_FALSE(server.Feed(d, toClient, &app));
    ASSERT_EQ(app, Datagrams{msg});
    app.clear();
    ASSERT_FALSE(server.Send(msg, toClient));
    for (auto& d : toClient) ASSERT_FALSE(client.Feed(d, toServer));  // frees the client's again
    ASSERT_FALSE(server.Feed({}, toClient));
  }
  Datagrams bye, none;
  server.Shutdown(bye);
  ASSERT_FALSE(bye.empty());
  for (auto& d : bye) (void)client.Feed(d, none);
  EXPECT_TRUE(client.Closed());
  // A WHEP session's whole DTLS life: the handshake, nothing, then the close_notify.
  DtlsSession c2(cc, sc->Fingerprint(), false), s2(sc, cc->Fingerprint(), true);
  Datagrams hello, bye2;
  ASSERT_FALSE(c2.Start(hello));
  Pump(c2, s2, hello);
  ASSERT_TRUE(c2.Connected() && s2.Connected());
  s2.Shutdown(bye2);
  ASSERT_FALSE(bye2.empty());
  for (auto& d : bye2) (void)c2.Feed(d, none);
  EXPECT_TRUE(c2.Closed());
}

TEST(DtlsSrtp, OwnRtpProtectionIsWhatLibsrtpUnprotects) {
  SrtpKeyMaterial a, b;
  for (size_t i = 0; i < 30; i++) {
    a.local[i] = b.remote[i] = static_cast<uint8_t>(i * 7 + 1);
    a.remote[i] = b.local[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  SrtpSession sender, receiver;
  ASSERT_FALSE(sender.Init(a));
  ASSERT_FALSE(receiver.Init(b));
  auto packet = [](uint32_t ssrc, uint16_t seq, bool ext) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(ext ? 0x91 : 0x80), 96, static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq), 0, 1, 2, 3};
    for (int i = 0; i < 4; i++) p.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * i)));
    if (ext) p.insert(p.end(), {0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0});  // CSRC, one-byte extension
    for (int i = 0; i < 300; i++) p.push_back(static_cast<uint8_t>(i ^ seq));
    return p;
  };
  struct Case {
    uint32_t ssrc;
    uint16_t seq;
    bool ext;
  };
  const Case cases[] = {{11, 65533, false}, {22, 7, true},  {11, 65534, true}, {11, 65535, false},
                        {11, 0, false},     {11, 1, true},  {22, 8, false},    {11, 2, false}};
  std::vector<uint8_t> got;
  for (const auto& c : cases) {
    auto p = packet(c.ssrc, c.seq, c.ext);
    auto sent = p;
    ASSERT_FALSE(sender.ProtectRtp(sent)) << c.seq;
    ASSERT_EQ(sent.size(), p.size() + 10);
    ASSERT_FALSE(receiver.UnprotectRtp(sent, got)) << "ssrc " << c.ssrc << " seq " << c.seq;
    EXPECT_EQ(got, p);
  }
  // 65532 comes after the wrap as a retransmission: still the index of the first rollover.
  auto late = packet(11, 65532, false);
  auto sent = late;
  ASSERT_FALSE(sender.ProtectRtp(sent));
  ASSERT_FALSE(receiver.UnprotectRtp(sent, got));
  EXPECT_EQ(got, late);
}

// libsrtp2 as the peer's stack: SRTCP both ways against our transform.
srtp_t PeerSrtp(const std::array<uint8_t, 30>& key, bool outbound) {
  srtp_init();
  srtp_policy_t p;
  std::memset(&p, 0, sizeof p);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  p.key = const_cast<uint8_t*>(key.data());
  p.window_size = 1024;
  srtp_t s = nullptr;
  EXPECT_EQ(srtp_create(&s, &p), srtp_err_status_ok);
  return s;
}

TEST(DtlsSrtp, OwnRtcpProtectionMatchesLibsrtp) {
  SrtpKeyMaterial ours;
  for (size_t i = 0; i < 30; i++) {
    ours.local[i] = static_cast<uint8_t>(i * 3 + 2);
    ours.remote[i] = static_cast<uint8_t>(i * 11 + 9);
  }
  SrtpSession s;
  ASSERT_FALSE(s.Init(ours));
  srtp_t peerIn = PeerSrtp(ours.local, false), peerOut = PeerSrtp(ours.remote, true);
  std::vector<uint8_t> got;
  for (uint32_t ssrc : {5u, 6u, 5u, 5u}) {
    auto sr = BuildSr(ssrc, 0x1122334455667788ull, 9000, 10, 2000);
    auto sent = sr;
    ASSERT_FALSE(s.ProtectRtcp(sent));
    ASSERT_EQ(sent.size(), sr.size() + 14);
    int len = static_cast<int>(sent.size());
    ASSERT_EQ(srtp_unprotect_rtcp(peerIn, sent.data(), &len), srtp_err_status_ok) << ssrc;
    sent.resize(static_cast<size_t>(len));
    EXPECT_EQ(sent, sr);
  }
  for (int i = 0; i < 3; i++) {
    auto nack = BuildNack(77, 1234, std::vector<uint16_t>{static_cast<uint16_t>(i), 9});
    std::vector<uint8_t> wire = nack;
    wire.resize(nack.size() + SRTP_MAX_TRAILER_LEN + 4);
    int len = static_cast<int>(nack.size());
    ASSERT_EQ(srtp_protect_rtcp(peerOut, wire.data(), &len), srtp_err_status_ok);
    wire.resize(static_cast<size_t>(len));
    ASSERT_FALSE(s.UnprotectRtcp(wire, got)) << i;
    EXPECT_EQ(got, nack);
    // The same packet again is a replay; a changed byte fails the tag.
    EXPECT_TRUE(s.UnprotectRtcp(wire, got).Is(ErrSrtp));
    wire[10] ^= 1;
    EXPECT_TRUE(s.UnprotectRtcp(wire, got).Is(ErrSrtp));
  }
  srtp_dealloc(peerIn);
  srtp_dealloc(peerOut);
}

TEST(DtlsSrtp, CertificateMustMatchTheOfferedFingerprint) {
  auto cc = DtlsCertificate::Generate();
  auto sc = DtlsCertificate::Generate();
  auto other = DtlsCertificate::Generate();
  DtlsSession client(cc, sc->Fingerprint(), false);
  DtlsSession server(sc, other->Fingerprint(), true);
  Datagrams toServer, toClient;
  ASSERT_FALSE(client.Start(toServer));
  Error last;
  for (int round = 0; round < 20 && !last && !server.Closed(); round++) {
    for (auto& d : toServer)
      if (!last) last = server.Feed(d, toClient);
    toServer.clear();
    for (auto& d : toClient) (void)client.Feed(d, toServer);
    toClient.clear();
  }
  EXPECT_TRUE(last.Is(ErrDtlsFingerprint));
  EXPECT_FALSE(server.Connected());
  Datagrams junk;
  const uint8_t rec[] = {22, 0xfe, 0xfd};
  EXPECT_TRUE(server.Feed(rec, junk).Is(ErrDtlsClosed));
}

TEST(DtlsSrtp, LostFlightIsSentAgainOnTheTimer) {
  auto cc = DtlsCertificate::Generate();
  auto sc = DtlsCertificate::Generate();
  DtlsSession client(cc, sc->Fingerprint(), false);
  Datagrams lost;
  ASSERT_FALSE(client.Start(lost));
  auto delay = client.TimerDelay();
  ASSERT_TRUE(delay);
  // DTLSv1_handle_timeout acts only once the timer is due; the delay is at most a second.
  std::this_thread::sleep_for(*delay + std::chrono::milliseconds(20));
  Datagrams again;
  ASSERT_FALSE(client.OnTimer(again));
  EXPECT_FALSE(again.empty());
}

}  // namespace
}  // namespace rtc
