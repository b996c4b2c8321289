#include "vidadedav/pkg/logic/http_serve_segments.h"

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/dash/server_handler.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/server_manager_auth.h"

namespace logic {

namespace {

// A ".." item anywhere in the decoded path: such a request names nothing inside the root.
bool HasDotDotItem(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

void SetupSegmentFileLayers(const Config& config) {
  const auto& h = config.HlsConfig;
  const auto& hc = h.CommonHttpServerConfig;
  if (hc.Enable || hc.EnableHttps || h.Fmp4.Enable || h.Fmp4.EnableHttps) {
    if (h.UseM3u8MemoryFlag) base::Log().Infof("hls use memory as disk.");
    hls::SetUseMemoryAsDiskFlag(h.UseMemoryAsDiskFlag, h.UseM3u8MemoryFlag, h.DiskUseMmapFlag);
  }
  const auto& d = config.DashConfig;
  if (d.CommonHttpServerConfig.Enable || d.CommonHttpServerConfig.EnableHttps) {
    if (d.UseMemoryAsDiskFlag || d.UseMpdMemoryFlag) base::Log().Infof("dash use memory as disk.");
    dash::SetUseMemoryAsDiskFlag(d.UseMemoryAsDiskFlag, d.UseMpdMemoryFlag, d.DiskUseMmapFlag);
  }
}

SegmentServing::SegmentServing(const Config& config, std::shared_ptr<IAuthentication> auth,
                               hls::IHlsServerHandlerObserver* observer)
    : hlsOutPath_(config.HlsConfig.MuxerConfig.OutPath), auth_(std::move(auth)) {
  const auto& h = config.HlsConfig;
  hls_ = hls::NewServerHandler(h.MuxerConfig.OutPath, h.CommonHttpServerConfig.UrlPattern, h.SubSessionHashKey,
                               h.SubSessionTimeoutMs, observer);
  dash_ = dash::NewServerHandler(config.DashConfig.Config.OutPath, config.DashConfig.CommonHttpServerConfig.UrlPattern);
  // A playlist check alone would leave every segment open to anyone who can guess its name:
  // where playlists are checked, segments are checked too, by the viewer's tracked session or
  // by the token that the playlist hands on to its segment addresses. A host's own
  // authentication decides for itself in OnHls.
  segmentAuth_ = config.SimpleAuthConfig.HlsM3u8Enable || !dynamic_cast<SimpleAuthCtx*>(auth_.get());
  authOnLoop_ = !auth_ || dynamic_cast<SimpleAuthCtx*>(auth_.get());
  if (segmentAuth_ && auth_) {
    hls_->WithSegmentAuth([a = auth_](const std::string& streamName, const std::string& rawQuery) {
      return a->OnHls(streamName, rawQuery);
    });
  }
  // DASH carries the same media: its manifests and segments are checked as well.
  auto* simple = dynamic_cast<SimpleAuthCtx*>(auth_.get());
  if (auth_ && (!simple || simple->DashChecked())) {
    dash_->WithAuth([a = auth_](const std::string& streamName, const std::string& rawQuery) {
      return a->OnDash(streamName, rawQuery);
    });
  }
}

SegmentServing::~SegmentServing() { hls_->Dispose(); }

void SegmentServing::ServeHls(http::ResponseWriter& w, http::Request& r) {
  auto parsed = base::ParseUrl(base::ParseHttpRequest(r.tls, r.host, r.target), 80);
  if (parsed.err) {
    // Names no file: an empty success would tell a player that there is something.
    base::Log().Errorf("parse url. err={}", parsed.err.Text());
    w.WriteHeader(404);
    w.WriteHeaderNow();
    return;
  }
  if (HasDotDotItem(parsed.ctx.Path)) {
    base::Log().Warnf("hls request outside the output root. url={}", parsed.ctx.Path);
    w.WriteHeader(404);
    w.WriteHeaderNow();
    return;
  }
  if (parsed.ctx.GetFileType() == "m3u8" && auth_) {
    hls::RequestInfo ri = hls::PathStrategy().GetRequestInfo(parsed.ctx, hlsOutPath_);
    if (auto err = auth_->OnHls(ri.StreamName, parsed.ctx.RawQuery)) {
      base::Log().Errorf("simple auth failed. err={}", err.Text());
      w.WriteHeader(403);
      w.WriteHeaderNow();
      return;
    }
  }
  hls_->ServeHTTPWithUrlCtx(w, r, parsed.ctx);
}

bool SegmentServing::ServesOnLoop(const http::Request& r) const {
  if (!authOnLoop_) return false;
  if (hls_->TracksSessions() && std::string_view(r.path).ends_with(".m3u8") &&
      http::ParseQuery(r.raw_query).Get("session_id").value_or("").empty()) {
    return false;
  }
  return true;
}

void SegmentServing::ServeDash(http::ResponseWriter& w, http::Request& r) { dash_->ServeHTTP(w, r); }

base::StatSession HlsSubSessionAdapter::GetStat() {
  base::StatSession s = s_->GetStat();
  if (int64_t k = kbits_.load(); k >= 0) {
    s.BitrateKbits = k;
    s.WriteBitrateKbits = k;
  }
  return s;
}

}  // namespace logic
