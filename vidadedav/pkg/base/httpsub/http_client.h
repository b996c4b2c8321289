// The stream server's one shared HTTP/1.1 client (event notifications go through it), and
// the small HTTP helpers of the stream server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace base {

enum HttpMethod : uint8_t { HttpMethodGet = 0, HttpMethodPost = 1, HttpMethodPut = 2, HttpMethodDelete = 3, HttpMethodOptions = 4 };
std::string_view HttpMethodText(HttpMethod m);  // outside the table: "GET"

inline constexpr std::string_view kClientUserAgent =
    "Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/43.0.2357.134 "
    "Safari/537.36 QBCore/3.43.815.400 QQBrowser/9.0.2524.400";

// Header names map to their values in arrival order.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

struct HttpResponse {
  HttpHeaders headers;
  std::vector<uint8_t> body;
  int64_t status = 500;
  vornikerrors::Error err;
};

struct HttpClientSettings {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds keepAlivePeriod{15000};
  std::chrono::milliseconds requestTimeout{10000};  // connect, send, header and body
  size_t maxIdleConns = 10000;
  size_t maxIdleConnsPerHost = 50;
  size_t maxConnsPerHost = 100;
  std::chrono::milliseconds idleConnTimeout{180000};
  size_t maxResponseBytes = 64u << 20;  // bodies above this fail instead of growing without end
};

// Per-request bounds that override the client's settings (zero: the client's own).
struct HttpRequestLimits {
  std::chrono::milliseconds timeout{0};
  size_t maxResponseBytes = 0;
};

// Ends a request started with Start; safe from any thread, also after the request ended.
class HttpRequestHandle {
 public:
  virtual ~HttpRequestHandle() = default;
  virtual void Cancel() = 0;
};

// A client with its own event loop thread and a keep-alive pool per host.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings s = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking call; never call it from the client's own loop. A stop request cancels it.
  HttpResponse Do(std::stop_token st, HttpMethod method, std::string_view url, const HttpHeaders& headers,
                  std::string_view body);
  // The same call taking the body over (a large body is then not held twice).
  HttpResponse DoOwned(std::stop_token st, HttpMethod method, std::string_view url, const HttpHeaders& headers,
                       std::string body);
  // The same call without blocking: `done` runs on the client's loop with the result (keep it
  // short: hand real work to another executor).
  void DoAsync(HttpMethod method, std::string url, HttpHeaders headers, std::string body,
               std::function<void(HttpResponse)> done);
  // Non-blocking: done runs once on the client's own loop (keep it short; post onwards).
  // Redirects are not followed.
  std::shared_ptr<HttpRequestHandle> Start(HttpMethod method, std::string url, HttpHeaders headers, std::string body,
                                           HttpRequestLimits limits, std::function<void(HttpResponse)> done);
  size_t IdleConnCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shared client (made on first use, safe from several threads).
HttpClient& SharedHttpClient();
inline HttpResponse HttpClientDo(std::stop_token st, HttpMethod method, std::string_view url,
                                 const HttpHeaders& headers, std::string_view body) {
  return SharedHttpClient().Do(std::move(st), method, url, headers, body);
}

}  // namespace base
