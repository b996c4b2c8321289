// The manager's HLS and DASH routes on a running manager (loopback, port 0): requests stay
// inside the output roots, unparsable URLs get 404, and with stream authentication on both
// playlists (manifests) and segments are checked (by token or by the tracked viewer session).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "platform/http/request.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/http_serve_segments.h"
#include "vidadedav/pkg/logic/server_manager_auth.h"
#include "vidadedav/pkg/logic/notify.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/utils/vornikmd5/md5.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace logic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Swallows every event, so a manager can run with a notify handler that has no effect outside the
// test.
class NullNotify final : public INotifyHandler {
 public:
  void Dispose() override {}
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info) override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo) override {}
  void OnPubStart(base::PubStartInfo) override {}
  void OnPubStop(base::PubStopInfo) override {}
  void OnRelayPullStart(base::PullStartInfo) override {}
  void OnRelayPullStop(base::PullStopInfo) override {}
  void OnReportFrameInfo(base::FramesInfo) override {}
  void OnReportStat(base::StatInfo) override {}
  void OnRtmpConnect(base::RtmpConnectInfo) override {}
  void OnServerStart(base::MorvoInfo) override {}
  void OnSubStart(base::SubStartInfo) override {}
  void OnSubStop(base::SubStopInfo) override {}
  void OnUpdate(base::UpdateInfo) override {}
};

// Names the same segment file that Folders writes. The token test looks for this URI line with a
// query added, so the two names have to stay equal.
const char kPlaylist[] =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:1\n"
    "#EXTINF:3.000,\ncam1-1700000000000-1.ts\n";
const char kSegment[] = "segment-bytes";
// Marker text for the files beside the roots. A reply that contains it shows that a path left its
// output root.
const char kSecret[] = "do-not-serve";

