// HTTP Digest (MD5) as SIP registration uses it: reading a header value, the client's
// response and the response a server expects.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace sip {

class Authorization {
 public:
  static Authorization AuthFromValue(std::string_view value);
  std::string String() const;
  std::string Resp(std::string cnonce);
  std::string ServerResp(std::string cnonce) const;

  std::string realm, nonce, algorithm = "MD5", username, password, uri, response, method, qop, nc, cnonce;
  std::map<std::string, std::string> other;
  std::map<std::string, std::string> Data;
  int nonceCount = 0;

 private:
  std::string compute(const std::string& nc, const std::string& cnonce) const;
};

// Whether the header's digest response is the one the password gives for the method, as the
// device computed it (its user name, realm, uri, nonce, qop, nc, cnonce); compared in constant
// time. A qop of auth without cnonce never matches.
bool DigestMatches(Authorization a, const std::string& password, const std::string& method);

// The challenges a registrar has sent: one outstanding nonce per device, good for a limited
// time and for one answer only (a replay or an old nonce gets a fresh challenge).
class NonceBook {
 public:
  using Time = std::chrono::system_clock::time_point;
  explicit NonceBook(std::chrono::seconds life = std::chrono::seconds(300), size_t max = 200000)
      : life_(life), max_(max) {}
  // The device's new challenge; an earlier one of the same device is no longer valid.
  void Issue(const std::string& device, std::string nonce, Time now);
  // True when nonce is the device's unexpired outstanding one; it is used up either way.
  bool Take(const std::string& device, const std::string& nonce, Time now);
  // Drops the expired ones.
  void Sweep(Time now);
  size_t Size() const;

 private:
  std::chrono::seconds life_;
  size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, Time>> byDevice_;
};

// 32 lower-case hexadecimal digits of the MD5 digest.
std::string MD5Hex(std::string_view text);
// A fresh nonce for a challenge: 32 hexadecimal digits from the secure random source.
std::string NewNonce();

}  // namespace sip
