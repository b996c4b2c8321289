// The HTTP-fMP4 player session against raw players, ffmpeg, ffprobe and a python3-websockets
// player.
#include "vidadedav/pkg/httpfmp4/sub_session.h"

#include <gtest/gtest.h>

#include "tests/fmp4/boxes.h"
#include "vidadedav/pkg/httpflv/sub_test_peer.h"

namespace httpfmp4 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kWantHead = subpeer::WantHead("video/mp4");

asio::awaitable<void> Play(std::shared_ptr<SubSession> s) {
  co_await s->WriteHttpResponseHeader();
  for (const auto& m : subpeer::Media()) co_await s->Write(m);
  co_await s->Conn()->Flush();
}

std::shared_ptr<SubSession> Adopt(std::pair<tcp::socket, subpeer::Request> in) {
  return subpeer::Adopt<SubSession>(NewSubSession, std::move(in));
}

TEST(SubSession, RawPlayerGetsExactHeadThenInitSegmentAndFragments) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest("/live/cam1.mp4"));
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  l.Run(Play(s));
  s->Dispose();
  l.Drain();
  std::string all = player.get();
  ASSERT_GT(all.size(), kWantHead.size());
  EXPECT_EQ(all.substr(0, kWantHead.size()), kWantHead);
  std::string body = all.substr(kWantHead.size());
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto boxes = fmp4peer::TopBoxes(b);
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].first, "ftyp");
  EXPECT_EQ(boxes[1].first, "moov");
  // Nothing between the reported pieces: the top-level boxes cover the body exactly, in
  // moof+mdat pairs after the init segment.
  size_t sum = 0;
  for (const auto& [type, size] : boxes) sum += size;
  EXPECT_EQ(sum, body.size());
  for (size_t i = 2; i + 1 < boxes.size(); i += 2) {
    EXPECT_EQ(boxes[i].first, "moof") << i;
    EXPECT_EQ(boxes[i + 1].first, "mdat") << i;
  }
  // Byte for byte what the stream's remuxer makes of the same messages, joined.
  struct Joined : remux::IRtmp2Fmp4muxerObserver {
    std::string b;
    void OnFmp4Packets(std::vector<uint8_t> p, int64_t, bool) override { b.append(p.begin(), p.end()); }
    void OnInitFmp4(std::vector<uint8_t> p) override { b.append(p.begin(), p.end()); }
  } joined;
  remux::Rtmp2Fmp4Remuxer r(&joined);
  for (const auto& m : subpeer::Media()) r.Push(m);
  EXPECT_TRUE(body == joined.b) << body.size() << " vs " << joined.b.size();
}

// The fragment being built is sent only when the next one starts, so the player reads the
// first second (one GOP) of the two.
TEST(SubSession, FfmpegAndFfprobeReadTheBody) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::ExpectRealPlayersRead<SubSession>(NewSubSession, "/live/cam1.mp4", Play, 0.5);
}

TEST(SubSession, WebSocketPlayerGetsWholeBoxesPerMessage) {
  ASSERT_FALSE(subpeer::Media().empty());
  subpeer::Listener l;
  std::string cmd = "timeout 60 /usr/bin/python3 " OMBRINO_WS_PLAYER " " + std::to_string(l.Port()) + " /live/cam1.mp4 mp4";
  auto player = std::async(std::launch::async, [cmd] { return fmp4peer::Run(cmd); });
  auto s = Adopt(l.Accept());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsWebSocket());
  l.Run(Play(s));
  s->Dispose();
  l.Drain();
  auto r = player.get();
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
}

TEST(SubSession, NamesFromTheSessionsOwnUrl) {
  struct Case {
    const char* path;
    const char* app;
    const char* stream;
  } cases[] = {
      {"/m4s/live/cam1.mp4", "live", "cam1"},
      {"/live/cam1.mp4?token=1", "live", "cam1"},
      {"/a/b/cam1.mp4", "a/b", "cam1"},
  };
  for (const auto& c : cases) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest(c.path));
    auto s = Adopt(l.Accept());
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->AppName(), c.app) << c.path;
    EXPECT_EQ(s->StreamName(), c.stream) << c.path;
    EXPECT_EQ(s->Url(), std::string("http://127.0.0.1") + c.path);
    EXPECT_TRUE(s->IsFresh);
    EXPECT_TRUE(s->ShouldWaitVideoKeyFrame);
    EXPECT_EQ(s->UniqueKey().rfind("FMP4SUB", 0), 0u);
    EXPECT_EQ(s->GetStat().Protocol, "FMP4");
    // Runs once: the second call does nothing and still answers no error.
    EXPECT_FALSE(s->Dispose());
    EXPECT_FALSE(s->Dispose());
    l.Drain();
    EXPECT_EQ(player.get(), "");
  }
  for (const char* path : {"/m4s/../x.mp4", "/live/...mp4", "/live/.mp4"}) {
    subpeer::Listener l;
    auto player = subpeer::RawPlayer(l.Port(), subpeer::GetRequest(path));
    auto [sock, req] = l.Accept();
    auto s = NewSubSession(std::move(sock), false, "", req.UrlCtx());
    EXPECT_FALSE(s.has_value()) << path;
    EXPECT_EQ(player.get(), "") << path;
  }
}

}  // namespace
}  // namespace httpfmp4