// Output roots in a fresh folder with one stream's files, and a file beside the roots.
struct Folders {
  Folders() {
    // The process id keeps parallel test processes apart and the counter keeps fixtures within one
    // process apart: the first folder of process 4711 is segments-test-4711-1.
    root = fs::temp_directory_path() / ("segments-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root / "hls" / "cam1");
    fs::create_directories(root / "dash" / "cam1");
    Put(root / "hls" / "cam1" / "ts-playlist.m3u8", kPlaylist);
    Put(root / "hls" / "cam1" / "cam1-1700000000000-1.ts", kSegment);
    Put(root / "dash" / "cam1" / "cam1.mpd", "<MPD/>");
    Put(root / "dash" / "cam1" / "cam1-init.m4v", kSegment);
    // One secret per served extension, so an escape through the segment, playlist or manifest
    // route would each find a real file to return, and not a 404 for want of one.
    Put(root / "secret.ts", kSecret);
    Put(root / "secret.m3u8", kSecret);
    Put(root / "secret.mpd", kSecret);
  }
  ~Folders() {
    // The error_code overload reports failure through ec instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a server reads it.
  static void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root;
  static inline int n = 0;
};

// The shipped configuration cut down to HTTP with HLS and DASH. It holds paths into the folder, so
// tests declare Folders before Running: the manager is then gone before the folder is deleted.
std::shared_ptr<Config> SegmentConfig(const Folders& f) {
  auto cfg = testing::ShippedVazConfig();
  cfg->LogConfig.Level = vorniklog::LevelError;
  cfg->RtmpConfig.Enable = false;
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->RecordConfig = {};
  // The kernel picks a free port, so runs side by side do not collide. Running reads the real one
  // back from GetBoundAddrs.
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->HlsConfig.CommonHttpServerConfig.Enable = true;
  cfg->HlsConfig.CommonHttpServerConfig.UrlPattern = "/hls/*streamName";
  cfg->HlsConfig.MuxerConfig.OutPath = (f.root / "hls").string();
  // Without a hash key, a first playlist request is answered directly with 200. The session test
  // sets a key and gets a 302 instead.
  cfg->HlsConfig.SubSessionHashKey.clear();
  cfg->DashConfig.CommonHttpServerConfig.Enable = true;
  cfg->DashConfig.CommonHttpServerConfig.UrlPattern = "/dash/*streamName";
  cfg->DashConfig.Config.OutPath = (f.root / "dash").string();
  return cfg;
}

// A manager whose loop runs on its own thread for the life of this object. The constructor waits
// for the running state, since the bound port is read straight afterwards.
struct Running {
  explicit Running(std::shared_ptr<Config> cfg) {
    mgr = NewServerManager({[&](Option& o) {
      o.Config = cfg;
      o.NotifyHandler = std::make_shared<NullNotify>();
    }});
    // The lambda holds its own shared pointer, so the manager stays alive for as long as RunLoop
    // executes.
    loop = std::async(std::launch::async, [m = mgr] { return m->RunLoop(); });
    EXPECT_TRUE(mgr->WaitRunning(20000));
    std::string http = mgr->GetBoundAddrs().Http;
    port = static_cast<uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
  }
  ~Running() {
    // Dispose has to come first: the wait lasts until RunLoop returns, and without the disposal
    // nothing here would end it.
    mgr->Dispose();
    if (loop.valid()) loop.wait();
  }
  std::shared_ptr<ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
  uint16_t port = 0;
};

// The status stays 0 when the connection fails or the reply has no complete head, so such a
// failure never matches an expected 200, 302, 403 or 404.
struct Reply {
  int status = 0;
  std::string head, body;
  // Finds a header by its exact spelling, case included, and gives an empty string when it is
  // absent. The leading line break ties the match to the start of a line. The 4 added to the
  // name's length covers that break and the colon with its space, so for Location the value starts
  // 12 characters after the match.
  std::string Header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One request on its own connection, written as given (nothing is encoded on the way).
Reply Get(uint16_t port, const std::string& target, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  // A server that keeps the connection open makes read fail after 15 seconds. The loop below then
  // ends and the reply is judged by what has arrived.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Asking for the close lets the end of the stream mark the end of the body, so no length header
  // has to be read.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string in;
  char buf[8192];
  for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(k));
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200" takes 12 characters, with the three status digits
  // starting at offset 9. Anything shorter would break the parsing below.
  if (in.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(in.substr(9, 3));
  // Keeps the line break after the last header, because Header looks for one to end each value.
  // The body starts 4 characters on, past the blank line.
  r.head = in.substr(0, end + 2);
  r.body = in.substr(end + 4);
  return r;
}

// The start-up line claims memory storage only when a DASH store really is in memory.
TEST(SegmentRoutes, DashMemoryLineFollowsItsFlags) {
  // All four combinations of the two flags; the line is expected when at least one is set.
  struct Case {
    bool segments, manifests, logged;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    // The file layers are shared by the whole process. Resetting them before each case stops one
    // case's stores from reaching the next, and the reset afterwards does the same for later
    // tests.
    dash::ResetFileLayersForTesting();
    hls::ResetFileLayersForTesting();
    std::mutex mu;
    std::string out;
    (void)vorniklog::DefaultLogger().Init({[&](vorniklog::Option& o) {
      o.Filename.clear();
      o.IsToStdout = false;
      // The hook refers to mu and out, which live for one iteration only, so the logger is
      // initialised again without the hook before they go out of scope.
      o.HookBackendOutFn = [&](vorniklog::Level, std::span<const uint8_t> line) {
        std::lock_guard lk(mu);
        out.append(line.begin(), line.end());
      };
    }});
    Config config;
    config.DashConfig.CommonHttpServerConfig.Enable = true;
    config.DashConfig.UseMemoryAsDiskFlag = c.segments;
    config.DashConfig.UseMpdMemoryFlag = c.manifests;
    // Called directly with a bare Config: the log line depends on the flags alone, so no manager
    // has to run.
    SetupSegmentFileLayers(config);
    (void)vorniklog::DefaultLogger().Init();
    dash::ResetFileLayersForTesting();
    hls::ResetFileLayersForTesting();
    std::lock_guard lk(mu);
    EXPECT_EQ(out.find("dash use memory as disk.") != std::string::npos, c.logged)
        << c.segments << c.manifests << ": " << out;
  }
}

TEST(SegmentRoutes, ServeTheOutputFilesAndNothingOutsideTheRoots) {
  Folders f;
  Running m(SegmentConfig(f));
  struct Case {
    const char* target;
    int status;
    const char* body;  // nullptr: not checked beyond never holding the secret
  };
  // The first two targets are two spellings of one playlist file. In the refused ones %2e is a
  // dot, %2f a slash, %5c a backslash and %00 a zero byte, so ..%2f..%2fsecret.m3u8 decodes to
  // ../../secret.m3u8. In ..-1-1.ts the two dots stand where a segment's name has its stream, as
  // cam1 does in cam1-1700000000000-1.ts.
  const Case cases[] = {
      {"/hls/ts/cam1/ts-playlist.m3u8", 200, kPlaylist},
      {"/hls/ts/cam1.m3u8", 200, kPlaylist},
      {"/hls/ts/cam1/cam1-1700000000000-1.ts", 200, kSegment},
      {"/dash/live/cam1.mpd", 200, "<MPD/>"},
      {"/dash/live/cam1-init.m4v", 200, kSegment},
      // a live file that is not there
      {"/hls/ts/cam2/ts-playlist.m3u8", 404, nullptr},
      // dot items, plain and percent-encoded, in the stream or file position
      {"/hls/ts/../ts-playlist.m3u8", 404, nullptr},
      {"/hls/ts/%2e%2e/ts-playlist.m3u8", 404, nullptr},
      {"/hls/ts/%2E%2E/ts-playlist.m3u8", 404, nullptr},
      {"/hls/ts/..%2f..%2fsecret.m3u8", 404, nullptr},
      {"/hls/ts/..%2F..%2F/ts-playlist.m3u8", 404, nullptr},
      {"/hls/ts/..-1-1.ts", 404, nullptr},
      {"/hls/%2e%2e%2fsecret.ts", 404, nullptr},
      {"/hls/..%5c..%5csecret.ts", 404, nullptr},
      {"/hls/ts/%2Ftmp%2Fsecret.m3u8", 404, nullptr},
      {"/hls/ts/%00cam1/ts-playlist.m3u8", 404, nullptr},
      {"/dash/live/..%2fsecret.mpd", 404, nullptr},
      {"/dash/live/%2e%2e.mpd", 404, nullptr},
      {"/dash/live/..%2f..%2fsecret.mpd", 404, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = Get(m.port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) EXPECT_EQ(r.body, c.body) << c.target;
    // Checked for every case, so a refusal whose body still carried the secret would fail too.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << c.target;
  }
}

TEST(SegmentRoutes, UnparsableUrlsGet404NotAnEmptySuccess) {
  Folders f;
  Running m(SegmentConfig(f));
  // A Host header that makes no URL: the request names no file.
  for (const char* host : {"[::1", "a b", "127.0.0.1:x"}) {
    // Each of these targets gets 200 in the test above with a proper Host, so the 404 here can
    // come only from the Host: an unclosed bracket, a space, or a port that is not a number.
    for (const char* target : {"/hls/ts/cam1/ts-playlist.m3u8", "/hls/ts/cam1/cam1-1700000000000-1.ts",
                               "/dash/live/cam1.mpd"}) {
      Reply r = Get(m.port, target, host);
      EXPECT_EQ(r.status, 404) << host << " " << target;
      EXPECT_TRUE(r.body.empty()) << host << " " << target;
    }
  }
}

// The token is the MD5 of the key followed directly by the stream name, so k1 and cam1 hash
// "k1cam1". It has to be built just as the server builds it, or the 200 cases fail.
std::string Secret(const std::string& key, const std::string& stream) { return vornikmd5::Md5(key + stream); }

TEST(SegmentRoutes, HlsAuthenticationChecksPlaylistsAndSegmentsByToken) {
  Folders f;
  auto cfg = SegmentConfig(f);
  cfg->SimpleAuthConfig.Key = "k1";
  // The only authentication switch this test turns on, yet the DASH cases below expect the check
  // as well.
  cfg->SimpleAuthConfig.HlsM3u8Enable = true;
  Running m(cfg);
  const std::string good = "vaz_secret=" + Secret("k1", "cam1");
  // Made the same way with another key, so it has the right form and can be refused only by
  // comparing its value.
  const std::string wrong = "vaz_secret=" + Secret("k2", "cam1");

  struct Case {
    std::string target;
    int status;
  };
  // Playlist and segment each go from no token through a wrong one to the right one. No hash key
  // is set here, so the made-up session belongs to no tracked viewer and must not stand in for a
  // token.
  const Case cases[] = {
      {"/hls/ts/cam1/ts-playlist.m3u8", 403},
      {"/hls/ts/cam1/ts-playlist.m3u8?vaz_secret=", 403},
      {"/hls/ts/cam1/ts-playlist.m3u8?" + wrong, 403},
      {"/hls/ts/cam1/ts-playlist.m3u8?" + good, 200},
      {"/hls/ts/cam1/cam1-1700000000000-1.ts", 403},
      {"/hls/ts/cam1/cam1-1700000000000-1.ts?" + wrong, 403},
      {"/hls/ts/cam1/cam1-1700000000000-1.ts?session_id=made-up", 403},
      {"/hls/ts/cam1/cam1-1700000000000-1.ts?" + good, 200},
      // DASH carries the same media: manifest and segments need the same token
      {"/dash/live/cam1.mpd", 403},
      {"/dash/live/cam1.mpd?" + wrong, 403},
      {"/dash/live/cam1.mpd?" + good, 200},
      {"/dash/live/cam1-init.m4v", 403},
      {"/dash/live/cam1-init.m4v?" + good, 200},
  };
  for (const auto& c : cases) {
    Reply r = Get(m.port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // A refusal must not carry any part of the file it refuses.
    if (c.status != 200) EXPECT_TRUE(r.body.empty()) << c.target;
  }
  // The playlist hands its token on to the segments, so a player needs nothing else.
  Reply pl = Get(m.port, "/hls/ts/cam1/ts-playlist.m3u8?" + good);
  ASSERT_EQ(pl.status, 200);
  // The line break after the token shows that the query ends the segment's URI line with nothing
  // added behind it.
  EXPECT_NE(pl.body.find("cam1-1700000000000-1.ts?" + good + "\n"), std::string::npos) << pl.body;
}

TEST(SegmentRoutes, TrackedViewerSessionVouchesForItsSegments) {
  Folders f;
  auto cfg = SegmentConfig(f);
  cfg->SimpleAuthConfig.Key = "k1";
  cfg->SimpleAuthConfig.HlsM3u8Enable = true;
  cfg->HlsConfig.SubSessionHashKey = "hash-key";
  // 30 seconds is far longer than these few local requests should take, so the session does not
  // expire between them.
  cfg->HlsConfig.SubSessionTimeoutMs = 30000;
  Running m(cfg);
  const std::string good = "vaz_secret=" + Secret("k1", "cam1");

  // No viewer session for a refused playlist.
  EXPECT_EQ(Get(m.port, "/hls/ts/cam1/ts-playlist.m3u8").status, 403);

  // A first playlist request with a good token is redirected to a URL that carries the new
  // session's id.
  Reply first = Get(m.port, "/hls/ts/cam1/ts-playlist.m3u8?" + good);
  ASSERT_EQ(first.status, 302) << first.head;
  std::string location = first.Header("Location");
  size_t at = location.find("session_id=");
  ASSERT_NE(at, std::string::npos) << location;
  // "session_id=" is 11 characters long. The id runs to the next ampersand; when there is none,
  // the count computed from npos is huge and substr cuts it at the end of the string.
  std::string sid = location.substr(at + 11, location.find('&', at) - at - 11);
  ASSERT_FALSE(sid.empty());
  // Nothing publishes cam1 in this test, so the group can exist only because the viewer's session
  // joined it.
  EXPECT_TRUE(m.mgr->GetGroup("", "cam1")) << "the viewer joined its stream's group";

  // Get does not follow redirects, so the second step of the exchange is made by hand.
  Reply pl = Get(m.port, location);
  ASSERT_EQ(pl.status, 200) << location;
  EXPECT_NE(pl.body.find("session_id=" + sid), std::string::npos) << pl.body;
  // The session alone admits its segments; an unknown session without a token does not.
  EXPECT_EQ(Get(m.port, "/hls/ts/cam1/cam1-1700000000000-1.ts?session_id=" + sid).status, 200);
  // The added x gives an id close to the real one that was never issued.
  EXPECT_EQ(Get(m.port, "/hls/ts/cam1/cam1-1700000000000-1.ts?session_id=x" + sid).status, 403);
}

// Which switches put DASH under the token check: HLS playlists' or any player's; none leaves
// it open as every other output is then.
TEST(SegmentRoutes, DashIsCheckedWheneverPlayersAre) {
  Folders f;
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each case can carry
    // its own change to the settings.
    void (*on)(SimpleAuthConfig&);
    bool checked;
  } cases[] = {
      {"no switch", [](SimpleAuthConfig&) {}, false},
      {"publishers only", [](SimpleAuthConfig& s) { s.PubRtmpEnable = s.PubRtspEnable = true; }, false},
      {"hls", [](SimpleAuthConfig& s) { s.HlsM3u8Enable = true; }, true},
      {"http-flv", [](SimpleAuthConfig& s) { s.SubHttpflvEnable = true; }, true},
      {"http-ts", [](SimpleAuthConfig& s) { s.SubHttptsEnable = true; }, true},
      {"rtmp", [](SimpleAuthConfig& s) { s.SubRtmpEnable = true; }, true},
      {"rtsp", [](SimpleAuthConfig& s) { s.SubRtspEnable = true; }, true},
  };
  for (const auto& c : cases) {
    // A fresh configuration per case, so the switches of earlier cases do not add up.
    auto cfg = SegmentConfig(f);
    cfg->SimpleAuthConfig.Key = "k1";
    c.on(cfg->SimpleAuthConfig);
    Running m(cfg);
    EXPECT_EQ(Get(m.port, "/dash/live/cam1.mpd").status, c.checked ? 403 : 200) << c.name;
    EXPECT_EQ(Get(m.port, "/dash/live/cam1-init.m4v").status, c.checked ? 403 : 200) << c.name;
    // A valid token is accepted in every case, also where nothing is checked.
    EXPECT_EQ(Get(m.port, "/dash/live/cam1-init.m4v?vaz_secret=" + Secret("k1", "cam1")).status, 200) << c.name;
  }
}

// The host's own check, of unknown cost.
struct HostAuth final : IAuthentication {
  // An empty error means accepted. What counts in the test is that this type is not SimpleAuthCtx.
  vornikerrors::Error OnPubStart(const base::PubStartInfo&) override { return {}; }
  vornikerrors::Error OnSubStart(const base::SubStartInfo&) override { return {}; }
  vornikerrors::Error OnHls(const std::string&, const std::string&) override { return {}; }
};

// Which HLS requests go out on the HTTP loop: all but a tracked viewer's first playlist (its
// session joins a group through the manager) and any under the host's own authentication.
TEST(SegmentRoutes, HlsRequestsThatNeverBlockAreServedOnTheLoop) {
  Folders f;
  // An empty session_id is expected to count as no session, while abc counts as one although it
  // was never issued: the question is only where the request runs, not whether it will be
  // admitted.
  struct Case {
    const char* name;
    bool tracked, hostAuth;
    const char* path;
    const char* query;
    bool onLoop;
  } cases[] = {
      {"playlist", false, false, "/hls/cam1.m3u8", "", true},
      {"segment", false, false, "/hls/cam1/cam1-1-1.ts", "", true},
      {"tracked, first playlist", true, false, "/hls/cam1.m3u8", "", false},
      {"tracked, empty session", true, false, "/hls/cam1.m3u8", "session_id=", false},
      {"tracked, playlist of a session", true, false, "/hls/cam1.m3u8", "session_id=abc", true},
      {"tracked, segment", true, false, "/hls/cam1/cam1-1-1.ts", "", true},
      {"host authentication", false, true, "/hls/cam1.m3u8", "", false},
      {"host authentication, segment", false, true, "/hls/cam1/cam1-1-1.ts", "", false},
  };
  for (const auto& c : cases) {
    auto cfg = SegmentConfig(f);
    if (c.tracked) {
      cfg->HlsConfig.SubSessionHashKey = "hash-key";
      cfg->HlsConfig.SubSessionTimeoutMs = 30000;
    }
    std::shared_ptr<IAuthentication> auth;
    if (c.hostAuth)
      auth = std::make_shared<HostAuth>();
    else
      auth = std::make_shared<SimpleAuthCtx>(cfg->SimpleAuthConfig);
    // No server is started and the manager argument is null. The segment named in the cases does
    // not exist in the folder either, so the answer rests on the configuration, the authentication
    // object, the path and the query.
    SegmentServing s(*cfg, auth, nullptr);
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    r.raw_query = c.query;
    EXPECT_EQ(s.ServesOnLoop(r), c.onLoop) << c.name;
  }
}

}  // namespace
}  // namespace logic
