#include "vidadedav/pkg/rtsp/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/rtsp/log.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace rtsp {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Equal contents compared in constant time, so that a response cannot be guessed byte by byte.
bool SafeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view pass, std::string_view nonce,
                           std::string_view method, std::string_view uri) {
  std::string ha1 = vornikmd5::Md5(fmt::format("{}:{}:{}", user, realm, pass));
  std::string ha2 = vornikmd5::Md5(fmt::format("{}:{}", method, uri));
  return vornikmd5::Md5(fmt::format("{}:{}:{}", ha1, nonce, ha2));
}

}  // namespace

std::string getV(std::string_view s, std::string_view key) {
  std::string k = fmt::format("{}=\"", key);
  size_t b = s.find(k);
  if (b == std::string_view::npos) return {};
  b += k.size();
  size_t e = s.find('"', b);
  if (e == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b));
}

std::string MakeNonce() {
  uint8_t b[32];
  if (RAND_bytes(b, sizeof b) != 1) return vornikmd5::Md5(fmt::format("{}", static_cast<const void*>(b)));
  return vornikmd5::Md5(std::span<const uint8_t>(b, sizeof b));
}

Error Auth::ParseAuthorization(std::string_view header) {
  if (header.starts_with("Basic ")) {
    Typ = kAuthTypeBasic;
    auto decoded = jsonx::Base64Decode(header.substr(6), false);
    if (!decoded) return Error::New("illegal base64 data in Authorization");
    std::string_view d = *decoded;
    size_t c = d.find(':');
    if (c == std::string_view::npos || d.find(':', c + 1) != std::string_view::npos) {
      // The header itself would carry the password: only its scheme is named.
      return Error::New("invalid Authorization:Basic");
    }
    Username = d.substr(0, c);
    Password = d.substr(c + 1);
    return {};
  }
  if (header.starts_with("Digest ")) {
    Typ = kAuthTypeDigest;
    std::string_view rest = header.substr(7);
    Username = getV(rest, "username");
    Realm = getV(rest, "realm");
    Nonce = getV(rest, "nonce");
    Uri = getV(rest, "uri");
    Algorithm = getV(rest, "algorithm");
    Response = getV(rest, "response");
    Opaque = getV(rest, "opaque");
    Stale = getV(rest, "stale");
  }
  return {};
}

std::string Auth::MakeAuthenticate(std::string_view scheme) {
  if (scheme == kAuthTypeBasic) return fmt::format("{} realm=\"{}\"", scheme, base::Realm);
  if (scheme == kAuthTypeDigest) {
    ServerNonce = MakeNonce();
    return fmt::format("{} realm=\"{}\", nonce=\"{}\"", scheme, base::Realm, ServerNonce);
  }
  return {};
}

bool Auth::CheckAuthorization(std::string_view method, std::string_view username, std::string_view password) const {
  if (Typ == kAuthTypeBasic) return SafeEqual(Username, username) && SafeEqual(Password, password);
  if (Typ == kAuthTypeDigest) {
    if (ServerNonce.empty()) return false;
    return SafeEqual(DigestResponse(username, base::Realm, password, ServerNonce, method, Uri), Response);
  }
  return false;
}

void Auth::FeedWwwAuthenticate(const std::vector<std::string>& values, std::string_view username,
                               std::string_view password) {
  Username = username;
  Password = password;
  if (values.empty()) return;
  std::string_view v = values.front();
  if (v.starts_with("WWW-Authenticate")) v.remove_prefix(16);
  v = TrimSpaces(v);
  if (v.starts_with(kAuthTypeBasic)) {
    Typ = kAuthTypeBasic;
    return;
  }
  if (v.starts_with(kAuthTypeDigest)) {
    Typ = kAuthTypeDigest;
    Realm = getV(v, "realm");
    Nonce = getV(v, "nonce");
    Algorithm = getV(v, "algorithm");
    if (Realm.empty()) Log().Warnf("FeedWwwAuthenticate realm invalid. v={}", v);
    if (Nonce.empty()) Log().Warnf("FeedWwwAuthenticate nonce invalid. v={}", v);
    if (Algorithm.empty()) {
      Algorithm = "MD5";
      Log().Warnf("FeedWwwAuthenticate algorithm not found fallback to {}. v={}", Algorithm, v);
    }
    if (Algorithm != "MD5") Log().Warnf("FeedWwwAuthenticate algorithm invalid, only support MD5. v={}", v);
    return;
  }
  Log().Warnf("FeedWwwAuthenticate type invalid. v={}", v);
}

std::string Auth::MakeAuthorization(std::string_view method, std::string_view uri) const {
  if (Username.empty()) return {};
  if (Typ == kAuthTypeBasic) {
    return fmt::format("{} {}", Typ, jsonx::Base64Encode(fmt::format("{}:{}", Username, Password), false, true));
  }
  if (Typ == kAuthTypeDigest) {
    return fmt::format("{} username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\", algorithm=\"{}\"", Typ,
                       Username, Realm, Nonce, uri, DigestResponse(Username, Realm, Password, Nonce, method, uri),
                       Algorithm);
  }
  return {};
}

namespace {
constexpr auto kForgetAfter = std::chrono::hours(1);

// The refusal that the failure with this number (from 1) starts; zero: none.
AuthThrottle::Clock::duration RefusalAfter(int failures) {
  if (failures >= 9) return std::chrono::minutes(60);
  if (failures == 6) return std::chrono::minutes(10);
  if (failures == 3) return std::chrono::minutes(1);
  return {};
}
}  // namespace

AuthThrottle::AuthThrottle(Options opt) : opt_(std::move(opt)) {
  if (opt_.MaxEntries == 0) opt_.MaxEntries = 1;
}

AuthThrottle::Clock::time_point AuthThrottle::expiry(const Entry& e) {
  return std::max(e.refusedUntil, e.last + kForgetAfter);
}

AuthThrottle::Clock::duration AuthThrottle::Refused(const std::string& addr) {
  const auto t = now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return {};
  if (expiry(it->second) <= t) {
    entries_.erase(it);
    return {};
  }
  return it->second.refusedUntil > t ? it->second.refusedUntil - t : Clock::duration{};
}

// Expired entries go first; in a table still full an address that is not refused gives up
// its place before a refused one (the oldest failure first), so that a flood of new addresses
// cannot free a refused one early.
void AuthThrottle::makeRoom(Clock::time_point t) {
  std::erase_if(entries_, [t](const auto& kv) { return expiry(kv.second) <= t; });
  if (entries_.size() < opt_.MaxEntries) return;
  auto rank = [t](const Entry& e) { return std::pair{e.refusedUntil > t, e.refusedUntil > t ? e.refusedUntil : e.last}; };
  auto victim = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (rank(it->second) < rank(victim->second)) victim = it;
  entries_.erase(victim);
}

void AuthThrottle::Failed(const std::string& addr) {
  const auto t = now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(addr);
  if (it != entries_.end() && expiry(it->second) <= t) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= opt_.MaxEntries) makeRoom(t);
    it = entries_.emplace(addr, Entry{}).first;
  }
  Entry& e = it->second;
  e.failures++;
  e.last = t;
  if (auto d = RefusalAfter(e.failures); d > Clock::duration{}) e.refusedUntil = t + d;
}

void AuthThrottle::Succeeded(const std::string& addr) {
  std::lock_guard lk(mu_);
  entries_.erase(addr);
}

size_t AuthThrottle::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace rtsp
