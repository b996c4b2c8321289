// Recordings in a bucket of a real S3-compatible server (moto_server and s3rver): uploads,
// listings across pages, month strings, playback playlists, streaming and moving; and the
// record-service mode that asks a stream server instead.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/recording/cloud/index.h"
#include "lib/recording/cloud/s3.h"
#include "tests/s3/s3_server.h"

namespace {

namespace fs = std::filesystem;
using namespace cloud;

int64_t LocalMs(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

std::string Fetch(const std::string& url, int* status = nullptr) {
  std::string body;
  auto r = HttpGet(Soon(), url, [&](std::string_view c) {
    body.append(c);
    return true;
  });
  if (status) *status = r ? r->status : -1;
  return body;
}

class BucketTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<s3test::S3Server>(GetParam());
    if (!srv_->Started()) GTEST_SKIP() << srv_->Error();
    ASSERT_EQ(srv_->Error(), "");
    auto keys = s3test::RunHelper({"setup", srv_->Kind(), srv_->Endpoint(), "rec"});
    ASSERT_TRUE(keys.ok) << keys.out;
    std::istringstream in(keys.out);
    in >> key_ >> secret_;
    m_ = S3Mannager{NewSession(key_, secret_, "us-east-1", srv_->Endpoint(), "rec", ""), "rec", ""};
  }

  // n segments of 4 s from t, uploaded by a few workers.
  void Upload(const DeviceParamsInput& in, int64_t t, int n) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < n;) {
          int64_t s = t + int64_t{i} * 4000;
          std::string body = "seg" + std::to_string(i);
          auto r = m_.PutObject(Soon(), in, DayOf(s) + "/" + std::to_string(s) + "-4000.mp4",
                                std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
          if (!r) ++failed;
        }
      });
    for (auto& w : workers) w.join();
    ASSERT_EQ(failed.load(), 0);
  }

  std::unique_ptr<s3test::S3Server> srv_;
  std::string key_, secret_;
  S3Mannager m_;
};

