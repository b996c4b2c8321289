// Basic and Digest authentication of RTSP (Digest in its early form without qop: response =
// MD5(HA1:nonce:HA2), always MD5), the server's and the client's side in one record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/pkg/rtsp/message.h"

namespace rtsp {

inline constexpr std::string_view kAuthTypeBasic = "Basic";
inline constexpr std::string_view kAuthTypeDigest = "Digest";

struct ServerAuthConfig {
  bool AuthEnable = false;
  int64_t AuthMethod = 0;  // 0 Basic, 1 Digest
  std::string UserName;
  std::string PassWord;
};

struct Auth {
  std::string Username, Password, Typ, Realm, Nonce, Algorithm, Uri, Response, Opaque, Stale;

  // Server side.
  Error ParseAuthorization(std::string_view header);
  // The WWW-Authenticate value of a challenge; a Digest challenge keeps its nonce in
  // ServerNonce for the check of the next answer on the connection.
  std::string MakeAuthenticate(std::string_view scheme);
  bool CheckAuthorization(std::string_view method, std::string_view username, std::string_view password) const;
  std::string ServerNonce;

  // Client side.
  void FeedWwwAuthenticate(const std::vector<std::string>& values, std::string_view username, std::string_view password);
  std::string MakeAuthorization(std::string_view method, std::string_view uri) const;
};

// The text between `key` (a name followed by =") and the next double quote; empty without.
std::string getV(std::string_view s, std::string_view key);
// 32 lower-case hexadecimal characters: MD5 of 32 random bytes.
std::string MakeNonce();

}  // namespace rtsp
