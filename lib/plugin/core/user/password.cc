#include "lib/plugin/core/user/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "lib/pkg/xcrypto/random.h"

namespace user {

namespace {
constexpr const char* kMismatch = "crypto/bcrypt: hashedPassword is not the hash of the given password";
}  // namespace

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::expected<orm::Bytes, std::string> HashPassword(std::string_view text, int cost) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("bcrypt: password holds a NUL byte"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null entropy source makes libcrypt read the kernel's random source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  struct crypt_data data {};
  std::string t(text);
  const char* h = crypt_r(t.c_str(), salt, &data);
  if (!h || h[0] == '*') return std::unexpected(std::string("bcrypt: hashing failed"));
  return orm::Bytes(h, h + std::strlen(h));
}

std::expected<orm::Bytes, std::string> HashServerPassword(std::string_view plain) { return HashPassword(SHA256Hex(plain)); }

std::expected<void, std::string> ComparePassword(const orm::Bytes& hash, std::string_view text) {
  std::string setting(hash.begin(), hash.end());
  if (setting.size() < 7 || setting.compare(0, 4, "$2b$") != 0 && setting.compare(0, 4, "$2a$") != 0 &&
                                setting.compare(0, 4, "$2y$") != 0)
    return std::unexpected(std::string("crypto/bcrypt: hashedSecret too short to be a bcrypted password"));
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(kMismatch));
  struct crypt_data data {};
  std::string t(text);
  const char* h = crypt_r(t.c_str(), setting.c_str(), &data);
  if (!h || h[0] == '*') return std::unexpected(std::string(kMismatch));
  std::size_t n = std::strlen(h);
  if (n != setting.size() || CRYPTO_memcmp(h, setting.data(), n) != 0) return std::unexpected(std::string(kMismatch));
  return {};
}

void CompareDummy(std::string_view text) {
  static const orm::Bytes kDummy = [] {
    auto h = HashPassword("dummy-account-that-never-matches");
    return h ? *h : orm::Bytes();
  }();
  (void)ComparePassword(kDummy, text);
}

std::string generateRandomString(std::size_t n) {
  return xcrypto::RandomString(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
}

}  // namespace user
