#include "vidadedav/pkg/hls/sub_session.h"

#include <ctime>

#include <fmt/format.h>

#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace hls {

namespace {

// The process's monotonic origin, taken when the package loads.
const std::chrono::steady_clock::time_point kMonoStart = std::chrono::steady_clock::now();

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

}  // namespace

std::string GoTimeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  s += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kMonoStart);
  s += fmt::format(" m=+{}.{:09d}", mono.count() / 1000000000, mono.count() % 1000000000);
  return s;
}

std::string GetAppNameFromUrlCtx(const std::string& urlPattern, base::UrlContext& urlCtx) {
  if (urlPattern.empty()) return urlCtx.PathWithoutLastItem;
  auto pieces = SplitAll(urlCtx.PathWithoutLastItem, urlPattern);
  if (pieces.size() < 2) return {};
  return std::string(pieces[1]);
}

std::string GetStreamNameFromUrlCtx(base::UrlContext& urlCtx) {
  const std::string& file = urlCtx.LastItemOfPath;
  if (IsFixedPlaylistName(file)) {
    const std::string& folder = urlCtx.PathWithoutLastItem;
    if (!folder.empty()) {
      size_t i = folder.rfind('/');
      return i == std::string::npos ? folder : folder.substr(i + 1);
    }
  }
  return urlCtx.GetFilenameWithoutType();
}

SubSession::SubSession(Option opt)
    : uk_(base::GenUkByPrefix(base::UkPreHlsSubSession)),
      urlCtx_(std::move(opt.urlCtx)),
      hlsUrlPattern_(std::move(opt.hlsUrlPattern)),
      timeout_(opt.timeout),
      sessionIdHash_(vornikmd5::Md5(uk_ + opt.sessionHashKey)),
      clock_(opt.clock ? opt.clock : &mock::StdClock()),
      log_(Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)))) {
  auto now = clock_->Now();
  lastRequestNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  stat_.SessionId = uk_;
  stat_.Protocol = base::SessionProtocolHlsStr;
  stat_.BaseType = base::SessionBaseTypeSubStr;
  stat_.RemoteAddr = std::move(opt.remoteAddr);
  stat_.StartTime = GoTimeText(now);
  stat_.typ = base::SessionTypeHlsSub;
}

int64_t SubSession::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

std::string SubSession::AppName() {
  std::call_once(appOnce_, [&] { appName_ = GetAppNameFromUrlCtx(hlsUrlPattern_, urlCtx_); });
  return appName_;
}

base::StatSession SubSession::GetStat() {
  std::lock_guard lk(mu_);
  base::StatSession s = stat_;
  s.WroteBytesSum = currWrote_.load(std::memory_order_relaxed);
  return s;
}

std::pair<bool, bool> SubSession::IsAlive() {
  bool alive = !IsExpired();
  return {alive, alive};
}

void SubSession::UpdateStat(uint32_t intervalSec) {
  if (intervalSec == 0) return;
  std::lock_guard lk(mu_);
  uint64_t cur = currWrote_.load(std::memory_order_relaxed);
  int64_t rate = static_cast<int64_t>((cur - prevWrote_) * 8 / 1024 / intervalSec);
  stat_.BitrateKbits = rate;
  stat_.WriteBitrateKbits = rate;
  prevWrote_ = cur;
}

vorniklog::Logger SubSession::Logger() {
  std::lock_guard lk(mu_);
  return log_;
}

void SubSession::SetLogAppAndStream(const std::string& appName, const std::string& streamName) {
  std::lock_guard lk(mu_);
  log_ = Log().WithPrefix(appName).WithPrefix(streamName);
}

bool SubSession::IsExpired() {
  int64_t deadline = lastRequestNs_.load() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_).count();
  return deadline < nowNs();
}

void SubSession::KeepAlive() { lastRequestNs_.store(nowNs()); }

}  // namespace hls
