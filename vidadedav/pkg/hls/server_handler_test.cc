#include "vidadedav/pkg/hls/server_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/http/test/test_writer.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace hls {
namespace {

namespace fs = std::filesystem;

struct Observer : IHlsServerHandlerObserver {
  std::vector<std::shared_ptr<SubSession>> added, removed;
  vornikerrors::Error refuse;
  vornikerrors::Error OnNewHlsSubSession(std::shared_ptr<SubSession> s) override {
    added.push_back(s);
    return refuse;
  }
  void OnDelHlsSubSession(std::shared_ptr<SubSession> s) override { removed.push_back(s); }
};

constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n\n"
    "#EXTINF:3.000,\ndev_ch-1700000000000-0.ts\n";

class ServerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFileLayersForTesting();
    fs::create_directories(dir_ / "dev_ch");
    fmp4peer::WriteFile(dir_ / "dev_ch/ts-playlist.m3u8", std::vector<uint8_t>(kPlaylist, kPlaylist + strlen(kPlaylist)));
    fmp4peer::WriteFile(dir_ / "dev_ch/dev_ch-1700000000000-0.ts", std::vector<uint8_t>(376, 0x47));
    std::string fm = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"dev_ch.mp4\"\n\n#EXTINF:2.000,\ndev_ch-1-0.m4s\n";
    fmp4peer::WriteFile(dir_ / "dev_ch/fmp4-playlist.m3u8", std::vector<uint8_t>(fm.begin(), fm.end()));
    fmp4peer::WriteFile(dir_ / "dev_ch/dev_ch.mp4", std::vector<uint8_t>(40, 1));
    fmp4peer::WriteFile(dir_ / "dev_ch/dev_ch-1-0.m4s", std::vector<uint8_t>(60, 2));
    fmp4peer::WriteFile(dir_ / "secret.ts", std::vector<uint8_t>(10, 9));
    clock_ = mock::NewFakeClock(mock::Time(std::chrono::seconds(1700000000)));
  }
  std::unique_ptr<ServerHandler> Handler(std::string hashKey, int64_t timeoutMs = 30000) {
    ServerHandler::Option o;
    o.outPath = (dir_ / "");
    o.urlPattern = "/hls/";
    o.subSessionHashKey = std::move(hashKey);
    o.subSessionTimeoutMs = timeoutMs;
    o.observer = &obs_;
    o.clock = clock_.get();
    return std::make_unique<ServerHandler>(std::move(o));
  }
  http::BufferedWriter Get(ServerHandler& h, const std::string& target) {
    http::BufferedWriter w;
    auto r = http::test::MakeRequest("GET", target);
    h.ServeHTTP(w, r);
    return w;
  }

  fmp4peer::TempDir dir_;
  std::unique_ptr<mock::Clock> clock_;
  Observer obs_;
};

TEST_F(ServerHandlerTest, WithoutHashKeyFilesAreServedAsTheyAre) {
  auto h = Handler("");
  struct Case {
    const char* target;
    int status;
    const char* type;
    size_t size;
  } cases[] = {
      {"/hls/ts/dev_ch/ts-playlist.m3u8", 200, "application/x-mpegurl", strlen(kPlaylist)},
      {"/hls/dev_ch.m3u8?token=x", 200, "application/x-mpegurl", strlen(kPlaylist)},
      {"/hls/ts/dev_ch/dev_ch-1700000000000-0.ts", 200, "video/mp2t", 376},
      {"/hls/fmp4/dev_ch/dev_ch.mp4", 200, "video/mp4", 40},
      {"/hls/fmp4/dev_ch/dev_ch-1-0.m4s", 200, "video/mp4", 60},
      {"/hls/ts/dev_ch/dev_ch-1700000000000-9.ts", 404, "", 0},
      {"/hls/ts/dev_ch/", 302, "", 0},
      {"/hls/ts/dev_ch/index.html", 302, "", 0},
      // Names that would leave the output root.
      {"/hls/ts/../ts-playlist.m3u8", 404, "", 0},
      {"/hls/..-1-2.ts", 404, "", 0},
      {"/hls/%2e%2e-1-2.ts", 404, "", 0},
      {"/hls/a_..-1-2.ts", 404, "", 0},
      {"/hls/..%2F..%2Fetc%2Fpasswd-1-2.ts", 404, "", 0},  // resolves to <root>/passwd/...: missing
      {"/hls/ts/a%5C..-1-2.ts", 404, "", 0},
  };
  for (const auto& c : cases) {
    auto w = Get(*h, c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.body.size(), c.size) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(w.header.Get("Server"), "Brisal");
      EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache");
      EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "*");
    }
    if (c.status == 302) EXPECT_FALSE(w.header.Has("Location")) << c.target;
  }
  EXPECT_TRUE(obs_.added.empty());

  // A URL that does not parse is refused, not answered empty.
  http::BufferedWriter w;
  auto r = http::test::MakeRequest("GET", "/hls/dev_ch.m3u8");
  r.host = "bad host";
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
}

