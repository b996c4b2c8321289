// The gateway's signalling routes on a real HTTP server: a data-channel request for a stream
// that is not there yet waits on a timer, not on one of the server's handler threads.
#include "vidadedav/pkg/rtc/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"

namespace rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An offer that parses (no SCTP section: the answer to it fails, which ends a request).
const char kOffer[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=ice-ufrag:Ab12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD\r\n"
    "a=setup:actpass\r\n";

// Streams appear once released; records which streams were asked for.
struct Streams final : IRtcServerHandlerObserver {
  std::mutex mu;
  std::set<std::string> asked;
  std::atomic<bool> released{false};
  std::optional<sdp::LogicContext> GetSdpCtx(const std::string&, const std::string& stream) override {
    {
      std::lock_guard lk(mu);
      asked.insert(stream);
    }
    if (!released.load()) return std::nullopt;
    return sdp::LogicContext{};
  }
  void OnDelRtcPubSession(const std::shared_ptr<PubSession>&) override {}
  void OnDelRtcSubSession(const std::shared_ptr<SubSession>&) override {}
  Error OnNewRtcPubSession(const std::shared_ptr<PubSession>&) override { return {}; }
  Error OnNewRtcSubSession(const std::shared_ptr<SubSession>&) override { return {}; }
  size_t Asked() {
    std::lock_guard lk(mu);
    return asked.size();
  }
};

// One event loop on a thread of its own for the test's peer connections.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::function<asio::any_io_executor()> Next() {
    return [this] { return asio::any_io_executor(io.get_executor()); };
  }
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// A gateway with loopback candidates on a real HTTP server.
struct LoopbackGateway {
  LoopbackGateway(Loop& loop, IRtcServerHandlerObserver* observer) {
    GatewayOption o;
    o.natToIps = {"127.0.0.1"};
    o.nextLoop = loop.Next();
    gw = Gateway::New(std::move(o), observer);
    if (!gw) return;
    gw->AddRouter(r);
    srv = std::make_unique<http::testing::TestServer>(r);
  }
  decltype(Gateway::New(GatewayOption{}, nullptr)) gw;
  http::Router r;
  std::unique_ptr<http::testing::TestServer> srv;
};

bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Gateway, DatachannelWaitForAStreamHoldsNoHandlerThread) {
  Loop loop;
  Streams streams;
  GatewayOption o;
  o.nextLoop = loop.Next();
  o.streamAttempts = 1 << 30;  // only the release ends a wait
  o.streamPause = 5ms;
  auto gw = Gateway::New(std::move(o), &streams);
  ASSERT_TRUE(gw);
  http::Router r;
  gw->AddRouter(r);
  r.GET("/other", [](http::Context& c) { c.String(200, "other"); });
  constexpr int kHandlerThreads = 2, kWaiting = 3 * kHandlerThreads;
  http::ServerOptions so;
  so.handler_threads = kHandlerThreads;
  {
    http::testing::TestServer srv(r, so);
    auto offer = http::testing::TempDir() / "offer.sdp";
    {
      std::ofstream f(offer, std::ios::binary);
      f << kOffer;
    }
    std::atomic<int> answered{0};
    std::vector<std::future<http::testing::CurlResult>> waits;
    for (int i = 0; i < kWaiting; ++i) {
      waits.push_back(std::async(std::launch::async, [&, i] {
        auto res = http::testing::Curl({"-X", "POST", "--data-binary", "@" + offer.string(),
                                        srv.Url("/webrtc/play/live/late" + std::to_string(i))});
        ++answered;
        return res;
      }));
    }
    // Every request reached its handler, more than the server has handler threads.
    bool reached = WaitFor([&] { return streams.Asked() == kWaiting; });
    if (!reached) streams.released = true;  // lets blocked handlers go before the failure
    ASSERT_TRUE(reached) << streams.Asked();
    auto other = http::testing::Curl({srv.Url("/other")});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "other");
    EXPECT_EQ(answered.load(), 0) << "the waits were still pending";
    streams.released = true;
    for (auto& w : waits) EXPECT_EQ(w.get().status, 500);  // the offer has no SCTP section
  }
}

