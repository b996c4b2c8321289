// HTTP Digest (MD5) as SIP registration uses it: reading a header value, the client's
// response and the response a server expects.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// 32 lower-case hexadecimal digits of the MD5 digest.
std::string MD5Hex(std::string_view text);
// A fresh nonce for a challenge: 32 hexadecimal digits from the secure random source.
std::string NewNonce();

}  // namespace sip
