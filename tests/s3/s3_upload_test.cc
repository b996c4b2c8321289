// Fragments handed to the upload workers land as objects under their keys on a real
// S3-compatible server; a wrong secret ends in the retry and drop lines, not a crash.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/s3/s3_server.h"
#include "vidadedav/pkg/storage/core.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBucket = "recordings";

class LogCapture {
 public:
  LogCapture() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> b) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(b.begin(), b.end());
      };
    }});
  }
  ~LogCapture() { vorniklog::DefaultLogger().Init(); }
  size_t Count(const std::string& text) {
    std::lock_guard lk(mu_);
    size_t c = 0;
    for (auto& l : lines_) c += l.find(text) != std::string::npos;
    return c;
  }
  bool WaitFor(const std::string& text, size_t n) {
    for (int i = 0; i < 30000 && Count(text) < n; ++i) std::this_thread::sleep_for(1ms);
    return Count(text) >= n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class S3UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<s3test::S3Server>();
    if (!server_->Started()) GTEST_SKIP() << server_->Error();
    ASSERT_TRUE(server_->Error().empty()) << server_->Error();
    auto r = s3test::RunHelper({"setup", server_->Kind(), server_->Endpoint(), kBucket});
    ASSERT_TRUE(r.ok) << "bucket setup failed";
    std::istringstream in(r.out);
    in >> key_ >> secret_;
    ASSERT_FALSE(secret_.empty());
  }
  void TearDown() override { server_.reset(); }

  storage::Storage Settings(std::string secret, int64_t retry) {
    storage::Storage s;
    s.Key = key_;
    s.Secret = std::move(secret);
    s.Endpoint = server_->Endpoint();
    s.Region = "us-east-1";
    s.Bucket = kBucket;
    s.Days = 31;
    s.Timeout = 20000;
    s.Retry = retry;
    s.Concurrency = 2;
    s.QueueLength = 16;
    return s;
  }

  // "key size" lines of the bucket.
  std::vector<std::string> Objects() {
    auto r = s3test::RunHelper({"list", server_->Endpoint(), key_, secret_, kBucket});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::unique_ptr<s3test::S3Server> server_;
  std::string key_, secret_;
};

int64_t LocalMidnightMs(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm)) * 1000;
}

TEST_F(S3UploadTest, FragmentsBecomeObjectsUnderTheirKeys) {
  LogCapture cap;
  storage::Core core;
  storage::Storage s = Settings(secret_, 0);
  core.Reload(s);
  int64_t start = LocalMidnightMs(2024, 12, 10);
  ASSERT_TRUE(storage::PushFragment({"d1_c1", start, 20000, std::vector<uint8_t>(1000, 0x47), 0}));
  ASSERT_TRUE(storage::PushFragment({"a_b_c", start + 20000, 200, std::vector<uint8_t>(10, 0x47), 0}));
  ASSERT_TRUE(cap.WaitFor("上传完成", 2));
  core.Close();
  std::string day = "20241210";
  std::vector<std::string> want = {
      "r/31/a/b_c/" + day + "/" + std::to_string(start + 20000) + "-200.ts 10",
      "r/31/d1/c1/" + day + "/" + std::to_string(start) + "-20000.ts 1000",
  };
  EXPECT_EQ(Objects(), want);
  EXPECT_EQ(cap.Count("path[r/31/d1/c1/" + day + "/" + std::to_string(start) + "-20000.ts]"), 1u);
  for (auto& l : cap.Lines()) EXPECT_EQ(l.find(secret_), std::string::npos) << l;
}

TEST_F(S3UploadTest, WrongSecretGivesRetryAndDropLines) {
  if (server_->Kind() != "moto") GTEST_SKIP() << "s3rver does not check request signatures";
  LogCapture cap;
  storage::Core core;
  storage::Storage s = Settings("not-the-secret", 2);
  core.Reload(s);
  ASSERT_TRUE(storage::PushFragment({"d1_c1", LocalMidnightMs(2024, 12, 10), 20000, std::vector<uint8_t>(100, 1), 0}));
  ASSERT_TRUE(cap.WaitFor("上传失败丢弃 重试次数[2]", 1));
  core.Close();
  EXPECT_EQ(cap.Count("上传录像失败(触发重试) 尝试次数[1]"), 1u);
  EXPECT_EQ(cap.Count("SignatureDoesNotMatch"), 2u);
  EXPECT_EQ(cap.Count("云存[" + server_->Endpoint() + "]"), 2u);
  EXPECT_TRUE(Objects().empty());
  for (auto& l : cap.Lines()) EXPECT_EQ(l.find("not-the-secret"), std::string::npos) << l;
}

}  // namespace
