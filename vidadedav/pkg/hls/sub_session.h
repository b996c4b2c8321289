// One HLS viewer, tracked by the session id that its playlist and segment URLs carry. The
// group counts it as a subscriber; it ends when no request names it within the time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace hls {

std::string GetAppNameFromUrlCtx(const std::string& urlPattern, base::UrlContext& urlCtx);
std::string GetStreamNameFromUrlCtx(base::UrlContext& urlCtx);

// Go's time.Time text of a local time with the monotonic reading ("... +0800 CST m=+1.000000000").
std::string GoTimeText(std::chrono::system_clock::time_point t);

class SubSession final : public base::ISession {
 public:
  struct Option {
    base::UrlContext urlCtx;
    std::string hlsUrlPattern;  // leading "/" removed
    std::string sessionHashKey;
    std::chrono::milliseconds timeout{0};
    std::string remoteAddr;
    mock::Clock* clock = nullptr;  // the standard clock when unset
  };
  explicit SubSession(Option opt);

  std::string AppName() override;
  base::StatSession GetStat() override;
  std::pair<bool, bool> IsAlive() override;
  std::string RawQuery() override { return urlCtx_.RawQuery; }
  std::string StreamName() override { return GetStreamNameFromUrlCtx(urlCtx_); }
  std::string UniqueKey() override { return uk_; }
  void UpdateStat(uint32_t intervalSec) override;
  std::string Url() override { return urlCtx_.Url; }

  vorniklog::Logger Logger();
  void SetLogAppAndStream(const std::string& appName, const std::string& streamName);

  void AddWroteBytesSum(uint64_t n) { currWrote_.fetch_add(n, std::memory_order_relaxed); }
  bool IsExpired();
  void KeepAlive();
  const std::string& SessionIdHash() const { return sessionIdHash_; }

 private:
  int64_t nowNs();

  std::string uk_;
  base::UrlContext urlCtx_;
  std::string hlsUrlPattern_;
  std::once_flag appOnce_;
  std::string appName_;
  std::chrono::milliseconds timeout_;
  std::string sessionIdHash_;
  mock::Clock* clock_;
  std::atomic<int64_t> lastRequestNs_{0};

  std::mutex mu_;  // guards stat_, prevWrote_ and log_
  base::StatSession stat_;
  uint64_t prevWrote_ = 0;
  std::atomic<uint64_t> currWrote_{0};
  vorniklog::Logger log_;
};

}  // namespace hls