TEST_P(BucketTest, UploadListAcrossPagesPlayAndDownload) {
  const DeviceParamsInput in{"d1", "c1", "r/31", ""};
  const int64_t t = LocalMs(2026, 3, 5, 0, 10, 0);
  const int n = 1205;  // more than one listing page
  Upload(in, t, n);
  Upload(in, LocalMs(2026, 3, 7, 12, 0, 0), 1);

  auto put = m_.PutObject(Soon(), in, "20260305/x.mp4", {});
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, srv_->Endpoint() + "/rec/r/31/d1/c1/20260305/x.mp4");

  auto tl = m_.FindTimeline(in, t + int64_t{n} * 4000, t - 3600'000);  // either order
  ASSERT_TRUE(tl) << tl.error();
  ASSERT_EQ(tl->size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ((*tl)[static_cast<size_t>(i)].start, t + int64_t{i} * 4000);
    EXPECT_EQ((*tl)[static_cast<size_t>(i)].duration, 4000);
  }
  auto all = m_.FindPrefixFiles("r/31/d1/c1/20260305/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(m_.FindPrefixFile("r/31/d1/c1/20260305/")->size(), 1000u);

  auto month = m_.GetRecordByMonth(in, "202603");
  ASSERT_TRUE(month) << month.error();
  EXPECT_EQ(*month, "0000101" + std::string(24, '0'));
  EXPECT_EQ(m_.GetRecordByMonth(in, "20263").error(), kErrMonth);

  // The playlist's presigned links play; the stream of a range is its segments in order.
  auto pl = m_.GetM3u8(in, t + 1000, t + 8000, std::chrono::seconds(600));
  ASSERT_TRUE(pl) << pl.error();
  auto links = GetLinksByM3u8(*pl);
  ASSERT_EQ(links.size(), 3u) << *pl;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(links[static_cast<size_t>(i)].find("X-Amz-Signature="), std::string::npos);
    // moto answers every presigned GET with a 500 while it checks signatures (boto3's too).
    if (GetParam() == "moto") continue;
    int status = 0;
    EXPECT_EQ(Fetch(links[static_cast<size_t>(i)], &status), "seg" + std::to_string(i));
    EXPECT_EQ(status, 200);
  }
  if (secret_ != key_) EXPECT_EQ(pl->find(secret_), std::string::npos);
  std::string streamed;
  auto dl = m_.DownloadFiles(in, t, t + 8000, [&](std::string_view c) -> std::expected<void, std::string> {
    streamed.append(c);
    return {};
  });
  ASSERT_TRUE(dl) << dl.error();
  EXPECT_EQ(streamed, "seg0seg1seg2");
  auto broken = m_.DownloadFiles(in, t, t + 8000, [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "写入流失败");

  auto buckets = m_.GetBuckets();
  ASSERT_TRUE(buckets) << buckets.error();
  EXPECT_NE(std::find(buckets->begin(), buckets->end(), "rec"), buckets->end());
  EXPECT_EQ(m_.BucketFiles("")->size(), 10u);
  EXPECT_EQ(m_.GetBuckPrefixFileByNum2("r/31/d1/c1/")->size(), 2u);
}

TEST_P(BucketTest, KeysStayBelowTheChannelAndTheSecretStaysHidden) {
  const DeviceParamsInput in{"d1", "c1", "r/31", ""};
  struct Case {
    DeviceParamsInput in;
    std::string name;
  } bad[] = {
      {in, "../../../etc/x.mp4"},
      {in, "20260305/../../c2/x.mp4"},
      {{"..", "c1", "r/31", ""}, "x.mp4"},
      {{"d1", "a/b", "r/31", ""}, "x.mp4"},
      {{"", "c1", "r/31", ""}, "x.mp4"},
  };
  for (const auto& c : bad) EXPECT_FALSE(m_.PutObject(Soon(), c.in, c.name, {})) << c.name;
  EXPECT_FALSE(m_.FindTimeline({"d1", "../c1", "r/31", ""}, 0, 1000));
  auto none = m_.FindPrefixFiles("");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << (*none)[0];

  S3Mannager wrong{NewSession(key_, "not-the-secret-" + secret_, "us-east-1", srv_->Endpoint(), "rec", ""), "rec", ""};
  if (GetParam() == "moto") {  // s3rver takes any signature
    auto e = wrong.FindPrefixFiles("r/");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().find(secret_), std::string::npos) << e.error();
  }
  auto presigned = m_.SetAuthToken({"", "r/31/d1/c1/20260305/1-2.mp4"}, "rec", std::chrono::seconds(60));
  ASSERT_EQ(presigned.size(), 1u);
  if (secret_ != key_) EXPECT_EQ(presigned[0].find(secret_), std::string::npos);
}

