// Record month, timeline, playlist and download routes: "CLOUD" against a loopback stand-in
// of the stream server's record service (which also serves the fMP4 segments), "LOCAL"
// through the device core's fake GB28181 bridge, merge progress read from a real events
// server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "internal/web/api/device/device_fixture.h"
#include "internal/web/api/device/events_testing.h"
#include "lib/pkg/sse/sse.h"
#include "lib/recording/cloud/fmp4.h"
#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/plan.h"
#include "platform/http/server.h"
#include "platform/http/test/server_fixture.h"

namespace api {
namespace {

using json = nlohmann::json;
using testing::EventsReader;
using testing::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An instant as the download names write it: 14 digits, local time.
std::string Digits(std::int64_t ms) {
  std::time_t t = ms / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
  return std::string(b);
}

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// ---- a small fMP4 segment: ftyp, moov, then one fragment of one track ----

std::string Be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }
std::string Box(std::string_view type, const std::string& payload) {
  return Be32(uint32_t(8 + payload.size())) + std::string(type) + payload;
}
// decodeTime: what the recorder wrote; the merge rewrites it. samples of 40 ms at 1 kHz.
std::string Segment(uint64_t decodeTime, int samples, std::string_view media) {
  std::string ftyp = Box("ftyp", "iso6" + Be32(0) + "iso6dash");
  std::string moov = Box("moov", Box("mvhd", std::string(100, '\0')));
  std::string tfhd = Box("tfhd", Be32(0) /*version 0, no flags*/ + Be32(1) /*track 1*/);
  std::string tfdt = Box("tfdt", Be32(0x01000000) /*version 1*/ + Be64(decodeTime));
  std::string trun = Be32(0x00000100) /*sample durations present*/ + Be32(uint32_t(samples));
  for (int i = 0; i < samples; ++i) trun += Be32(40);
  std::string moof = Box("moof", Box("mfhd", Be32(0) + Be32(1)) + Box("traf", tfhd + tfdt + Box("trun", trun)));
  return ftyp + moov + moof + Box("mdat", std::string(media));
}
int Count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The stream server's record service: segment addresses per stream, month strings, the
// recorded-stream list, deletes, and the segment files themselves.
struct RecordService {
  RecordService() {
    router.GET("/api/records", [this](http::Context& c) {
      std::lock_guard l(mu);
      asked.push_back(c.Req().raw_query);
      if (!refuse.empty()) return c.String(502, refuse);  // no JSON: the manager fails
      json items = json::array();
      const std::int64_t from = std::stoll(c.Query("start_ms")), to = std::stoll(c.Query("end_ms"));
      for (const auto& name : segments[c.Query("stream_name")]) {
        std::int64_t start = std::stoll(name.substr(name.rfind('/') + 1, 13));
        if (start > from - 30000 && start <= to) items.push_back(c.Query("url") + "/api/records/hls/" + name);
      }
      c.JSONText(200, json{{"items", items}}.dump());
    });
    router.GET("/api/records/months", [this](http::Context& c) {
      std::lock_guard l(mu);
      asked.push_back(c.Req().raw_query);
      c.JSONText(200, json{{"data", months[c.Query("stream_name") + "|" + c.Query("yyyymm")]}}.dump());
    });
    router.GET("/api/groups/records", [this](http::Context& c) {
      std::lock_guard l(mu);
      c.JSONText(200, json{{"items", recorded}}.dump());
    });
    router.DELETE("/api/groups/:name/records", [this](http::Context& c) {
      std::lock_guard l(mu);
      deleted.push_back(std::string(c.Param("name")));
      if (!refuse.empty()) return c.JSONText(400, json{{"code", 400}, {"msg", refuse}}.dump());
      c.JSONText(200, R"({"status":"OK"})");
    });
    router.GET("/api/records/hls/*path", [this](http::Context& c) {
      std::lock_guard l(mu);
      std::string p(c.Param("path"));
      if (!p.empty() && p.front() == '/') p.erase(0, 1);
      auto it = files.find(p);
      if (it == files.end()) return c.String(404, "文件不存在");
      c.Data(200, "application/octet-stream", it->second);
    });
    srv = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0", .handler = router.AsHandler()});
    EXPECT_FALSE(srv->Listen());
    th = std::thread([this] { srv->Serve(); });
  }
  ~RecordService() {
    srv->Close();
    th.join();
  }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> segments;  // stream -> "<dev>/<ch>/<day>/<name>"
  std::map<std::string, std::string> months;                 // "stream|yyyymm" -> days
  std::map<std::string, std::string> files;                  // path -> bytes
  json recorded = json::array();
  std::string refuse;
  std::vector<std::string> asked, deleted;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::thread th;
};

class RecordRoutesTest : public testing::DeviceAPITest {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    work_ = fs::temp_directory_path() / ("record-routes-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    fs::current_path(work_);
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vaz_.clear();
    auto v = std::make_shared<conf::VAZ>();
    v->ServerID = "loop";
    v->LanIP = "127.0.0.1";
    v->WanIP = "127.0.0.1";
    v->HTTPPort = svc_.srv->Port();
    v->HTTPSPort = 24433;
    vaz_.push_back(v);
    uc_.Lookupd = lookupd::NewCore(nullptr, slog::Logger(), kv_, vaz_);
    PublishVaz();  // the device core's selection too
    uc_.RecordPlaylists = finder::NewEngine((work_ / "temporary" / "pastm3u8").string(), 12h);
    downloads_ = finder::NewEngine((work_ / "temporary" / "cloud_record_download").string(), 8h);
    cloud::SetDownloadStore(downloads_);
    events_router_.GET("/events", [this](http::Context& c) { uc_.Sse->ServeHTTP(c); });
    events_ = std::make_unique<http::testing::TestServer>(events_router_);
    bc_.Server.HTTP.JwtSecret = "jwt-test-secret";
  }
  void TearDown() override {
    events_.reset();
    if (uc_.RecordPlaylists) uc_.RecordPlaylists->Close();
    cloud::SetDownloadStore(nullptr);
    if (downloads_) downloads_->Close();
    DeviceAPITest::TearDown();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  // A channel whose recordings the stand-in holds: segments of 4 s from t0, one every 4 s,
  // with a gap of a minute after the second.
  media::Channel PushChannelWithSegments() {
    auto d = PutDevice("R0000000001", "PUSH");
    auto ch = PutChannel(d, "ignored");
    std::lock_guard l(svc_.mu);
    auto& segs = svc_.segments[ch.GetStreamName()];
    for (std::int64_t start : {t0_, t0_ + 4000, t0_ + 68000}) {
      std::string path = d.ID + "/" + ch.GetID() + "/20260301/" + std::to_string(start) + "-4000.mp4";
      segs.push_back(path);
      svc_.files[path] = Segment(start, 100, "media-" + std::to_string(start));
    }
    return ch;
  }
  // Follows the events of the download of the span (subscribed before it starts).
  std::unique_ptr<EventsReader> Follow(const media::Channel& ch, std::int64_t start, std::int64_t end) {
    std::string name = "cloud_" + ch.ID + "_" + Digits(start) + "_" + Digits(end) + ".mp4";
    auto r = std::make_unique<EventsReader>(events_->server().Port(), "/events?stream=" + name);
    EXPECT_TRUE(Eventually([&] { return uc_.Sse->Subscribers(name) == 1; }));
    return r;
  }
  // Waits for the merge's last event: the link, or a failure.
  static bool MergeEnded(EventsReader& r) {
    return Eventually([&] {
      auto ev = r.Events();
      return !ev.empty() && (!ev.back().second.value("link", "").empty() || !ev.back().second.value("err", "").empty());
    });
  }
  std::string Span(const media::Channel& ch, std::int64_t start, std::int64_t end, std::string source = "CLOUD") {
    return "channel_id=" + ch.ID + "&start=" + std::to_string(start) + "&end=" + std::to_string(end) +
           "&source=" + source;
  }

  const std::int64_t t0_ = 1772323200000;  // 2026-03-01 00:00:00 UTC
  fs::path old_, work_;
  RecordService svc_;
  std::shared_ptr<finder::Engine> downloads_;
  http::Router events_router_;
  std::unique_ptr<http::testing::TestServer> events_;
};
OMB_BOTH_ENGINES(RecordRoutesTest);

TEST_P(RecordRoutesTest, InputIsCheckedBeforeAnythingIsAsked) {
  auto ch = PushChannelWithSegments();
  struct Case {
    std::string target;
    std::string msg, detail;
  } cases[] = {
      {"/records/months?channel_id=" + ch.ID + "&source=s3&dates=202603", "请求 source 错误",
       "source 只能是 LOCAL 或 CLOUD"},
      {"/records/timeline?" + Span(ch, 1, 2, "s3"), "请求 source 错误", "source 只能是 LOCAL 或 CLOUD"},
      {"/records?" + Span(ch, 1, 2, ""), "请求 source 错误", "source 只能是 LOCAL 或 CLOUD"},
      {"/records/timeline?channel_id=x&start=abc&end=2&source=CLOUD", "请求参数有误", ""},
      {"/records/timeline?channel_id=..%2F..%2Fetc&start=1&end=2&source=CLOUD", "ID格式有误", ""},
      {"/records/months?channel_id=a%20b&source=CLOUD&dates=202603", "ID格式有误", ""},
      {"/records/timeline?channel_id=nobody_x&start=1&end=2&source=cloud", "通道不存在", ""},
      // A playback stream id may never name a live stream ("device_channel").
      {"/records?" + Span(ch, 1, 2, "LOCAL") + "&ssrc=" + ch.GetStreamName(), "ssrc 格式有误", ""},
      {"/records?" + Span(ch, 1, 2, "LOCAL"), "ssrc 格式有误", ""},
      // Over a week of platform recordings is refused before the record service is asked.
      {"/records/timeline?" + Span(ch, t0_, t0_ + 8 * 86'400'000), "查询出错", ""},
      {"/records?" + Span(ch, t0_ + 8 * 86'400'000, t0_), "查询出错", ""},
  };
  for (const auto& tc : cases) {
    Reply r = Do("GET", tc.target);
    EXPECT_EQ(r.status, 400) << tc.target << " " << r.raw;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.target << " " << r.raw;
    if (!tc.detail.empty()) EXPECT_EQ(r.body["details"], json::array({tc.detail})) << tc.target;
  }
  EXPECT_TRUE(svc_.Asked().empty());
  EXPECT_EQ(Do("GET", "/records/months?channel_id=" + ch.ID + "&source=CLOUD", "", std::nullopt).status, 401);
}

TEST_P(RecordRoutesTest, CloudMonthsAndTimelineComeFromTheRecordService) {
  auto ch = PushChannelWithSegments();
  std::string stream = ch.GetStreamName();
  {
    std::lock_guard l(svc_.mu);
    svc_.months[stream + "|202603"] = std::string(31, '0').replace(0, 1, "1");
    svc_.months[stream + "|202602"] = std::string(28, '0');
  }
  // Commas at both ends: exactly the two months between them, in their order.
  Reply m = Do("GET", "/records/months?channel_id=" + ch.ID + "&source=cloud&dates=,202603,202602,");
  ASSERT_EQ(m.status, 200) << m.raw;
  EXPECT_EQ(m.body, json({{"202602", std::string(28, '0')}, {"202603", "1" + std::string(30, '0')}}));
  auto asked = svc_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "stream_name=" + stream + "&yyyymm=202603");
  // A month of the wrong length ends the request with the manager's text.
  Reply bad = Do("GET", "/records/months?channel_id=" + ch.ID + "&source=CLOUD&dates=202603,2026");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["msg"], "月份有误");

