// The HTTP-TS and WebSocket-TS player session against raw players, ffmpeg, ffprobe and a
// python3-websockets player.
#include "vidadedav/pkg/httpts/sub_session.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/httpflv/sub_test_peer.h"

namespace httpts {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kWantHead = subpeer::WantHead("video/mp2t");

asio::awaitable<void> Play(std::shared_ptr<SubSession> s, bool audioOnly) {
  co_await s->WriteHttpResponseHeader();
  for (const auto& m : subpeer::Media()) {
    if (audioOnly && !m.IsAudio()) continue;
    co_await s->Write(m);
  }
  co_await s->Conn()->Flush();
}

std::shared_ptr<SubSession> Adopt(std::pair<tcp::socket, subpeer::Request> in) {
  return subpeer::Adopt<SubSession>(NewSubSession, std::move(in));
}

uint16_t Pid(const std::string& b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off + 1]) & 0x1F) << 8 | static_cast<uint8_t>(b[off + 2]));
}

TEST(SubSession, RawPlayerGetsExactHeadThenPatPmtAndWholePackets) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest("/live/cam1.ts"));
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  l.Run(Play(s, false));
  s->Dispose();
  l.Drain();
  std::string all = player.get();
  ASSERT_GT(all.size(), kWantHead.size());
  EXPECT_EQ(all.substr(0, kWantHead.size()), kWantHead);
  std::string body = all.substr(kWantHead.size());
  ASSERT_EQ(body.size() % 188, 0u);
  ASSERT_GE(body.size(), 3 * 188u);
  for (size_t off = 0; off < body.size(); off += 188) ASSERT_EQ(static_cast<uint8_t>(body[off]), 0x47) << off;
  EXPECT_EQ(Pid(body, 0), 0);                    // PAT
  EXPECT_EQ(Pid(body, 188), 0x1001);             // PMT
  EXPECT_NE(Pid(body, 376), 0);                  // media follows
}

TEST(SubSession, FfmpegAndFfprobeReadTheBody) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::ExpectRealPlayersRead<SubSession>(NewSubSession, "/live/cam1.ts", [](auto s) { return Play(s, false); });
}

TEST(SubSession, WebSocketPlayerGetsWholePacketsPerMessage) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  std::string cmd = "timeout 60 /usr/bin/python3 " OMBRINO_WS_PLAYER " " + std::to_string(l.Port()) + " /live/cam1.ts ts";
  auto player = std::async(std::launch::async, [cmd] { return fmp4peer::Run(cmd); });
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsWebSocket());
  l.Run(Play(s, false));
  s->Dispose();
  l.Drain();
  auto r = player.get();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
}

// The audio still cached when the player is disposed goes out as a last packet run.
TEST(SubSession, DisposeSendsCachedAudioAndIsRepeatable) {
  ASSERT_FALSE(subpeer::Media().empty());
  for (bool ws : {false, true}) {
    subpeer::Listener l;
    std::string req = ws ? "GET /live/a.ts HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                         : subpeer::GetRequest("/live/a.ts");
    auto player = subpeer::RawPlayer(l.Port(), req);
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s);
    l.Run(Play(s, true));
    uint64_t before = s->GetStat().WroteBytesSum;
    EXPECT_FALSE(s->Dispose());
    EXPECT_FALSE(s->Dispose());
    l.Drain();
    std::string all = player.get();
    EXPECT_GT(all.size(), before) << ws;
    if (!ws) {
      EXPECT_EQ((all.size() - (kWantHead.size())) % 188, 0u);
    } else {
      // The last run is one binary frame: 0x82, then a 16-bit length, then whole packets.
      size_t last = before;
      ASSERT_GT(all.size(), last + 4);
      EXPECT_EQ(static_cast<uint8_t>(all[last]), 0x82);
      EXPECT_EQ(static_cast<uint8_t>(all[last + 4]), 0x47);
    }
    EXPECT_TRUE(s->Conn()->IsClosed());
  }
}

TEST(SubSession, NamesAndIdentityFromTheRequest) {
  struct Case {
    const char* path;
    const char* app;
    const char* stream;
  } cases[] = {{"/live/cam1.ts", "live", "cam1"}, {"/live/cam1.ts?token=abc", "live", "cam1"}, {"/a/b/c.ts", "a/b", "c"}};
  for (const auto& c : cases) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest(c.path));
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->AppName(), c.app);
    EXPECT_EQ(s->StreamName(), c.stream);
    EXPECT_TRUE(s->IsFresh);
    EXPECT_TRUE(s->ShouldWaitVideoKeyFrame);
    EXPECT_EQ(s->UniqueKey().rfind("TSPUBSUB", 0), 0u);
    EXPECT_EQ(s->GetStat().Protocol, "TS");
    EXPECT_EQ(s->GetStat().BaseType, "SUB");
    s->Dispose();
    l.Drain();
    player.get();
  }
  for (const char* path : {"/live/...ts", "/../x.ts", "/live/.ts"}) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest(path));
    auto [sock, req] = l.Accept();
    auto s = NewSubSession(std::move(sock), false, "", req.UrlCtx());
    EXPECT_FALSE(s.has_value()) << path;
    EXPECT_EQ(player.get(), "") << path;
  }
}

TEST(SubSession, PlayerThatSendsEndsItsSession) {
  subpeer::Listener l;
  tcp::socket client(l.Io());
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(l.Port())));
  asio::write(client, asio::buffer(subpeer::GetRequest("/live/a.ts")));
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  asio::write(client, asio::buffer("x", 1));
  EXPECT_FALSE(l.Run(s->RunLoop()));
  s->Dispose();
}

}  // namespace
}  // namespace httpts
