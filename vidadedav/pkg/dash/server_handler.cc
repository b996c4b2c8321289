/*
 * Turns a request URL into a file of one stream and sends it, or answers with a bare status.
 * ServeHTTP parses the URL and hands it to ServeHTTPWithUrlCtx, which goes through fixed gates:
 * the clock, the file type, the names and path, the optional access check, then the read. Each
 * gate returns on failure, so nothing is read from the store for a refused request. The handler's
 * fields are only read here.
 */
#include "vidadedav/pkg/dash/server_handler.h"

#include <fmt/format.h>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "vidadedav/pkg/base/httpsub/http_server_manager.h"
#include "vidadedav/pkg/dash/file_layer.h"
#include "vidadedav/pkg/dash/mpd.h"
#include "vidadedav/pkg/dash/path_strategy.h"

namespace dash {

namespace {

// The match is case-sensitive and doubles as the list of servable types: nullptr, as for "MPD" or
// "ts", makes the caller refuse the request.
const char* ContentType(std::string_view t) {
  if (t == "mpd") return "application/dash+xml";
  if (t == "m4v") return "video/mp4";
  if (t == "m4a") return "audio/mp4";
  return nullptr;
}

std::string RequestText(const RequestInfo& ri) {
  // Doubled braces are fmt's escape for literal ones, so the text reads {StreamName:cam1
  // FileNameWithPath:...}.
  return fmt::format("{{StreamName:{} FileNameWithPath:{}}}", ri.StreamName, ri.FileNameWithPath);
}

// Names come from the URL: separators, control bytes and dot names never reach the store.
bool IsSafeName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative, fall
  // below 0x20 and refuse UTF-8 names.
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// The players' clock: the manifest names it, so viewers need no time server on the internet.
void ServeTime(http::ResponseWriter& w) {
  w.Headers().Set("Server", kDashServerName);
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  base::AddCorsHeaders(w);
  w.WriteHeader(200);
  w.Write(FormatUtcMillis(std::chrono::system_clock::now()));
}

}  // namespace

std::unique_ptr<ServerHandler> NewServerHandler(std::string outPath, std::string urlPattern) {
  return std::make_unique<ServerHandler>(std::move(outPath), std::move(urlPattern));
}

void ServerHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string url = base::ParseHttpRequest(r.tls, r.host, r.target);
  auto parsed = base::ParseUrl(url, 80);
  if (parsed.err) {
    // An unparsable URL names no file.
    Log().Errorf("parse url. err={}", parsed.err.Text());
    w.WriteHeader(404);
    w.WriteHeaderNow();
    return;
  }
  ServeHTTPWithUrlCtx(w, r, parsed.ctx);
}

void ServerHandler::ServeHTTPWithUrlCtx(http::ResponseWriter& w, http::Request&, base::UrlContext& urlCtx) {
  const std::string& fileName = urlCtx.LastItemOfPath;
  const std::string fileType = urlCtx.GetFileType();
  RequestInfo ri = PathStrategy().GetRequestInfo(urlCtx, outPath_);
  // Tested before the type, because the clock's name has no extension and would end in the 302
  // below. It also comes before the access check, so the clock needs no token.
  if (fileName == kUtcTimingName) {
    ServeTime(w);
    return;
  }
  const char* contentType = ContentType(fileType);
  if (fileName.empty() || !contentType || ri.StreamName.empty() || ri.FileNameWithPath.empty()) {
    Log().Warnf("invalid dash request. url={}, request={}", urlCtx.Url, RequestText(ri));
    w.WriteHeader(302);
    w.WriteHeaderNow();
    return;
  }
  // The stream name needs its own check: "..-1.m4v" passes as a file name, but its stream part is
  // "..", which would climb out of the root. The path check then covers the joined result.
  if (!IsSafeName(fileName) || !IsSafeName(ri.StreamName) || !IsPathInside(outPath_, ri.FileNameWithPath)) {
    Log().Warnf("dash request outside the output root. url={}", urlCtx.Path);
    w.WriteHeader(404);
    w.WriteHeaderNow();
    return;
  }

  // Without a check set, requests go straight to the read. With one, it runs before the read, so a
  // refusal is the same whether or not the file exists.
  if (auth_) {
    if (vornikerrors::Error e = auth_(ri.StreamName, urlCtx.RawQuery)) {
      Log().Warnf("dash auth failed. stream={}, err={}", ri.StreamName, e.Text());
      w.WriteHeader(403);
      w.WriteHeaderNow();
      return;
    }
  }

  auto rr = ReadFile(ri.FileNameWithPath, fileType);
  if (rr.err) {
    Log().Warnf("read dash file failed. request={}, err={}", RequestText(ri), rr.err.Text());
    w.WriteHeader(404);
    w.WriteHeaderNow();
    return;
  }
  w.Headers().Set("Server", kDashServerName);
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Content-Type", contentType);
  base::AddCorsHeaders(w);
  w.WriteHeader(200);
  // Only a view of rr.data, so both writes below must come before the release at the end.
  std::string_view body(reinterpret_cast<const char*>(rr.data.data()), rr.data.size());
  // Players do not repeat the manifest's query on segment requests by themselves, so the
  // manifest's templates must carry it for those requests to pass the check.
  if (auth_ && fileType == "mpd" && !urlCtx.RawQuery.empty()) {
    w.Write(AddQueryToTemplates(body, urlCtx.RawQuery));
  } else {
    w.Write(body);
  }
  // Released by the same key the read used, so a mapping taken for it is given back.
  if (fileType != "mpd") SegmentLayer().UnMmapReadFile(ri.FileNameWithPath);
}

}  // namespace dash