  // The timeline: the gap shows, keys in the platform's order, a reversed span is swapped.
  for (auto [a, b] : {std::pair{t0_, t0_ + 80000}, std::pair{t0_ + 80000, t0_}}) {
    Reply t = Do("GET", "/records/timeline?" + Span(ch, a, b));
    ASSERT_EQ(t.status, 200) << t.raw;
    EXPECT_EQ(t.raw, R"({"items":[{"start":)" + std::to_string(t0_) + R"(,"duration":4000},{"start":)" +
                         std::to_string(t0_ + 4000) + R"(,"duration":4000},{"start":)" +
                         std::to_string(t0_ + 68000) + R"(,"duration":4000}]})");
    EXPECT_NE(svc_.Asked().back().find("end_ms=" + std::to_string(t0_ + 80000) + "&"), std::string::npos);
    EXPECT_NE(svc_.Asked().back().find("start_ms=" + std::to_string(t0_) + "&"), std::string::npos);
  }
  Reply none = Do("GET", "/records/timeline?" + Span(ch, t0_ + 100000, t0_ + 200000));
  EXPECT_EQ(none.raw, R"({"items":[]})");

  {
    std::lock_guard l(svc_.mu);
    svc_.refuse = "stream name is error";
  }
  Reply f = Do("GET", "/records/timeline?" + Span(ch, t0_, t0_ + 1000));
  EXPECT_EQ(f.body["msg"], "查询出错") << f.raw;
}