TEST_P(BucketTest, MoveTakesOnlyTheChannelsSegments) {
  SetMoveSettleForTest(std::chrono::milliseconds(0));
  const int64_t t = LocalMs(2026, 3, 5, 10, 0, 0);
  Upload({"d2", "c2", "r/31", ""}, t, 3);
  Upload({"d2", "c22", "r/31", ""}, t, 1);
  auto moved = m_.MoveFiles({"d2", "c2", "r/31", ""}, "r/7");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(m_.FindPrefixFiles("r/7/d2/c2/")->size(), 3u);
  EXPECT_TRUE(m_.FindPrefixFiles("r/31/d2/c2/")->empty());
  EXPECT_EQ(m_.FindPrefixFiles("r/31/d2/c22/")->size(), 1u);
  EXPECT_FALSE(m_.MoveFiles({"d2", "c22", "r/31", ""}, "../x"));
  SetMoveSettleForTest(std::chrono::milliseconds(10'000));
}

INSTANTIATE_TEST_SUITE_P(Servers, BucketTest, ::testing::Values("moto", "s3rver"));

// The stand-in of the stream server's record routes.
class RecordService {
 public:
  RecordService(const fs::path& dir, const std::vector<std::string>& items, const std::string& month)
      : log_(dir / "requests.log") {
    fs::create_directories(dir);
    std::ofstream f(dir / "items");
    for (const auto& i : items) f << i << "\n";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string script = std::string(REC_S3_DIR) + "/fake_records.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), (dir / "items").c_str(), month.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~RecordService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  int port() const { return port_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(RecordServiceMode, AsksTheStreamServersRecordRoutes) {
  fs::path dir = fs::temp_directory_path() / ("rec_service_" + std::to_string(::getpid()));
  const std::string base = "http://10.0.0.5:28080/api/records/hls/d1/c1/20260305/";
  // The stream server signs each address: the query is no part of the segment's name.
  const std::string signedQ = "?expires=1772791200&sign=0f1e";
  RecordService svc(dir,
                    {base + "1772704800000-4000.mp4", base + "1772704804000-4000.mp4" + signedQ, base + "readme.txt"},
                    "0101");
  ASSERT_GT(svc.port(), 0);
  S3Mannager m{nullptr, "", svc.Addr()};
  const DeviceParamsInput in{"d1", "c1", "ignored/prefix", "http://10.0.0.5:28080"};

  auto tl = m.FindTimeline(in, 1772704900000, 1772704800000);
  ASSERT_TRUE(tl) << tl.error();
  ASSERT_EQ(tl->size(), 2u);
  EXPECT_EQ((*tl)[1].start, 1772704804000);
  EXPECT_EQ((*tl)[1].duration, 4000);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0],
            "/api/records?end_ms=1772704900000&expire=6000&network=WAN&start_ms=1772704800000&stream_name=d1_c1"
            "&url=http%3A%2F%2F10.0.0.5%3A28080");

  auto month = m.GetRecordByMonth(in, "202603");
  ASSERT_TRUE(month);
  EXPECT_EQ(*month, "0101");
  EXPECT_EQ(svc.Requests().back(), "/api/records/months?stream_name=d1_c1&yyyymm=202603");

  auto pl = m.GetM3u8(in, 1772704800000, 1772704900000, std::chrono::seconds(60));
  ASSERT_TRUE(pl);
  EXPECT_EQ(GetLinksByM3u8(*pl),
            (std::vector<std::string>{base + "1772704800000-4000.mp4", base + "1772704804000-4000.mp4" + signedQ}));
  EXPECT_EQ(m.SetAuthToken({"a", "", "b"}, "", std::chrono::seconds(1)), (std::vector<std::string>{"a", "b"}));

  // Nothing listens: the transport error.
  S3Mannager gone{nullptr, "", "http://127.0.0.1:1"};
  EXPECT_FALSE(gone.FindTimeline(in, 0, 1000));
  fs::remove_all(dir);
}

// The service's items come back as the JSON says, whether they hold escapes or not.
TEST(RecordServiceMode, ItemsReadAsTheirJSONSays) {
  const std::string base = "http://10.0.0.5:28080/api/records/hls/";
  const std::string seg = "/20260305/1772704800000-4000.mp4", seg2 = "/20260305/1772704804000-4000.mp4";
  struct Case {
    const char* what;
    std::vector<std::string> items;
  } cases[] = {
      {"plain", {base + "d1/c1" + seg, base + "d1/c1" + seg2}},
      {"quote and backslash", {base + "d\"1/c\\1" + seg, base + "d1/c1" + seg2}},
      {"beyond ASCII", {base + "录像/c1" + seg}},
      {"control byte", {base + "d1/c\t1" + seg}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    fs::path dir = fs::temp_directory_path() / ("rec_items_" + std::to_string(::getpid()));
    RecordService svc(dir, c.items, "");
    ASSERT_GT(svc.port(), 0) << c.what;
    S3Mannager m{nullptr, "", svc.Addr()};
    auto pl = m.GetM3u8({"d1", "c1", "", "http://10.0.0.5:28080"}, 1772704800000, 1772704900000,
                        std::chrono::seconds(60));
    ASSERT_TRUE(pl) << c.what << ": " << pl.error();
    EXPECT_EQ(GetLinksByM3u8(*pl), c.items) << c.what;
    fs::remove_all(dir);
  }
}

}  // namespace
