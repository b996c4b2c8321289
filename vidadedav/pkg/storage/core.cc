#include "vidadedav/pkg/storage/core.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "internal/conf/duration.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace storage {

namespace {

std::tm LocalTm(int64_t unixMs) {
  std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  if (unixMs % 1000 < 0) --t;
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Elapsed time in the stream server's duration text, to the millisecond ("1.204s", "850ms").
std::string Elapsed(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return conf::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

// What a worker reads from the settings for one fragment.
struct Snapshot {
  int64_t days, timeout, retry;
  std::string endpoint;
};

}  // namespace

Core::Core() : ctx_(std::make_shared<StopSignal>()) {}

Core::~Core() { Close(); }

bool Core::HasClient() const {
  std::lock_guard lk(mu_);
  return s3_.has_value();
}

void Core::Reload(Storage& s) {
  std::lock_guard op(opMu_);
  if (HasClient()) closeImpl();
  int64_t qlen, n;
  cloud::SessionConfig sc;
  {
    std::lock_guard slk(SettingsMutex());
    qlen = s.QueueLength;
    n = s.Concurrency;
    sc = {s.Key, s.Secret, s.Region, s.Endpoint, s.Bucket, ""};
  }
  const size_t cap = static_cast<size_t>(qlen > 0 ? qlen : 1);
  auto old = UploadQueue();
  if (!old) {
    SetUploadQueue(std::make_shared<FragmentQueue>(cap));
  } else if (old->Cap() != cap) {
    auto q = std::make_shared<FragmentQueue>(cap);
    SetUploadQueue(q);
    // Nothing waiting is lost: a smaller queue holds the rest over its bound until drained.
    for (auto& f : old->CloseAndDrain()) q->PushBack(std::move(f));
  }
  {
    std::lock_guard lk(mu_);
    s3_ = cloud::S3Mannager{cloud::NewSession(sc), sc.Bucket, ""};
    conf_ = &s;
    ctx_ = std::make_shared<StopSignal>();
  }
  Start(n);
}

void Core::Start(int64_t n) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(mu_);
    stop = ctx_;
  }
  std::lock_guard lk(wgMu_);
  for (int64_t i = 0; i < n; ++i) workers_.emplace_back([this, i, stop] { Worker(i, stop); });
}

void Core::Close() {
  std::lock_guard op(opMu_);
  closeImpl();
}

void Core::closeImpl() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(mu_);
    stop = ctx_;
  }
  stop->stopped.store(true);
  if (auto q = UploadQueue()) q->Wake();
  std::vector<std::thread> running;
  {
    std::lock_guard lk(wgMu_);
    running.swap(workers_);
  }
  for (auto& t : running) t.join();
  std::lock_guard lk(mu_);
  s3_.reset();
}

void Core::Worker(int64_t n, std::shared_ptr<StopSignal> stop) {
  while (!stop->stopped.load()) {
    auto q = UploadQueue();  // looked up afresh every turn
    if (!q) return;
    std::optional<FragmentInfo> f = q->PopOrStop(*stop);
    if (!f) return;
    // A failure inside one upload ends that upload only.
    base::RunSafe([&] { Upload(n, std::move(*f), *q); });
  }
}

void Core::Upload(int64_t n, FragmentInfo f, FragmentQueue& q) {
  std::tm start = LocalTm(f.StartAt);
  vorniklog::Logger log = vorniklog::DefaultLogger()
                              .WithPrefix(fmt::format("队列:{}", n))
                              .WithPrefix(fmt::format("streamName:{}", f.StreamName))
                              .WithPrefix(fmt::format("size:{:.2f}mb", double(f.Data.size()) / (1024.0 * 1024.0)))
                              .WithPrefix(fmt::format("start:{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                                                      start.tm_year + 1900, start.tm_mon + 1, start.tm_mday,
                                                      start.tm_hour, start.tm_min, start.tm_sec))
                              .WithPrefix(fmt::format("duration:{}", f.Duration));
  if (f.Duration < 200) {
    log.Errorf("录像碎片太小，主动丢弃");
    return;
  }
  log.Infof("开始上传，队列等待数量[{}]", q.Len());
  Snapshot cfg;
  cloud::S3Mannager s3;
  {
    std::lock_guard lk(mu_);
    if (!s3_ || !conf_) return;
    s3 = *s3_;
  }
  {
    std::lock_guard lk(SettingsMutex());
    cfg = {conf_->Days, conf_->Timeout, conf_->Retry, conf_->Endpoint};
  }
  std::string objectName = fmt::format("{:04d}{:02d}{:02d}/{}-{}.ts", start.tm_year + 1900, start.tm_mon + 1,
                                       start.tm_mday, f.StartAt, f.Duration);
  std::string prefix = fmt::format("r/{}", cfg.days);
  auto began = std::chrono::steady_clock::now();
  auto deadline = began + std::chrono::milliseconds(cfg.timeout);
  size_t us = f.StreamName.find('_');
  if (us == std::string::npos) return;
  std::string device = f.StreamName.substr(0, us);
  std::string channel = f.StreamName.substr(us + 1);
  auto [addr, err] = s3.PutObject(deadline, objectName, f.Data, device, channel, prefix, "");
  if (!err) {
    log.Infof("上传完成 用时[{}] path[{}]", Elapsed(began), cloud::ObjectKey(prefix, device, channel, objectName));
    return;
  }
  ++f.Retry;
  std::string limit = conf::FormatDuration(cfg.timeout * 1000000);
  if (f.Retry < cfg.retry) {
    int64_t tries = f.Retry;
    std::string took = Elapsed(began);
    q.PushBack(std::move(f));
    log.Errorf("上传录像失败(触发重试) 尝试次数[{}] 用时[{}] 限制用时[{}] 云存[{}] err[{}]", tries, took, limit,
               cfg.endpoint, err.Text());
  } else {
    log.Errorf("上传失败丢弃 重试次数[{}] 用时[{}] 限制用时[{}] 云存[{}] err[{}]", f.Retry, Elapsed(began), limit,
               cfg.endpoint, err.Text());
  }
}

Core& DefaultStorageCore() {
  static Core* c = new Core();  // lives with the process; nothing closes it at exit
  return *c;
}

}  // namespace storage
