#include "vidadedav/pkg/hls/server_handler.h"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "lib/pkg/conc/executor.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/path_strategy.h"

namespace hls {

using vornikerrors::Error;

namespace {

bool IsHlsType(std::string_view t) { return t == "m3u8" || t == "ts" || t == "m4s" || t == "mp4"; }
bool IsSegmentType(std::string_view t) { return t == "ts" || t == "m4s" || t == "mp4"; }

const char* ContentType(std::string_view t) {
  if (t == "m3u8") return "application/x-mpegurl";
  if (t == "ts") return "video/mp2t";
  return "video/mp4";
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string AppendQuery(std::string_view uri, std::string_view query) {
  std::string s(uri);
  s += uri.find('?') == std::string_view::npos ? '?' : '&';
  s.append(query);
  return s;
}

std::string RequestText(const RequestInfo& ri) {
  return fmt::format("{{StreamName:{} FileNameWithPath:{}}}", ri.StreamName, ri.FileNameWithPath);
}

}  // namespace

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::pair<std::string, std::string>> sorted = kv;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string AddQueryToPlaylistUris(std::string_view playlist, std::string_view query) {
  static constexpr std::string_view kMap = "#EXT-X-MAP:";
  static constexpr std::string_view kUri = "URI=\"";
  std::string out;
  out.reserve(playlist.size() + 64);
  size_t i = 0;
  while (i < playlist.size()) {
    size_t j = playlist.find('\n', i);
    size_t end = j == std::string_view::npos ? playlist.size() : j;
    std::string_view line = playlist.substr(i, end - i);
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') {
      out += AppendQuery(line, query);
    } else if (line.starts_with(kMap) && line.find(kUri) != std::string_view::npos) {
      size_t u = line.find(kUri) + kUri.size();
      size_t q = line.find('"', u);
      if (q == std::string_view::npos) {
        out.append(line);
      } else {
        out.append(line.substr(0, u));
        out += AppendQuery(line.substr(u, q - u), query);
        out.append(line.substr(q));
      }
    } else {
      out.append(line);
    }
    if (cr) out += '\r';
    if (j != std::string_view::npos) out += '\n';
    i = end + 1;
  }
  return out;
}

struct ServerHandler::Sweep {
  ServerHandler* h = nullptr;  // valid while not stopping, and during a pass
  std::chrono::milliseconds period{};
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool passing = false;
  std::shared_ptr<conc::Delayed> next;
};

ServerHandler::ServerHandler(Option opt)
    : outPath_(std::move(opt.outPath)),
      observer_(opt.observer),
      urlPattern_(opt.urlPattern.starts_with('/') ? opt.urlPattern.substr(1) : opt.urlPattern),
      subSessionTimeout_(opt.subSessionTimeoutMs),
      subSessionHashKey_(std::move(opt.subSessionHashKey)),
      clock_(opt.clock ? opt.clock : &mock::StdClock()) {
  if (!subSessionHashKey_.empty() && subSessionTimeout_.count() <= 0) {
    // Sessions that never expire would pile up with every new player.
    Log().Warnf("hls sub session timeout {}ms is not positive, sessions are not tracked.", subSessionTimeout_.count());
  }
  if (tracking()) {
    sweep_ = std::make_shared<Sweep>();
    sweep_->h = this;
    sweep_->period = std::max(subSessionTimeout_ / 2, std::chrono::milliseconds(1));
    armSweep(sweep_);
  }
}

void ServerHandler::armSweep(const std::shared_ptr<Sweep>& sw) {
  std::lock_guard lk(sw->mu);
  if (sw->stopping) return;
  sw->next = conc::AfterFunc(sw->period, [sw] {
    {
      std::lock_guard lk(sw->mu);
      if (sw->stopping) return;
      sw->passing = true;
    }
    conc::PostBlocking([sw] {
      base::RunSafe([&] { sw->h->ClearExpireSession(); });
      {
        std::lock_guard lk(sw->mu);
        sw->passing = false;
      }
      sw->cv.notify_all();
      armSweep(sw);
    });
  });
}

ServerHandler::~ServerHandler() { Dispose(); }

void ServerHandler::Dispose() {
  if (!sweep_) return;
  std::unique_lock lk(sweep_->mu);
  sweep_->stopping = true;
  if (sweep_->next) sweep_->next->Stop();
  // A pass under way still uses the handler.
  sweep_->cv.wait(lk, [&] { return !sweep_->passing; });
}

std::unique_ptr<ServerHandler> NewServerHandler(std::string outPath, std::string urlPattern,
                                                std::string subSessionHashKey, int64_t subSessionTimeoutMs,
                                                IHlsServerHandlerObserver* observer) {
  ServerHandler::Option o;
  o.outPath = std::move(outPath);
  o.urlPattern = std::move(urlPattern);
  o.subSessionHashKey = std::move(subSessionHashKey);
  o.subSessionTimeoutMs = subSessionTimeoutMs;
  o.observer = observer;
  return std::make_unique<ServerHandler>(std::move(o));
}

void ServerHandler::ClearExpireSession() {
  std::vector<std::shared_ptr<SubSession>> expired;
  sessionMap_.Range([&](const std::string&, const std::shared_ptr<SubSession>& s) {
    if (s->IsExpired()) expired.push_back(s);
    return true;
  });
  for (auto& s : expired) {
    sessionMap_.Delete(s->SessionIdHash());
    if (observer_) observer_->OnDelHlsSubSession(s);
  }
}

std::shared_ptr<SubSession> ServerHandler::FindSession(const std::string& sessionId) const {
  auto [s, ok] = sessionMap_.Load(sessionId);
  return ok ? s : nullptr;
}

Error ServerHandler::keepSessionAlive(const std::string& sessionId) {
  auto s = FindSession(sessionId);
  if (!s) return vornikerrors::Wrap(ErrHlsSessionNotFound);
  s->KeepAlive();
  return {};
}

std::pair<std::shared_ptr<SubSession>, Error> ServerHandler::createSubSession(http::Request& r,
                                                                            base::UrlContext& urlCtx) {
  SubSession::Option o;
  o.urlCtx = urlCtx;
  o.hlsUrlPattern = urlPattern_;
  o.sessionHashKey = subSessionHashKey_;
  o.timeout = subSessionTimeout_;
  o.remoteAddr = r.remote_addr;
  o.clock = clock_;
  auto s = std::make_shared<SubSession>(std::move(o));
  sessionMap_.Store(s->SessionIdHash(), s);
  if (observer_) {
    if (Error e = observer_->OnNewHlsSubSession(s)) {
      sessionMap_.Delete(s->SessionIdHash());
      return {nullptr, e};
    }
  }
  return {s, {}};
}

void ServerHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string url = base::ParseHttpRequest(r.tls, r.host, r.target);
  auto parsed = base::ParseUrl(url, 80);
  if (parsed.err) {
    Log().Errorf("parse url. err={}", parsed.err.Text());
    w.WriteHeader(404);
    return;
  }
  ServeHTTPWithUrlCtx(w, r, parsed.ctx);
}

