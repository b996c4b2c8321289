// Basic and Digest authentication of RTSP (Digest in its early form without qop: response =
// MD5(HA1:nonce:HA2), always MD5), the server's and the client's side in one record.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Failed answers per peer address, shared by the listeners: after 3, 6 and 9 or more failures
// in a row the address is refused for 1, 10 and 60 minutes, the right answer included, while
// other addresses go on. The table holds at most MaxEntries addresses; an entry is forgotten
// an hour after its last failure once its refusal is over. Safe from any thread.
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t MaxEntries = 4096;
    std::function<Clock::time_point()> Now;  // empty: the steady clock
  };
  AuthThrottle() : AuthThrottle(Options{}) {}
  explicit AuthThrottle(Options opt);

  // Zero while the address may answer a challenge, else how long it is still refused.
  Clock::duration Refused(const std::string& addr);
  void Failed(const std::string& addr);
  void Succeeded(const std::string& addr);
  size_t Size();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point refusedUntil, last;
  };
  Clock::time_point now() const { return opt_.Now ? opt_.Now() : Clock::now(); }
  static Clock::time_point expiry(const Entry& e);
  void makeRoom(Clock::time_point now);

  Options opt_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace rtsp
