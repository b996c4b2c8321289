// What the HTTP player sessions (FLV, TS, fMP4) share besides their core: the options of
// their connection, the fixed reply header that starts an endless body, and the check of
// the names a request path yields.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/httpsub/http_sub_session.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace base {

// Every player connection: a write queue of 1024 entries (a full queue drops the write with
// the connection's error, so a stalled player never holds up the group) and a 10-second
// deadline on each socket write.
inline constexpr int64_t kHttpSubWriteChanSize = 1024;
inline constexpr int64_t kHttpSubWriteTimeoutMs = 10000;

inline BasicHttpSubSessionOption MakeHttpSubOption(HttpSubConn conn, SessionType typ, bool isWebSocket,
                                                   std::string websocketKey, UrlContext urlCtx, vorniklog::Logger log) {
  BasicHttpSubSessionOption o;
  o.Stream = std::move(conn.Stream);
  o.HeadSent = conn.HeadSent;
  o.ConnModOption = [](connection::Option& c) {
    c.WriteChanSize = kHttpSubWriteChanSize;
    c.WriteTimeoutMs = kHttpSubWriteTimeoutMs;
  };
  o.SessionType = typ;
  o.UrlCtx = std::move(urlCtx);
  o.IsWebSocket = isWebSocket;
  o.WebSocketKey = std::move(websocketKey);
  o.Log = std::move(log);
  return o;
}

// The session contract over the core, the part the three player kinds share.
class HttpSubSessionBase : public ISession {
 public:
  explicit HttpSubSessionBase(BasicHttpSubSessionOption opt) : core_(std::move(opt)) {}

  std::string AppName() override { return core_.AppName(); }
  StatSession GetStat() override { return core_.GetStat(); }
  std::pair<bool, bool> IsAlive() override { return core_.IsAlive(); }
  std::string RawQuery() override { return core_.RawQuery(); }
  std::string StreamName() override { return core_.StreamName(); }
  std::string UniqueKey() override { return core_.UniqueKey(); }
  void UpdateStat(uint32_t intervalSec) override { core_.UpdateStat(intervalSec); }
  std::string Url() override { return core_.Url(); }

  // Calls done once the player has gone (RunLoop with a callback, on the connection's loop).
  void WatchHangup(std::function<void(vornikerrors::Error)> done) { core_.WatchHangup(std::move(done)); }
  bool IsWebSocket() const { return core_.IsWebSocket(); }
  const std::shared_ptr<connection::Connection>& Conn() const { return core_.Conn(); }

 protected:
  BasicHttpSubSession core_;
};

// A block over bytes that live as long as the process (the fixed reply headers).
inline connection::Block StaticBlock(const std::string& s) {
  return connection::Block(nullptr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The fields of every player reply besides the status line and Connection.
inline std::vector<std::pair<std::string, std::string>> HttpSubReplyFields(std::string_view contentType) {
  return {{"Server", std::string(ServerName)},
          {"Cache-Control", "no-cache"},
          {"Content-Type", std::string(contentType)},
          {"Expires", "-1"},
          {"Pragma", "no-cache"},
          {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Headers", "Content-Type"}};
}

// "HTTP/1.1 200 OK" with the server name, no length and no chunking: the body runs until
// the connection closes.
inline std::string MakeHttpSubReplyHeader(std::string_view contentType) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : HttpSubReplyFields(contentType)) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
    if (k == "Content-Type") h += "Connection: close\r\n";
  }
  h += "\r\n";
  return h;
}

// A stream name may reach file paths (recordings, HLS folders): one item, not empty, no
// "..", no separators, no control characters.
inline bool IsSafeHttpSubItem(std::string_view s) {
  if (s.empty() || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// An application name may span several path items ("a/b"); each must be safe, and an empty
// name (a file at the root) is allowed.
inline bool IsSafeHttpSubAppName(std::string_view app) {
  if (app.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = app.find('/', start);
    if (!IsSafeHttpSubItem(app.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Control characters never reach a log line or an error text as they came.
inline std::string PrintableName(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return r;
}

// No error when both names are safe; otherwise `invalid` with the names (made printable).
inline vornikerrors::Error CheckHttpSubNames(std::string_view app, std::string_view stream,
                                             const vornikerrors::Error& invalid) {
  if (IsSafeHttpSubItem(stream) && IsSafeHttpSubAppName(app)) return {};
  return vornikerrors::Error::WithCause(
      fmt::format("{}. app={}, stream={}", invalid.Text(), PrintableName(app), PrintableName(stream)), invalid);
}

// Makes a player session of kind S, or refuses (closing the connection) a request whose
// names could reach a path.
template <class S>
std::expected<std::shared_ptr<S>, vornikerrors::Error> NewCheckedHttpSub(HttpSubConn conn,
                                                                        bool isWebSocket, std::string websocketKey,
                                                                        UrlContext urlCtx, std::string_view app,
                                                                        std::string_view stream,
                                                                        const vornikerrors::Error& invalid,
                                                                        vorniklog::Logger& log) {
  if (auto err = CheckHttpSubNames(app, stream, invalid)) {
    log.Warnf("refuse player session. err={}", err.Text());
    conn.Stream->Close();
    return std::unexpected(err);
  }
  return std::make_shared<S>(std::move(conn), isWebSocket, std::move(websocketKey), std::move(urlCtx));
}

}  // namespace base
