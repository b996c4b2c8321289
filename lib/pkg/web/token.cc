#include "lib/pkg/web/token.h"

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"

namespace web {

namespace {
std::string B64Url(std::string_view in) { return jsonx::Base64Encode(in, true, false); }
std::optional<std::string> UnB64Url(std::string_view in) {
  if (in.find('=') != std::string_view::npos) return std::nullopt;  // tokens carry no padding
  return jsonx::Base64Decode(in, true);
}

std::string Sign(std::string_view data, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(secret.data()), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

bool Claims::VerifyExpiresAt(std::int64_t now, bool required) const { return ExpiresAt ? now < *ExpiresAt : !required; }
bool Claims::VerifyIssuedAt(std::int64_t now, bool required) const { return IssuedAt ? now >= *IssuedAt : !required; }
bool Claims::VerifyNotBefore(std::int64_t now, bool required) const { return NotBefore ? now >= *NotBefore : !required; }
bool Claims::VerifyIssuer(std::string_view iss, bool required) const { return Issuer.empty() ? !required : Issuer == iss; }
bool Claims::VerifyAudience(std::string_view aud, bool required) const {
  if (Audience.empty()) return !required;
  for (const auto& a : Audience)
    if (a == aud) return true;
  return false;
}

std::expected<void, std::string> Claims::Valid(std::int64_t now) const {
  if (!VerifyExpiresAt(now, false)) return std::unexpected("token is expired");
  if (!VerifyIssuedAt(now, false)) return std::unexpected("token used before issued");
  if (!VerifyNotBefore(now, false)) return std::unexpected("token is not valid yet");
  return {};
}
std::expected<void, std::string> Claims::Valid() const { return Valid(NowUnix()); }

std::expected<std::string, std::string> NewToken(std::int64_t uid, int groupID, std::int8_t groupLevel,
                                                 const std::string& username, const std::string& secret,
                                                 const std::string& role, int level, std::chrono::nanoseconds lifetime) {
  if (lifetime <= std::chrono::nanoseconds::zero()) lifetime = std::chrono::hours(2);
  auto now = std::chrono::system_clock::now();
  Claims c;
  c.UID = uid;
  c.Username = username;
  c.GroupID = groupID;
  c.GroupLevel = groupLevel;
  c.Role = role;
  c.Level = level;
  c.Issuer = std::string(kTokenIssuer);
  c.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>((now + lifetime).time_since_epoch()).count();
  c.IssuedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  c.ID = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  std::string signing = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(jsonx::Marshal(c));
  return signing + "." + B64Url(Sign(signing, secret));
}

std::int64_t IssuedMicros(const Claims& c) {
  std::int64_t second = c.IssuedAt.value_or(0) * 1000000;
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(c.ID.data(), c.ID.data() + c.ID.size(), id);
  if (c.ID.empty() || ec != std::errc() || p != c.ID.data() + c.ID.size() || id < second || id >= second + 1000000)
    return second;
  return id;
}

// Only HS256 is accepted: a token naming any other algorithm (or "none") is refused before
// its signature is looked at.
std::expected<Claims, std::string> ParseToken(std::string_view token, std::string_view secret) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected("token contains an invalid number of segments");
  auto header = UnB64Url(token.substr(0, d1));
  auto payload = UnB64Url(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = UnB64Url(token.substr(d2 + 1));
  if (!header || !payload || !sig) return std::unexpected("token is malformed: illegal base64 data");
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  if (h.is_discarded() || !h.is_object()) return std::unexpected("token is malformed: could not JSON decode header");
  Claims c;
  if (auto r = jsonx::Unmarshal(*payload, c); !r) return std::unexpected("token is malformed: " + r.error().Error());
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return std::unexpected("unexpected signing method: " + (alg != h.end() ? alg->dump() : std::string("none")));
  std::string want = Sign(token.substr(0, d2), secret);
  if (want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0)
    return std::unexpected("signature is invalid");
  if (auto v = c.Valid(); !v) return std::unexpected(v.error());
  return c;
}

std::int64_t IntValue(const http::Context& c, std::string_view key) {
  const std::any* a = c.Get(key);
  if (!a) return 0;
  if (auto* p = std::any_cast<std::int64_t>(a)) return *p;
  if (auto* p = std::any_cast<int>(a)) return *p;
  if (auto* p = std::any_cast<long long>(a)) return *p;
  if (auto* p = std::any_cast<unsigned>(a)) return *p;
  return 0;
}

std::int64_t GetUID(const http::Context& c) { return IntValue(c, "uid"); }
std::string GetUsername(const http::Context& c) {
  const auto* s = c.GetAs<std::string>("username");
  return s ? *s : std::string();
}
std::string GetRole(const http::Context& c) {
  const auto* s = c.GetAs<std::string>("role");
  return s ? *s : std::string();
}

}  // namespace web
