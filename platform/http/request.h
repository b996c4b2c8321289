// The request record every handler sees, whatever the wire protocol (HTTP/1.1 or HTTP/2).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields, names compared without regard to case, order of arrival kept.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& All() const { return kv_; }
  bool empty() const { return kv_.empty(); }
  void clear() { kv_.clear(); }

 private:
  std::vector<Entry> kv_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Decoded query parameters in the order they appear.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;
  // The first value of key, or nullopt when absent.
  std::optional<std::string_view> Get(std::string_view key) const;
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  void Add(std::string key, std::string value) { kv_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<Entry>& Entries() const { return kv_; }

 private:
  std::vector<Entry> kv_;
};

// Parses a raw query ("a=1&b=x%20y"); '+' is a blank, bad escapes are kept as written.
Values ParseQuery(std::string_view raw);
// Percent-decoding; plus_is_space for query components.
std::string Unescape(std::string_view s, bool plus_is_space);

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as sent ("/a%20b?x=1")
  std::string path;        // percent-decoded path ("/a b")
  std::string raw_query;   // without the "?"
  std::string proto;       // "HTTP/1.1" or "HTTP/2.0"
  Header header;
  std::string host;        // Host header or :authority, with its port if any
  std::string body;
  // Declared body length; -1 when unknown (chunked, or HTTP/2 without content-length).
  std::int64_t content_length = 0;
  // The body was larger than the server's limit; body holds nothing then.
  bool body_too_large = false;
  std::string remote_addr;  // "1.2.3.4:5678" or "[::1]:5678"
  std::string remote_ip;    // "1.2.3.4" or "::1"
  bool tls = false;
  // Time by which the answer has to be written (write time-out); nullopt without one.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Becomes true once the connection is gone or the server stops; never null.
  std::shared_ptr<const std::atomic<bool>> done = NeverDone();

  static const std::shared_ptr<const std::atomic<bool>>& NeverDone() {
    static const auto never = std::make_shared<const std::atomic<bool>>(false);
    return never;
  }
};

}  // namespace http