void ServerHandler::ServeHTTPWithUrlCtx(http::ResponseWriter& w, http::Request& r, base::UrlContext& urlCtx) {
  const std::string fileName = urlCtx.LastItemOfPath;
  const std::string fileType = urlCtx.GetFileType();
  http::Values query = http::ParseQuery(urlCtx.RawQuery);
  std::string sessionId(query.Get("session_id").value_or(""));

  RequestInfo ri = PathStrategy().GetRequestInfo(urlCtx, outPath_);
  bool resolved = !fileName.empty() && IsHlsType(fileType) && !ri.StreamName.empty() && !ri.FileNameWithPath.empty();
  // Names come from the URL: nothing outside the output root is ever read.
  if (resolved && (!IsSafeStreamName(ri.StreamName) || !IsPathInside(outPath_, ri.FileNameWithPath))) {
    Log().Warnf("hls request outside the output root. url={}", urlCtx.Path);
    w.WriteHeader(404);
    return;
  }

  if (tracking()) {
    if (IsSegmentType(fileType) && !sessionId.empty()) {
      if (Error e = keepSessionAlive(sessionId)) {
        Log().Warnf("keepSessionAlive failed. session={}, err={}", sessionId, e.Text());
      }
    } else if (fileType == "m3u8" && sessionId.empty()) {
      auto [s, err] = createSubSession(r, urlCtx);
      if (err) {
        w.WriteHeader(404);
        return;
      }
      auto kv = query.Entries();
      kv.emplace_back("session_id", s->SessionIdHash());
      std::string target = r.target.substr(0, r.target.find('?'));
      w.Headers().Set("Cache-Control", "no-cache");
      base::AddCorsHeaders(w);
      w.Headers().Set("Location", target + "?" + EncodeQuery(kv));
      w.WriteHeader(302);
      w.WriteHeaderNow();
      return;
    } else if (fileType == "m3u8") {
      if (Error e = keepSessionAlive(sessionId)) {
        Log().Warnf("keepSessionAlive failed. session={}, err={}", sessionId, e.Text());
      }
    }
  }

  if (!resolved) {
    Log().Warnf("invalid hls request. url={}, request={}", base::RedactSecretInUrl(urlCtx.Url), RequestText(ri));
    w.WriteHeader(302);
    w.WriteHeaderNow();
    return;
  }

  std::shared_ptr<SubSession> session = sessionId.empty() ? nullptr : FindSession(sessionId);
  if (segmentAuth_ && IsSegmentType(fileType) && !session) {
    if (Error e = segmentAuth_(ri.StreamName, urlCtx.RawQuery)) {
      Log().Warnf("hls segment auth failed. stream={}, err={}", ri.StreamName, e.Text());
      w.WriteHeader(403);
      return;
    }
  }

  ServedFile sf = OpenForServing(ri.FileNameWithPath, fileType);
  if (sf.err) {
    Log().Warnf("read hls file failed. request={}, err={}", RequestText(ri), sf.err.Text());
    w.WriteHeader(404);
    return;
  }
  std::string_view body(reinterpret_cast<const char*>(sf.bytes.data.data()), sf.bytes.data.size());
  std::string rewritten;
  if (fileType == "m3u8") {
    // With a segment check the whole query (token included) goes on; otherwise the session id.
    if (segmentAuth_ && !urlCtx.RawQuery.empty()) {
      rewritten = AddQueryToPlaylistUris(body, urlCtx.RawQuery);
      body = rewritten;
    } else if (!sessionId.empty()) {
      rewritten = AddQueryToPlaylistUris(body, "session_id=" + QueryEscape(sessionId));
      body = rewritten;
    }
  }
  w.Headers().Set("Content-Type", ContentType(fileType));
  w.Headers().Set("Server", base::ServerName);
  w.Headers().Set("Cache-Control", "no-cache");
  base::AddCorsHeaders(w);
  uint64_t size = sf.file ? sf.file->size : body.size();
  if (session) session->AddWroteBytesSum(size);
  w.WriteHeader(200);
  // The body goes out from where it is (open file, shared buffer or mapping); a rewritten
  // playlist is this request's own.
  if (sf.file) {
    int fd = sf.file->fd;
    w.WriteFile(fd, 0, size, std::move(sf.file));
  } else if (!rewritten.empty()) {
    w.Write(body);
  } else {
    w.WriteShared(body, std::move(sf.bytes.keep));
  }
  if (IsSegmentType(fileType) && !sf.file) SegmentLayer().UnMmapReadFile(ri.FileNameWithPath);
}

}  // namespace hls
