// Session tokens: JSON web tokens signed with HMAC-SHA-256 under a secret, and the accessors
// of the identity that the request authentication stores ("uid", "username", "role").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "platform/http/context.h"

namespace web {

// The issuer every token carries (nothing checks it).
inline constexpr std::string_view kTokenIssuer = "ombrino";

struct Claims {
  std::int64_t UID = 0;
  std::string Username;
  int GroupID = 0;
  std::int8_t GroupLevel = 0;
  std::string Role;
  int Level = 0;
  // Registered claims, left out when empty.
  std::string Issuer;                    // iss
  std::string Subject;                   // sub
  std::vector<std::string> Audience;     // aud
  std::optional<std::int64_t> ExpiresAt; // exp, Unix seconds
  std::optional<std::int64_t> NotBefore; // nbf
  std::optional<std::int64_t> IssuedAt;  // iat
  std::string ID;                        // jti

  // Expiry, issued-at and not-before against now; the library's error text on failure.
  std::expected<void, std::string> Valid(std::int64_t now_unix) const;
  std::expected<void, std::string> Valid() const;
  bool VerifyExpiresAt(std::int64_t now, bool required) const;
  bool VerifyIssuedAt(std::int64_t now, bool required) const;
  bool VerifyNotBefore(std::int64_t now, bool required) const;
  bool VerifyIssuer(std::string_view iss, bool required) const;
  bool VerifyAudience(std::string_view aud, bool required) const;
};

// A lifetime of 0 or less means 2 hours. The token id ("jti") is the issue time in
// microseconds, so that tokens of one second still tell which came first.
std::expected<std::string, std::string> NewToken(std::int64_t uid, int groupID, std::int8_t groupLevel,
                                                 const std::string& username, const std::string& secret,
                                                 const std::string& role, int level, std::chrono::nanoseconds lifetime);
// When the token was issued, in Unix microseconds: its id when that is the issue time within
// its "iat" second, else the start of that second.
std::int64_t IssuedMicros(const Claims& c);
// Accepts HS256 only.
std::expected<Claims, std::string> ParseToken(std::string_view token, std::string_view secret);

// "uid" (stored as std::int64_t or int), 0 when missing.
std::int64_t GetUID(const http::Context& c);
std::string GetUsername(const http::Context& c);
std::string GetRole(const http::Context& c);

// Reads an integer request value stored as int or std::int64_t; 0 when missing.
std::int64_t IntValue(const http::Context& c, std::string_view key);

}  // namespace web

OMB_REFLECT(web::Claims,
            OMB_FIELD(web::Claims, UID, "UID", R"(json:"UID")"),
            OMB_FIELD(web::Claims, Username, "Username", R"(json:"Username")"),
            OMB_FIELD(web::Claims, GroupID, "GroupID", R"(json:"GroupID")"),
            OMB_FIELD(web::Claims, GroupLevel, "GroupLevel", R"(json:"GroupLevel")"),
            OMB_FIELD(web::Claims, Role, "Role", R"(json:"Role")"),
            OMB_FIELD(web::Claims, Level, "Level", R"(json:"Level")"),
            OMB_FIELD(web::Claims, Issuer, "Issuer", R"(json:"iss,omitempty")"),
            OMB_FIELD(web::Claims, Subject, "Subject", R"(json:"sub,omitempty")"),
            OMB_FIELD(web::Claims, Audience, "Audience", R"(json:"aud,omitempty")"),
            OMB_FIELD(web::Claims, ExpiresAt, "ExpiresAt", R"(json:"exp,omitempty")"),
            OMB_FIELD(web::Claims, NotBefore, "NotBefore", R"(json:"nbf,omitempty")"),
            OMB_FIELD(web::Claims, IssuedAt, "IssuedAt", R"(json:"iat,omitempty")"),
            OMB_FIELD(web::Claims, ID, "ID", R"(json:"jti,omitempty")"));
