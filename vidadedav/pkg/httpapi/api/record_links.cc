#include "vidadedav/pkg/httpapi/api/record_links.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace api {

namespace {

// Made once per process: addresses handed out before a restart of the program expire with it.
const std::array<unsigned char, 32>& Key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("no random source for the record link key");
    return k;
  }();
  return key;
}

std::string Sign(std::string_view relPath, std::int64_t expires) {
  std::string msg(relPath);
  msg += '\n';
  msg += std::to_string(expires);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), Key().data(), static_cast<int>(Key().size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// The first value of key in the raw query; values here are digits and hex, never escaped.
std::optional<std::string_view> Value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=')
      return part.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string SignRecordQuery(std::string_view relPath, std::chrono::system_clock::time_point expires) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  return "expires=" + std::to_string(at) + "&sign=" + Sign(relPath, at);
}

bool RecordQueryValid(std::string_view relPath, std::string_view rawQuery, std::chrono::system_clock::time_point now) {
  auto e = Value(rawQuery, "expires");
  auto s = Value(rawQuery, "sign");
  if (!e || !s || s->size() != 64) return false;
  std::int64_t at = 0;
  auto [p, ec] = std::from_chars(e->data(), e->data() + e->size(), at);
  if (ec != std::errc() || p != e->data() + e->size()) return false;
  // In seconds: a time point made of any number the query holds could overflow.
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (at <= now_s || at - now_s > kMaxRecordLinkLife.count()) return false;
  const std::string want = Sign(relPath, at);
  return CRYPTO_memcmp(want.data(), s->data(), want.size()) == 0;
}

}  // namespace api