TEST_P(RecordRoutesTest, LocalRecordingsGoThroughTheDeviceCore) {
  auto d = PutDevice("34020000001320000001", "GB28181");
  auto ch = PutChannel(d, "34020000001310000001");
  {
    std::lock_guard l(gb_->calls.mu);
    gb_->months = {{"202603", std::string(31, '1')}};
    gosip::Record rec;
    rec.StartTime = "2026-03-01T08:00:00";
    rec.EndTime = "2026-03-01T08:10:00";
    gb_->records = {rec};
  }
  Reply m = Do("GET", "/records/months?channel_id=" + ch.ID + "&source=local&dates=202603");
  ASSERT_EQ(m.status, 200) << m.raw;
  EXPECT_EQ(m.body["202603"], std::string(31, '1'));
  EXPECT_EQ(gb_->calls.Asked().back(), "QueryRecordByMonth|" + d.ID + "|" + ch.BID + " 202603");

  Reply t = Do("GET", "/records/timeline?" + Span(ch, t0_ + 5000, t0_, "LOCAL"));
  ASSERT_EQ(t.status, 200) << t.raw;
  ASSERT_EQ(t.body["items"].size(), 1u);
  EXPECT_EQ(t.body["items"][0]["duration"], 600000);
  EXPECT_TRUE(t.raw.find(R"({"duration":600000,"start":)") != std::string::npos) << t.raw;

  // Playback: the stream id the caller gave, dashes taken out; the address plays it.
  Reply p = Do("GET", "/records?" + Span(ch, t0_, t0_ + 60000, "LOCAL") + "&ssrc=0-100-0001");
  ASSERT_EQ(p.status, 200) << p.raw;
  std::string url = p.body["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(svc_.srv->Port()) + "/live/01000001.flv?token="))
      << url;
  {
    std::lock_guard l(gb_->calls.mu);
    ASSERT_FALSE(gb_->calls.plays.empty());
    EXPECT_EQ(gb_->calls.plays.back().VAZStreamID, "01000001");
  }
  // A pushed channel has no device recordings.
  auto push = PutChannel(PutDevice("R0000000002", "PUSH"), "x");
  Reply np = Do("GET", "/records/timeline?" + Span(push, 1, 2, "LOCAL"));
  EXPECT_EQ(np.body["reason"], "ErrDevice") << np.raw;
}

TEST_P(RecordRoutesTest, PlaylistIsStoredAndServedToPlayers) {
  bc_.Server.HTTP.JwtSecret = "playlist-test-secret";  // the program always runs with one
  auto ch = PushChannelWithSegments();
  Reply r = Do("GET", "/records?" + Span(ch, t0_ + 80000, t0_, "cloud"));
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string query = Span(ch, t0_, t0_ + 80000, "CLOUD");
  const std::string url = r.body["url"];
  const std::string base = "http://example.test:8080/records/hls/index.m3u8?" + query + "&sign=";
  ASSERT_TRUE(url.starts_with(base)) << url;
  const std::string sign = url.substr(base.size());
  std::string dl = r.body["download_url"];
  EXPECT_TRUE(dl.starts_with("http://example.test:8080/records/cloud/download/record.mp4?" + query + "&token=Bearer%20"))
      << dl;
  // The segment addresses carry the stream server's pull address for players.
  EXPECT_NE(svc_.Asked().back().find("url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(svc_.srv->Port())),
            std::string::npos)
      << svc_.Asked().back();

  // The playlist route is public: its signed address answers the stored text with the
  // cross-origin headers.
  Reply hls = Do("GET", "/records/hls/index.m3u8?" + query + "&sign=" + sign, "", std::nullopt);
  ASSERT_EQ(hls.status, 200) << hls.raw;
  EXPECT_EQ(hls.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(hls.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(hls.header.Get("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_TRUE(hls.raw.starts_with("#EXTM3U\n")) << hls.raw;
  EXPECT_EQ(Count(hls.raw, "#EXTINF:4.000,"), 3);
  EXPECT_EQ(Count(hls.raw, "#EXT-X-DISCONTINUITY"), 1);  // the minute without recording
  EXPECT_TRUE(hls.raw.ends_with("#EXT-X-ENDLIST\n"));

  // Its segment addresses open the recordings: without the signature of exactly this
  // playlist (a lower-case source, another span, a climbing name) nothing is answered.
  for (std::string q : {query, query + "&sign=" + sign.substr(0, sign.size() - 2), Span(ch, t0_, t0_ + 80000, "cloud") + "&sign=" + sign,
                        Span(ch, t0_, t0_ + 80001, "CLOUD") + "&sign=" + sign,
                        "channel_id=..%2F" + ch.ID + "&start=1&end=2&source=CLOUD&sign=" + sign,
                        "channel_id=" + ch.ID + "&start=1&end=2&source=..%2F..%2Fx&sign=" + sign}) {
    Reply miss = Do("GET", "/records/hls/index.m3u8?" + q, "", std::nullopt);
    EXPECT_EQ(miss.status, 400) << q;
    EXPECT_EQ(miss.body["reason"], "ErrPermissionDenied") << q << miss.raw;
    EXPECT_FALSE(miss.raw.starts_with("#EXTM3U")) << q;
  }
  // Pages of other origins ask before they read the playlist and the merged file.
  for (std::string path : {"/records/hls/index.m3u8?" + query, std::string("/records/cloud/download/x/out.mp4")}) {
    Reply pre = Do("OPTIONS", path, "", std::nullopt, {{"Origin", "http://10.88.0.1:10000"}});
    EXPECT_EQ(pre.status, 204) << path << pre.raw;
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "*") << path;
  }
  // A span the record service cannot list.
  {
    std::lock_guard l(svc_.mu);
    svc_.refuse = "stream name is error";
  }
  Reply f = Do("GET", "/records?" + Span(ch, t0_, t0_ + 1000));
  EXPECT_EQ(f.body["msg"], "查询出错") << f.raw;
  EXPECT_EQ(Do("GET", "/records/7/service", "", std::nullopt).status, 500);
}

TEST_P(RecordRoutesTest, MergedDownloadReportsProgressAndServesRanges) {
  auto ch = PushChannelWithSegments();
  const std::int64_t start = t0_, end = t0_ + 80000;
  // Subscribed before the request: the merge's events cannot slip past.
  auto events = Follow(ch, start, end);
  Reply r = Do("POST", "/channels/cloud/records/download?" + Span(ch, start, end), "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["channel_id"], ch.ID);
  EXPECT_TRUE(r.body["event_url"].get<std::string>().starts_with("http://example.test:8080/events?stream=cloud_" +
                                                                   ch.ID + "_"))
      << r.raw;
  ASSERT_TRUE(MergeEnded(*events)) << "no final event";
  auto ev = events->Events();
  ASSERT_EQ(ev.size(), 4u);  // one per segment, then the end
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ev[i].second, json({{"total", 4}, {"current", i}, {"err", ""}, {"link", ""}})) << i;
  const json& last = ev.back().second;
  EXPECT_EQ(last["current"], 4);
  EXPECT_EQ(last["total"], 4);
  std::string link = last["link"];
  const std::string prefix = "http://example.test:8080/records/cloud/download/";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  std::string file = link.substr(prefix.size());
  // Named after the channel and the span, as the browser saves it.
  const std::string saved = ch.ID + "_" + Digits(start) + "_" + Digits(end) + ".mp4";
  EXPECT_TRUE(file.ends_with("/" + saved)) << file;

  // The merged file: one ftyp and one moov, all three fragments; public, with byte ranges.
  Reply whole = Do("GET", "/records/cloud/download/" + file, "", std::nullopt);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(whole.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header.Get("Content-Disposition"), "attachment;filename=\"" + saved + "\"");
  EXPECT_EQ(whole.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(Count(whole.raw, "ftyp"), 1);
  EXPECT_EQ(Count(whole.raw, "moov"), 1);
  EXPECT_EQ(Count(whole.raw, "moof"), 3);
  const std::string size = std::to_string(whole.raw.size());
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=0-7", 206, "bytes 0-7/" + size, whole.raw.substr(0, 8)},
      {"bytes=-4", 206, "bytes " + std::to_string(whole.raw.size() - 4) + "-" +
                            std::to_string(whole.raw.size() - 1) + "/" + size,
       whole.raw.substr(whole.raw.size() - 4)},
      {"bytes=" + size + "-", 416, "bytes */" + size, "invalid range: failed to overlap"},
  };
  for (const auto& tc : cases) {
    Reply part = Do("GET", "/records/cloud/download/" + file, "", std::nullopt, {{"Range", tc.range}});
    EXPECT_EQ(part.status, tc.status) << tc.range;
    EXPECT_EQ(part.header.Get("Content-Range"), tc.contentRange) << tc.range;
    EXPECT_EQ(part.raw, tc.body) << tc.range;
  }

  // Names that leave the store, or name nothing.
  std::ofstream(work_ / "temporary" / "secret.txt") << "outside";
  fs::create_symlink(work_ / "temporary" / "secret.txt", work_ / "temporary" / "cloud_record_download" / "link.mp4");
  for (std::string p : {"..%2Fsecret.txt", "a/../../secret.txt", "link.mp4", "", "nothing.mp4"}) {
    Reply bad = Do("GET", "/records/cloud/download/" + p, "", std::nullopt);
    EXPECT_EQ(bad.status, 400) << p << bad.raw;
    EXPECT_EQ(bad.body["reason"], "ErrBadRequest") << p;
    EXPECT_EQ(bad.raw.find("outside"), std::string::npos) << p;
  }

  // The second download of the span takes the stored playlist: the service is not asked.
  auto askedBefore = svc_.Asked().size();
  // The first reader leaves first: Follow waits for the new one to be the only subscriber.
  events.reset();
  events = Follow(ch, start, end);
  Reply again = Do("POST", "/channels/cloud/records/download?" + Span(ch, start, end), "");
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(svc_.Asked().size(), askedBefore);
  EXPECT_TRUE(MergeEnded(*events));
  EXPECT_EQ(logs_->Last().Remark, "云存录像下载");
}

// Resident memory of this process, in KiB.
long RssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A merged file of hundreds of MiB read by curl over plain HTTP and TLS: all of it arrives;
// over plain HTTP the server's memory stays far below the file's size (the answer once held
// the whole file).
TEST_P(RecordRoutesTest, MergedFileIsSentWithoutHoldingItInMemory) {
  constexpr long kFileMiB = 512;
  fs::path dir = work_ / "temporary" / "cloud_record_download" / "big";
  fs::create_directories(dir);
  std::ofstream(dir / "x.mp4").close();
  fs::resize_file(dir / "x.mp4", kFileMiB << 20);  // sparse
  for (bool tls : {false, true}) {
    http::testing::TestServer srv(*router_, {}, tls);
    long before = RssKb(), peak = before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, RssKb());
        std::this_thread::sleep_for(20ms);
      }
    });
    std::string cmd = "curl -sk -o /dev/null -w '%{http_code} %{size_download}' " +
                      srv.Url("/records/cloud/download/big/x.mp4", tls);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    done = true;
    sampler.join();
    EXPECT_EQ(out, "200 " + std::to_string(kFileMiB << 20)) << (tls ? "tls" : "plain");
    if (!tls) EXPECT_LT(peak - before, (kFileMiB << 10) / 4) << peak - before << " KiB more while sending";
  }
}

TEST_P(RecordRoutesTest, DownloadSpansAreBounded) {
  auto ch = PushChannelWithSegments();
  struct Case {
    std::int64_t start, end;
    int status;
    std::string msg;
  } cases[] = {
      {t0_, t0_ + 259'200'000, 200, ""},
      {t0_, t0_ + 259'200'001, 400, "下载时长超过 72 小时，禁止下载"},
      // Reversed: would pass the length test and be merged swapped, over any length.
      {t0_ + 1000, 0, 400, "请求参数有误"},
  };
  for (const auto& tc : cases) {
    auto events = Follow(ch, tc.start, tc.end);
    Reply r = Do("POST", "/channels/cloud/records/download?" + Span(ch, tc.start, tc.end), "");
    EXPECT_EQ(r.status, tc.status) << tc.end << r.raw;
    if (tc.status != 200) EXPECT_EQ(r.body["msg"], tc.msg) << r.raw;
    else EXPECT_TRUE(MergeEnded(*events));
  }
  // A span without recordings: the early failure reaches the events, not the reply.
  auto events = Follow(ch, t0_ - 900000, t0_ - 800000);
  Reply none = Do("POST", "/channels/cloud/records/download?" + Span(ch, t0_ - 900000, t0_ - 800000), "");
  EXPECT_EQ(none.status, 200) << none.raw;
  ASSERT_TRUE(MergeEnded(*events));
  auto ev = events->Events();
  EXPECT_EQ(ev.back().first, "0.4");
  EXPECT_EQ(ev.back().second, json({{"total", 100}, {"current", 0}, {"err", "此时间段没有录像"}, {"link", ""}}));
}

TEST_P(RecordRoutesTest, RecordedStreamsAreListedWithTheirChannelsAndDeleted) {
  auto ch = PushChannelWithSegments();
  auto plan = std::make_shared<record::RecordPlanHandler>();
  record::RecordPlan p;
  p.model.id = 7;
  p.Plans = std::string(168, '1');
  plan->UpdatePlan(p);
  plan->UpdateChannels(p, {ch.ID});
  auto rec = std::make_shared<record::Core>();
  rec->Plan = plan;
  uc_.Record = rec;
  {
    std::lock_guard l(svc_.mu);
    svc_.recorded = json::array(
        {json{{"device_id", ch.DeviceID}, {"bid", ch.GetID()}, {"created_at", ""}, {"updated_at", "2026-03-01 08:00:00"}},
         json{{"device_id", "Rgone"}, {"bid", "Rgone_01"}, {"created_at", ""}, {"updated_at", ""}}});
  }
  Reply list = Do("GET", "/records/cloud/channels");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["items"].size(), 1u) << list.raw;  // the deleted channel's stream is left out
  EXPECT_EQ(list.body["items"][0]["channel_id"], ch.ID);
  EXPECT_EQ(list.body["items"][0]["is_recording"], true);
  EXPECT_EQ(list.body["items"][0]["updated_at"], "2026-03-01 08:00:00");
  EXPECT_EQ(logs_->Last().Remark, "查询录像文件列表");
  {
    std::lock_guard l(svc_.mu);
    svc_.recorded = json::array();
  }
  EXPECT_EQ(Do("GET", "/records/cloud/channels").raw, R"({"items":[]})");

  Reply del = Do("DELETE", "/records/cloud/channels/" + ch.ID);
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body, json({{"status", "OK"}}));
  EXPECT_EQ(svc_.deleted.back(), ch.GetStreamName());
  EXPECT_EQ(logs_->Last().Remark, "删除录像");
  Reply missing = Do("DELETE", "/records/cloud/channels/nobody");
  EXPECT_EQ(missing.body["reason"], "ErrNotFound");
  EXPECT_EQ(missing.body["msg"], "资源未找到");
  {
    std::lock_guard l(svc_.mu);
    svc_.refuse = "stream name is error";
  }
  Reply refused = Do("DELETE", "/records/cloud/channels/" + ch.ID);
  EXPECT_EQ(refused.body["reason"], "ErrServer");
  EXPECT_EQ(refused.body["msg"], "stream name is error");
}

}  // namespace
}  // namespace api