// Streams of one fixed codec setup; players are admitted and left alone.
struct OneStream final : IRtcServerHandlerObserver {
  sdp::LogicContext ctx;
  std::optional<sdp::LogicContext> GetSdpCtx(const std::string&, const std::string&) override { return ctx; }
  void OnDelRtcPubSession(const std::shared_ptr<PubSession>&) override {}
  void OnDelRtcSubSession(const std::shared_ptr<SubSession>&) override {}
  Error OnNewRtcPubSession(const std::shared_ptr<PubSession>&) override { return {}; }
  Error OnNewRtcSubSession(const std::shared_ptr<SubSession>& s) override {
    s->Dispose();  // no media here: the answer is what is looked at
    return {};
  }
};

// A browser's WHEP offer: video in four H.264 forms, then audio in Opus and PCMA.
std::string WhepOffer(bool h265) {
  std::string v = "m=video 9 UDP/TLS/RTP/SAVPF 102 104 106 108";
  v += h265 ? " 110\r\n" : "\r\n";
  v += "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
       "a=rtpmap:102 H264/90000\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
       "a=rtpmap:104 H264/90000\r\n"
       "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=64001f\r\n"
       "a=rtpmap:106 H264/90000\r\n"
       "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:108 H264/90000\r\n"
       "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n";
  if (h265) v += "a=rtpmap:110 H265/90000\r\n";
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=ice-ufrag:Ab12\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 AA:BB:CC:DD\r\n"
         "a=setup:actpass\r\n" +
         v +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 8\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n";
}

