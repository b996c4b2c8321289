/*
 * Runs the upload workers against an endpoint that refuses connections and judges them by their
 * log lines. A test captures the log, loads settings into a Core, pushes fragments through the
 * process-wide queue, waits for the expected lines and then closes the Core. Close joins the
 * workers, so counts taken after it are final. The settings must stay alive until Close, because
 * Reload keeps a reference to them. One test uses no workers and inspects the queue directly.
 */
#include "vidadedav/pkg/storage/core.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "vidadedav/utils/vorniklog/logger.h"

namespace storage {
namespace {

using namespace std::chrono_literals;

// Collects log output in memory. The hook captures this, so the object has to outlive the logging
// threads; the tests declare it before the Core, which is therefore destroyed first.
class LogCapture {
 public:
  LogCapture() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> b) {
        // Lines arrive from worker threads while the test thread reads them.
        std::lock_guard lk(mu);
        lines.emplace_back(b.begin(), b.end());
      };
    }});
  }
  // Initialises the logger again without the hook, which refers to this object's members.
  ~LogCapture() { vorniklog::DefaultLogger().Init(); }
  // Waits until n lines contain text (bounded), and returns how many do.
  size_t WaitFor(const std::string& text, size_t n) {
    // At least ten seconds in total. The count is taken again at the end, so a shortfall shows up
    // in the caller's expectation instead of hanging the test.
    for (int i = 0; i < 10000; ++i) {
      if (Count(text) >= n) break;
      std::this_thread::sleep_for(1ms);
    }
    return Count(text);
  }
  size_t Count(const std::string& text) {
    std::lock_guard lk(mu);
    size_t c = 0;
    // A line counts once, however often it contains the text.
    for (auto& l : lines) c += l.find(text) != std::string::npos;
    return c;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

FragmentInfo Frag(std::string name, int64_t durationMs, int64_t startAt = 1733788800000) {
  // 16 bytes of data is why the expected lines show a size of 0.00mb. The default start is
  // midnight UTC on 2024-12-10.
  return FragmentInfo{std::move(name), startAt, durationMs, std::vector<uint8_t>(16, 0xAB), 0};
}

// Nothing listens on port 1 of the loopback: every upload fails at once.
Storage Refusing(int64_t retry, int64_t concurrency = 1) {
  Storage s;
  s.Endpoint = "http://127.0.0.1:1";
  s.Key = "AKIAEXAMPLE";
  s.Secret = "do-not-log-me";
  s.Bucket = "rec";
  s.Days = 31;
  s.Timeout = 2000;
  s.Retry = retry;
  s.Concurrency = concurrency;
  s.QueueLength = 8;
  return s;
}

// A Retry of 0 still gives one attempt, and the drop line reports it as 1.
TEST(UploadCore, DefaultRetryDropsAfterOneAttempt) {
  LogCapture cap;
  Core core;
  Storage s = Refusing(0);
  core.Reload(s);
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 20000)));
  EXPECT_EQ(cap.WaitFor("上传失败丢弃 重试次数[1]", 1), 1u);
  core.Close();
  EXPECT_EQ(cap.Count("触发重试"), 0u);
  // Neither credential may appear in any line, not just in the failure lines.
  for (auto& l : cap.Lines()) {
    EXPECT_EQ(l.find("do-not-log-me"), std::string::npos) << l;
    EXPECT_EQ(l.find("AKIAEXAMPLE"), std::string::npos) << l;
  }
  auto lines = cap.Lines();
  ASSERT_FALSE(lines.empty());
  // The Timeout of 2000 ms is shown as 2s.
  EXPECT_NE(lines.back().find("限制用时[2s] 云存[http://127.0.0.1:1]"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("[队列:0] [streamName:d1_c1] [size:0.00mb] [start:"), std::string::npos);
  EXPECT_NE(lines.back().find("[duration:20000]"), std::string::npos);
}

// Retry counts the first attempt: failures 1 and 2 put the fragment back, failure 3 drops it,
// which makes three start lines.
TEST(UploadCore, RetryThreeTriesThreeTimes) {
  LogCapture cap;
  Core core;
  Storage s = Refusing(3);
  core.Reload(s);
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 20000)));
  EXPECT_EQ(cap.WaitFor("上传失败丢弃 重试次数[3]", 1), 1u);
  core.Close();
  EXPECT_EQ(cap.Count("上传录像失败(触发重试) 尝试次数[1]"), 1u);
  EXPECT_EQ(cap.Count("上传录像失败(触发重试) 尝试次数[2]"), 1u);
  EXPECT_EQ(cap.Count("开始上传，队列等待数量["), 3u);
}