TEST_F(ServerHandlerTest, SessionsRedirectRewriteAndCount) {
  auto h = Handler("k");
  auto w = Get(*h, "/hls/ts/dev_ch/ts-playlist.m3u8?token=x&a=b%20c");
  ASSERT_EQ(w.status, 302);
  ASSERT_EQ(obs_.added.size(), 1u);
  auto s = obs_.added[0];
  std::string id = s->SessionIdHash();
  EXPECT_EQ(id, vornikmd5::Md5(s->UniqueKey() + "k"));
  EXPECT_TRUE(s->UniqueKey().starts_with("HLSSUB"));
  EXPECT_EQ(w.header.Get("Location"), "/hls/ts/dev_ch/ts-playlist.m3u8?a=b+c&session_id=" + id + "&token=x");
  EXPECT_EQ(s->StreamName(), "dev_ch");
  EXPECT_EQ(s->AppName(), "ts/dev_ch");
  EXPECT_EQ(s->RawQuery(), "token=x&a=b%20c");
  EXPECT_EQ(s->GetStat().Protocol, "HLS");
  EXPECT_NE(s->GetStat().StartTime.find(" m=+"), std::string::npos);

  w = Get(*h, "/hls/ts/dev_ch/ts-playlist.m3u8?session_id=" + id + "&token=x");
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\ndev_ch-1700000000000-0.ts?session_id=" + id + "\n"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("#EXTINF:3.000,?"), std::string::npos);
  uint64_t counted = w.body.size();

  w = Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?session_id=" + id);
  EXPECT_EQ(w.status, 200);
  counted += 376;
  EXPECT_EQ(s->GetStat().WroteBytesSum, counted);
  Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts");            // no id: counted nowhere
  Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?session_id=zz");  // unknown id: served
  EXPECT_EQ(s->GetStat().WroteBytesSum, counted);

  // The map URI of an fMP4 playlist carries the id too.
  w = Get(*h, "/hls/fmp4/dev_ch/fmp4-playlist.m3u8?session_id=" + id);
  EXPECT_NE(w.body.find("URI=\"dev_ch.mp4?session_id=" + id + "\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\ndev_ch-1-0.m4s?session_id=" + id + "\n"), std::string::npos);

  // Expiry: kept alive by requests, dropped once silent past the time-out.
  clock_->Add(std::chrono::seconds(20));
  Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?session_id=" + id);
  clock_->Add(std::chrono::seconds(20));
  h->ClearExpireSession();
  EXPECT_TRUE(obs_.removed.empty());
  EXPECT_EQ(s->IsAlive(), std::make_pair(true, true));
  clock_->Add(std::chrono::seconds(11));
  h->ClearExpireSession();
  ASSERT_EQ(obs_.removed.size(), 1u);
  EXPECT_EQ(h->SessionCount(), 0);
  EXPECT_EQ(s->IsAlive(), std::make_pair(false, false));
  w = Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?session_id=" + id);
  EXPECT_EQ(w.status, 200) << "an expired id keeps getting files";
}

TEST_F(ServerHandlerTest, RefusedSessionIsNotFound) {
  auto h = Handler("k");
  obs_.refuse = vornikerrors::Error::New("no");
  auto w = Get(*h, "/hls/dev_ch.m3u8");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(h->SessionCount(), 0);
  EXPECT_TRUE(obs_.removed.empty());
}