// What a WHEP player is answered for each codec setup of the stream: the H.264 form of the
// stream's profile with the stream's profile-level-id (or the offered profile at the stream's
// level), a section without media written so that strict peers take it, the session's
// address readable across origins, and a plain refusal when no track can be made.
TEST(Gateway, WhepAnswerFollowsTheStream) {
  Loop loop;
  OneStream stream;
  LoopbackGateway g(loop, &stream);
  ASSERT_TRUE(g.gw);
  auto& srv = *g.srv;
  struct Case {
    const char* name;
    base::AvPacketPt video, audio;  // -1: none
    std::vector<uint8_t> sps;
    bool offerH265;
    const char* userAgent;
    int status;
    std::vector<std::string> want, wantNot;
  } cases[] = {
      {"high profile offered", 96, -1, {0x67, 0x64, 0x00, 0x28}, false, "curl", 201,
       {"m=video 9 UDP/TLS/RTP/SAVPF 108\r\n", "profile-level-id=640028\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
        "a=inactive\r\n", "a=group:BUNDLE 0 1\r\n"},
       {"profile-level-id=64001f", "m=audio 0"}},
      {"main profile, not offered", 96, 8, {0x67, 0x4d, 0x40, 0x1e}, false, "curl", 201,
       {"m=video 9 UDP/TLS/RTP/SAVPF 106\r\n", "profile-level-id=42e01e\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"},
       {"a=inactive"}},
      {"constrained baseline", 96, 8, {0x67, 0x42, 0xc0, 0x1f}, false, "curl", 201,
       {"m=video 9 UDP/TLS/RTP/SAVPF 106\r\n", "profile-level-id=42c01f\r\n"}, {}},
      {"h265 to a player not named Safari", 98, -1, {}, true, "curl", 406,
       {"no track to play: the stream's video is H.265", "User-Agent names Safari"}, {}},
      {"h265 offer without h265", 98, 97, {}, false, "Safari", 406,
       {"the stream's video is H.265, which the offer does not take", "the stream's audio is AAC"}, {}},
      {"h265 with G.711: audio only", 98, 8, {}, false, "Safari", 201,
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", "a=inactive\r\n"}, {}},
      {"h265 to Safari", 98, -1, {}, true, "Safari", 201, {"m=video 9 UDP/TLS/RTP/SAVPF 110\r\n"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    stream.ctx = {};
    stream.ctx.videoPayloadTypeBase = c.video;
    stream.ctx.audioPayloadTypeBase = c.audio;
    if (c.video >= 0) stream.ctx.videoAControl = "streamid=0";
    if (c.audio >= 0) stream.ctx.audioAControl = "streamid=1";
    stream.ctx.Sps = c.sps;
    if (c.video == 98) stream.ctx.Vps = stream.ctx.Pps = {0x40, 0x01};
    auto offer = http::testing::TempDir() / ("whep" + std::to_string(n));
    auto headers = http::testing::TempDir() / ("headers" + std::to_string(n++));
    {
      std::ofstream f(offer, std::ios::binary);
      f << WhepOffer(c.offerH265);
    }
    auto res = http::testing::Curl({"-X", "POST", "-A", c.userAgent, "-D", headers.string(), "--data-binary",
                                    "@" + offer.string(), srv.Url("/live/cam.whep")});
    EXPECT_EQ(res.status, c.status) << c.name << "\n" << res.body;
    for (const auto& w : c.want) EXPECT_NE(res.body.find(w), std::string::npos) << c.name << ": " << w << "\n" << res.body;
    for (const auto& w : c.wantNot) EXPECT_EQ(res.body.find(w), std::string::npos) << c.name << ": " << w;
    std::ifstream h(headers, std::ios::binary);
    std::string head((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    if (c.status == 201)
      EXPECT_NE(head.find("Access-Control-Expose-Headers: Location\r\n"), std::string::npos) << c.name << "\n" << head;
  }
}

// Publishers are refused after their answer: the answer is what is looked at.
struct NoPublisher final : IRtcServerHandlerObserver {
  std::optional<sdp::LogicContext> GetSdpCtx(const std::string&, const std::string&) override { return std::nullopt; }
  void OnDelRtcPubSession(const std::shared_ptr<PubSession>&) override {}
  void OnDelRtcSubSession(const std::shared_ptr<SubSession>&) override {}
  Error OnNewRtcPubSession(const std::shared_ptr<PubSession>&) override { return Error::New("test: not admitted"); }
  Error OnNewRtcSubSession(const std::shared_ptr<SubSession>&) override { return {}; }
};

std::string WhipOffer(const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "a=ice-ufrag:Ab12\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 AA:BB:CC:DD\r\n"
         "a=setup:actpass\r\n" +
         media;
}

// A WHIP publisher's offer: static audio types name their codec without an rtpmap line,
// audio beside video is taken, and an offer we cannot use is refused with its reason.
TEST(Gateway, WhipAnswerTakesStaticAudioTypesAndRefusesWithAReason) {
  Loop loop;
  NoPublisher observer;
  LoopbackGateway g(loop, &observer);
  ASSERT_TRUE(g.gw);
  auto& srv = *g.srv;
  const std::string audio8 = "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n";
  const std::string audio0 = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
                            "a=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  struct Case {
    const char* name;
    std::string offer;
    int status;
    std::vector<std::string> want, wantNot;
  } cases[] = {
      {"PCMA without rtpmap", WhipOffer(audio8), 201,
       {"m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n", "a=recvonly\r\n", "a=rtpmap:8 PCMA/8000\r\n"}, {"a=inactive"}},
      {"PCMU without rtpmap", WhipOffer(audio0), 201, {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n", "a=rtpmap:0 PCMU/8000\r\n"}, {}},
      {"PCMU with rtpmap", WhipOffer(audio0 + "a=rtpmap:0 PCMU/8000\r\n"), 201, {"a=rtpmap:0 PCMU/8000\r\n", "a=recvonly\r\n"}, {}},
      {"H.264 and PCMU without rtpmap", WhipOffer(video + audio0), 201,
       {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"}, {"a=inactive"}},
      {"H.264 and a static type named otherwise", WhipOffer(video + audio8 + "a=rtpmap:8 G722/8000\r\n"), 201,
       {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "a=inactive\r\n"}, {}},
      {"only G.722", WhipOffer("m=audio 9 UDP/TLS/RTP/SAVPF 9\r\na=mid:0\r\na=rtpmap:9 G722/8000\r\n"), 406,
       {"the offer has no track in a codec taken here"}, {}},
      {"not sdp", "hello\r\n", 400, {"invalid sdp offer: not an sdp line \"hello\""}, {}},
      {"no fingerprint", "v=0\r\na=ice-ufrag:Ab12\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n" + audio8, 400,
       {"invalid sdp offer: no fingerprint"}, {}},
      {"bad rtpmap", WhipOffer(audio8 + "a=rtpmap:8 PCMA/x\r\n"), 400, {"bad line \"a=rtpmap:8 PCMA/x\""}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto offer = http::testing::TempDir() / ("whip" + std::to_string(n++));
    {
      std::ofstream f(offer, std::ios::binary);
      f << c.offer;
    }
    auto res = http::testing::Curl({"-X", "POST", "--data-binary", "@" + offer.string(), srv.Url("/live/cam.whip")});
    EXPECT_EQ(res.status, c.status) << c.name << "\n" << res.body;
    for (const auto& w : c.want) EXPECT_NE(res.body.find(w), std::string::npos) << c.name << ": " << w << "\n" << res.body;
    for (const auto& w : c.wantNot) EXPECT_EQ(res.body.find(w), std::string::npos) << c.name << ": " << w << "\n" << res.body;
  }
}

}  // namespace
}  // namespace rtc