TEST(UploadCore, ShortFragmentsAndNamesWithoutUnderscoreAreDropped) {
  LogCapture cap;
  Core core;
  Storage s = Refusing(0);
  core.Reload(s);
  // 199 ms is just under the shortest accepted duration; the 200 ms fragment below is tried.
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 199)));
  ASSERT_TRUE(PushFragment(Frag("nounderscore", 20000)));
  ASSERT_TRUE(PushFragment(Frag("a_b_c", 200)));  // tried (and refused by the endpoint)
  // With one worker and a first-in, first-out queue, the third fragment's failure means the first
  // two are already dealt with.
  EXPECT_EQ(cap.WaitFor("上传失败丢弃", 1), 1u);
  core.Close();
  EXPECT_EQ(cap.Count("录像碎片太小，主动丢弃"), 1u);
  EXPECT_EQ(cap.Count("streamName:nounderscore] [size:0.00mb]"), 1u);  // only its start line
  EXPECT_EQ(cap.Count("上传失败丢弃"), 1u);
  // One start line and one drop line; a second underscore in the name does not stop the upload.
  EXPECT_EQ(cap.Count("[streamName:a_b_c]"), 2u);
}

TEST(UploadCore, SettingsChangesReachTheNextFragment) {
  LogCapture cap;
  Core core;
  Storage s = Refusing(0);
  core.Reload(s);
  {
    // Changed before the push, so the worker cannot take the fragment under the old values.
    std::lock_guard lk(SettingsMutex());
    s.Retry = 2;
    s.Endpoint = "http://shown.example";  // shown in the lines; the client keeps its endpoint
  }
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 20000)));
  EXPECT_EQ(cap.WaitFor("上传失败丢弃 重试次数[2]", 1), 1u);
  core.Close();
  EXPECT_EQ(cap.Count("云存[http://shown.example]"), 2u);
}

TEST(UploadCore, ReloadKeepsWaitingFragmentsInOrder) {
  Core core;
  Storage s = Refusing(0, /*concurrency=*/0);  // no workers: fragments stay queued
  core.Reload(s);
  // Forgets the current queue so that the next Reload makes an empty one, whatever earlier tests
  // left behind.
  SetUploadQueue(nullptr);
  core.Reload(s);
  auto q = UploadQueue();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PushFragment(Frag("d_c" + std::to_string(i), 1000)));
  core.Reload(s);  // same length: the same queue
  EXPECT_EQ(UploadQueue(), q);
  s.QueueLength = 2;  // smaller: everything waiting moves over, oldest first
  core.Reload(s);
  auto q2 = UploadQueue();
  ASSERT_NE(q2, q);
  // Three fragments in a queue of capacity 2: moving them ignores the bound, so none is lost.
  EXPECT_EQ(q2->Len(), 3u);
  EXPECT_FALSE(q->TryPush(Frag("late_x", 1000)));  // the old queue is closed
  // Never triggered, so PopOrStop would block on an empty queue; the loop pops exactly the three
  // that wait.
  StopSignal never;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q2->PopOrStop(never)->StreamName, "d_c" + std::to_string(i));
  core.Close();
  EXPECT_FALSE(core.HasClient());
}

TEST(UploadCore, WorkersOfASecondReloadKeepServing) {
  LogCapture cap;
  Core core;
  Storage s = Refusing(0, 2);
  core.Reload(s);
  // The first generation has been stopped by now, so the new workers must not see its stop signal.
  core.Reload(s);
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 20000)));
  ASSERT_TRUE(PushFragment(Frag("d1_c2", 20000)));
  EXPECT_EQ(cap.WaitFor("上传失败丢弃", 2), 2u);
  core.Close();
}

TEST(UploadCore, ObjectNameUsesTheLocalDate) {
  // The key layout is checked against a real object store in tests/s3; here the date part.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  // Lets mktime work out daylight saving itself. The fields are read as local time, so the
  // expected text holds in any time zone.
  tm.tm_isdst = -1;
  int64_t midnight = int64_t(std::mktime(&tm)) * 1000;
  LogCapture cap;
  Core core;
  Storage s = Refusing(0);
  core.Reload(s);
  ASSERT_TRUE(PushFragment(Frag("d1_c1", 20000, midnight)));
  EXPECT_EQ(cap.WaitFor("[start:2024-12-10 00:00:00]", 2), 2u);
  core.Close();
}

}  // namespace
}  // namespace storage
