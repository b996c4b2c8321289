// Requests and a recording writer for tests without sockets.
#pragma once

#include <string>

#include "platform/http/buffered_writer.h"

namespace http::test {

using RecordingWriter = BufferedWriter;

inline Request MakeRequest(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = Unescape(target.substr(0, q), false);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.body = std::move(body);
  r.content_length = static_cast<std::int64_t>(r.body.size());
  r.remote_ip = "127.0.0.1";
  r.remote_addr = "127.0.0.1:40000";
  r.host = "example.test:8080";
  return r;
}

// A request target for a route pattern: ":name" becomes "1", "*name" becomes "x/y".
inline std::string TargetFor(const std::string& pattern) {
  std::string target;
  for (std::size_t i = 0; i < pattern.size();) {
    char ch = pattern[i];
    if (ch == ':' || ch == '*') {
      auto end = pattern.find('/', i);
      target += ch == ':' ? "1" : "x/y";
      i = end == std::string::npos ? pattern.size() : end;
      continue;
    }
    target += ch;
    ++i;
  }
  return target;
}

}  // namespace http::test
