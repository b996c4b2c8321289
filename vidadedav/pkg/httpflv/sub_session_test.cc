// The HTTP-FLV and WebSocket-FLV player session against raw players, ffmpeg, ffprobe and a
// python3-websockets player.
#include "vidadedav/pkg/httpflv/sub_session.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/httpflv/sub_test_peer.h"

namespace httpflv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kWantHead = subpeer::WantHead("video/x-flv");

// What the stream group does for one fresh player: header, FLV header, every message as a tag.
asio::awaitable<void> Play(std::shared_ptr<SubSession> s, bool audio, bool video) {
  co_await s->WriteHttpResponseHeader();
  // Both flags come before WriteFlvHeader, which reads them once; setting them later would not
  // change the bytes sent.
  s->SetAudioFlag(audio);
  s->SetVideoFlag(video);
  co_await s->WriteFlvHeader();
  for (const auto& m : subpeer::Media()) {
    Tag t;
    t.Raw = PackHttpflvTag(m.Header.MsgTypeId, m.Header.TimestampAbs, m.Payload.span());
    co_await s->WriteTag(std::move(t));
  }
  // Writes pass through a queue, so the flush comes before the callers dispose the session.
  co_await s->Conn()->Flush();
}

std::shared_ptr<SubSession> Adopt(std::pair<tcp::socket, subpeer::Request> in) {
  return subpeer::Adopt<SubSession>(NewSubSession, std::move(in));
}

// The player runs on its own thread and has to be started before Accept, which blocks until a
// request arrives. Its future yields the bytes once the server side closes, so Dispose and Drain
// come before player.get().
TEST(SubSession, RawPlayerGetsExactHeadThenFlvHeaderAndEveryTag) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest("/live/cam1.flv"));
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  l.Run(Play(s, true, true));
  s->Dispose();
  l.Drain();
  std::string all = player.get();
  ASSERT_GE(all.size(), kWantHead.size());
  EXPECT_EQ(all.substr(0, kWantHead.size()), kWantHead);
  std::string body = all.substr(kWantHead.size());
  ASSERT_GE(body.size(), 13u);
  // Byte 4 holds the flags: audio 0x04 plus video 0x01.
  EXPECT_EQ(static_cast<uint8_t>(body[4]), 0x05);
  size_t tags = 0;
  TagReader r(true);
  // The whole body is fed, FLV header included; one parsed tag per media message shows that none
  // was lost or split.
  auto err = r.Feed({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, [&](Tag&) -> Error {
    ++tags;
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tags, subpeer::Media().size());
}

TEST(SubSession, FlvHeaderFlagsFollowAudioAndVideo) {
  struct Case {
    bool audio, video;
    uint8_t want;
  } cases[] = {{false, false, 0x00}, {false, true, 0x01}, {true, false, 0x04}, {true, true, 0x05}};
  for (const auto& c : cases) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest("/live/a.flv"));
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s);
    // The session and flags are passed as parameters, which are copied into the coroutine frame,
    // so the coroutine does not lean on the lambda object.
    l.Run([](std::shared_ptr<SubSession> s, bool a, bool v) -> asio::awaitable<void> {
      s->SetAudioFlag(a);
      s->SetVideoFlag(v);
      co_await s->WriteFlvHeader();
      co_await s->Conn()->Flush();
    }(s, c.audio, c.video));
    s->Dispose();
    l.Drain();
    std::string all = player.get();
    // No HTTP reply is written in this test, so the FLV header is all the player receives: 9
    // header bytes and a 4-byte previous tag size of zero.
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all.substr(0, 4), std::string("FLV\x01", 4));
    EXPECT_EQ(static_cast<uint8_t>(all[4]), c.want) << c.audio << c.video;
  }
}

TEST(SubSession, FfmpegAndFfprobeReadTheBody) {
  ASSERT_FALSE(subpeer::Media().empty());
  // Two rounds, ffmpeg then ffprobe, each with its own listener and session. After playing,
  // RunLoop has to return an error, which is how the session notices that the player left.
  subpeer::ExpectRealPlayersRead<SubSession>(NewSubSession, "/live/cam1.flv", [](auto s) { return Play(s, true, true); });
}

// A fixed key makes the accept value in the reply a constant that can be compared literally.
const char kWsKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(SubSession, WebSocketPlayerGetsUpgradeThenOneFramePerWrite) {
  subpeer::Listener l;
  auto player = subpeer::RawPlayer(
      l.Port(), std::string("GET /live/cam1.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") + kWsKey + "\r\n\r\n");
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsWebSocket());
  l.Run([](std::shared_ptr<SubSession> s) -> asio::awaitable<void> {
    co_await s->WriteHttpResponseHeader();
    s->SetVideoFlag(true);
    co_await s->WriteFlvHeader();
    // The upgrade reply and one FLV header are all that is sent, so what follows the reply must be
    // exactly one frame.
    co_await s->Conn()->Flush();
  }(s));
  s->Dispose();
  l.Drain();
  std::string all = player.get();
  auto end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(all.substr(0, end + 4), base::UpdateWebSocketHeader(kWsKey, ""));
  // s3pPLMBiTxaQ9kYGzzhZRbK+xOo= is the accept value of the key above (RFC 6455 1.3).
  EXPECT_NE(all.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  std::string frame = all.substr(end + 4);
  // A payload under 126 bytes fits its length in the second byte, and server frames carry no mask,
  // so the frame header takes 2 bytes.
  ASSERT_EQ(frame.size(), 2u + 13u);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);  // FIN, binary
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 13);    // unmasked, 13 bytes
  EXPECT_EQ(frame.substr(2, 3), "FLV");
  // The flag byte, index 4 of the FLV header, sits behind the 2 frame bytes at index 6; just video
  // was set, hence 0x01.
  EXPECT_EQ(static_cast<uint8_t>(frame[6]), 0x01);
}