TEST_F(ServerHandlerTest, SegmentAuthByTokenOrSession) {
  for (bool tracking : {false, true}) {
    auto h = Handler(tracking ? "k" : "");
    h->WithSegmentAuth([](const std::string& stream, const std::string& q) {
      return q.find("token=good") != std::string::npos && stream == "dev_ch" ? vornikerrors::Error()
                                                                            : vornikerrors::Error::New("bad");
    });
    std::string target = "/hls/ts/dev_ch/ts-playlist.m3u8?token=good";
    if (tracking) {
      auto w = Get(*h, target);
      ASSERT_EQ(w.status, 302);
      target = w.header.Get("Location");
    }
    auto w = Get(*h, target);
    ASSERT_EQ(w.status, 200);
    // Segment URIs carry the playlist's whole query, token included.
    size_t uri = w.body.find("dev_ch-1700000000000-0.ts?");
    ASSERT_NE(uri, std::string::npos) << w.body;
    std::string seg = "/hls/ts/dev_ch/" + w.body.substr(uri, w.body.find('\n', uri) - uri);
    EXPECT_NE(seg.find("token=good"), std::string::npos);
    EXPECT_EQ(Get(*h, seg).status, 200) << seg;
    EXPECT_EQ(Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts").status, 403);
    EXPECT_EQ(Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?token=bad").status, 403);
    if (tracking) {
      std::string id = obs_.added.back()->SessionIdHash();
      EXPECT_EQ(Get(*h, "/hls/ts/dev_ch/dev_ch-1700000000000-0.ts?session_id=" + id).status, 200)
          << "a live session vouches for its segments";
    }
  }
}

TEST_F(ServerHandlerTest, SweepTaskDropsSilentViewers) {
  // The real clock and a short time-out: the handler's own task finds the session expired.
  ServerHandler::Option o;
  o.outPath = dir_ / "";
  o.urlPattern = "/hls/";
  o.subSessionHashKey = "k";
  o.subSessionTimeoutMs = 40;
  std::mutex mu;
  std::condition_variable cv;
  struct Obs : Observer {
    std::mutex* mu;
    std::condition_variable* cv;
    void OnDelHlsSubSession(std::shared_ptr<SubSession> s) override {
      std::lock_guard lk(*mu);
      Observer::OnDelHlsSubSession(s);
      cv->notify_all();
    }
  } obs;
  obs.mu = &mu;
  obs.cv = &cv;
  o.observer = &obs;
  ServerHandler h(std::move(o));
  EXPECT_EQ(Get(h, "/hls/dev_ch.m3u8").status, 302);
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !obs.removed.empty(); }));
  lk.unlock();
  h.Dispose();
  EXPECT_EQ(h.SessionCount(), 0);

  // No positive time-out: no tracking at all.
  auto n = Handler("k", 0);
  EXPECT_EQ(Get(*n, "/hls/dev_ch.m3u8").status, 200);
  EXPECT_EQ(n->SessionCount(), 0);
}

TEST(SubSession, RatesAndNames) {
  SubSession::Option o;
  o.urlCtx = base::ParseUrl("http://h/hls/dev_ch.m3u8", 80).ctx;
  o.hlsUrlPattern = "hls/";
  o.timeout = std::chrono::milliseconds(1000);
  SubSession s(std::move(o));
  s.AddWroteBytesSum(1280000);
  s.UpdateStat(10);
  EXPECT_EQ(s.GetStat().BitrateKbits, 1000);
  EXPECT_EQ(s.GetStat().WriteBitrateKbits, 1000);
  EXPECT_EQ(s.AppName(), "");
  EXPECT_EQ(s.StreamName(), "dev_ch");
}

TEST(PlaylistRewrite, OnlyUrisChange) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"#EXTINF:1.000,\ncam.ts-mp4-1-2.ts\n", "#EXTINF:1.000,\ncam.ts-mp4-1-2.ts?q=1\n"},
      {"#EXTINF:1.000,\nseg.m4s?x=y\n", "#EXTINF:1.000,\nseg.m4s?x=y&q=1\n"},
      {"#EXT-X-MAP:URI=\"a.mp4\"\r\n\r\n", "#EXT-X-MAP:URI=\"a.mp4?q=1\"\r\n\r\n"},
      {"#EXT-X-ENDLIST", "#EXT-X-ENDLIST"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddQueryToPlaylistUris(c.in, "q=1"), c.want) << c.in;
  EXPECT_EQ(EncodeQuery({{"b", "1"}, {"a", "x y&"}, {"b", "0"}}), "a=x+y%26&b=1&b=0");
}

}  // namespace
}  // namespace hls
