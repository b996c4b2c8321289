// Pulls a stream as FLV over HTTP: one GET request, the response header (a non-2xx status is
// a failure, redirects are followed a bounded number of times), then FLV tags, each handed to
// a callback on the session's own reading task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace httpflv {

extern const Error ErrHttpStatus;        // "vaz.httpflv: http status not 2xx"
extern const Error ErrTooManyRedirects;  // "vaz.httpflv: too many redirects"
extern const Error ErrBadResponse;       // "vaz.httpflv: bad http response"
extern const Error ErrUnsafeUrl;         // "vaz.httpflv: url with control characters"
extern const Error ErrSchemeNotSupported;  // "vaz.httpflv: scheme not supported"

inline constexpr int kMaxRedirects = 5;
inline constexpr int kMaxHeaderLines = 100;

struct PullSessionOption {
  int PullTimeoutMs = 10000;
  int ReadTimeoutMs = 0;
};

using OnReadFlvTag = std::function<void(Tag&)>;

// The package logger: the default logger with the prefix "httpflv".
vorniklog::Logger& Log();

class PullSession : public std::enable_shared_from_this<PullSession> {
 public:
  explicit PullSession(std::function<void(PullSessionOption&)> mod = {});
  ~PullSession();

  // Returns once the FLV body starts (the read task then runs on the caller's executor), or
  // with the error that stopped the start.
  boost::asio::awaitable<Error> Pull(std::string rawUrl, OnReadFlvTag onTag);
  // After a successful Pull: waits for the end of the connection and returns its cause.
  boost::asio::awaitable<Error> Wait();
  Error Dispose();

  std::string Url() const { return urlCtx_.RawUrlWithoutUserInfo; }
  std::string AppName() const { return urlCtx_.PathWithoutLastItem; }
  std::string StreamName() const { return urlCtx_.LastItemOfPath; }
  std::string RawQuery() const { return urlCtx_.RawQuery; }
  const std::string& UniqueKey() const { return sessionStat_.UniqueKey(); }
  // Statistics with the connection's byte counters; (read moved, written moved) since the
  // previous call, the first call answers (true, true).
  base::StatSession GetStat();
  std::pair<bool, bool> IsAlive();
  void UpdateStat(uint32_t intervalSec);

 private:
  boost::asio::awaitable<Error> connectOnce(const std::string& url, std::string* location);
  static boost::asio::awaitable<void> readTask(std::shared_ptr<PullSession> self, OnReadFlvTag onTag);

  PullSessionOption option_;
  std::mutex mu_;  // guards conn_ and disposed_ against Dispose from other tasks
  std::shared_ptr<connection::Connection> conn_;
  base::BasicSessionStat sessionStat_;
  base::UrlContext urlCtx_;
  bool disposed_ = false;
  Error endErr_;
  bool ended_ = false;
  bool chunked_ = false;
  vorniklog::Logger log_;
};

}  // namespace httpflv