TEST(SubSession, WebSocketPlayerReadsHeaderAndWholeTags) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  // The macro is joined to its neighbours as a string literal, so the build must define it as a
  // quoted path.
  std::string cmd = "timeout 60 /usr/bin/python3 " OMBRINO_WS_PLAYER " " + std::to_string(l.Port()) + " /live/cam1.flv flv";
  auto player = std::async(std::launch::async, [cmd] { return fmp4peer::Run(cmd); });
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsWebSocket());
  l.Run(Play(s, true, true));
  s->Dispose();
  l.Drain();
  auto r = player.get();
  EXPECT_EQ(r.rc, 0) << r.out;
  // The script's output must start with "ok" and a count: one message for the FLV header plus one
  // per tag, so 50 media messages would give "ok 51 ". The trailing space keeps a longer number
  // such as 510 from matching.
  EXPECT_EQ(r.out.rfind("ok " + std::to_string(subpeer::Media().size() + 1) + " ", 0), 0u) << r.out;
}

// The cases cover a query that must not leak into the stream name, an app of several path parts
// ("a/b"), and enhanced=false, which must leave UseEnhanced off.
TEST(SubSession, NamesQueryAndEnhancedFromTheRequest) {
  struct Case {
    const char* path;
    const char* app;
    const char* stream;
    bool enhanced;
  } cases[] = {
      {"/live/cam1.flv", "live", "cam1", false},
      {"/live/cam1.flv?token=1&enhanced=true&x=2", "live", "cam1", true},
      {"/a/b/cam_2.flv?enhanced=false", "a/b", "cam_2", false},
  };
  for (const auto& c : cases) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest(c.path));
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->AppName(), c.app) << c.path;
    EXPECT_EQ(s->StreamName(), c.stream) << c.path;
    EXPECT_EQ(s->UseEnhanced, c.enhanced) << c.path;
    EXPECT_TRUE(s->IsFresh);
    EXPECT_TRUE(s->ShouldWaitVideoKeyFrame);
    EXPECT_EQ(s->UniqueKey().rfind("FLVPUBSUB", 0), 0u);
    EXPECT_EQ(s->GetStat().Protocol, "FLV");
    // The raw player reads until the connection closes, so the session is disposed and drained
    // before its future is waited on.
    s->Dispose();
    l.Drain();
    player.get();
  }
}

TEST(SubSession, UnsafeNamesAreRefused) {
  // Cutting ".flv" is what exposes some of these: "...flv" turns into ".." and ".flv" into an
  // empty name.
  for (const char* path : {"/live/...flv", "/live/..%2F.flv", "/../x.flv", "/live/a\x01.flv", "/live/.flv"}) {
    subpeer::Listener l;
    // The player sends a plain request; the name under test enters through the context parsed
    // below, so it need not survive the request line.
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest("/x.flv"));
    auto [sock, req] = l.Accept();
    base::UrlContext ctx = base::ParseUrl(std::string("http://127.0.0.1") + path, -1).ctx;
    auto s = NewSubSession(std::move(sock), false, "", ctx);
    EXPECT_FALSE(s.has_value()) << path << " app=" << ctx.PathWithoutLastItem << " item=" << ctx.LastItemOfPath;
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrInvalidName));
    }
    // get() returns once the connection has closed, so this also proves that the refusal closed
    // it; a socket left open would hang the test here.
    EXPECT_EQ(player.get(), "") << path;  // closed without a reply
  }
}

TEST(SubSession, RunLoopEndsWhenThePlayerSendsOrCloses) {
  for (bool send : {true, false}) {
    subpeer::Listener l;
    // The client uses blocking calls on the test's own thread. Connecting before Accept works
    // because the listening socket already queues connections.
    tcp::socket client(l.Io());
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(l.Port())));
    asio::write(client, asio::buffer(subpeer::GetRequest("/live/a.flv")));
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s);
    if (send) {
      // One byte, without the literal's terminating zero. Accept stops reading at the end of the
      // request head, so this byte is left for RunLoop to find.
      asio::write(client, asio::buffer("x", 1));
    } else {
      client.close();
    }
    Error err = l.Run(s->RunLoop());
    // Unexpected data ends the loop without an error, whereas a closed connection is reported as
    // one.
    EXPECT_EQ(static_cast<bool>(err), !send) << send;
    // Not guarded: a second dispose closes nothing more and answers no error.
    EXPECT_FALSE(s->Dispose());
    EXPECT_FALSE(s->Dispose());
  }
}

}  // namespace
}  // namespace httpflv
