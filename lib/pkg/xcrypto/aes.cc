#include "lib/pkg/xcrypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace xcrypto {

std::expected<std::span<std::uint8_t>, std::string> AesDecryptCFB(std::span<std::uint8_t> ciphertext,
                                                                  std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cfb128(); break;
    case 24: cipher = EVP_aes_192_cfb128(); break;
    case 32: cipher = EVP_aes_256_cfb128(); break;
    default: return std::unexpected("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  constexpr std::size_t kBlock = 16;
  if (ciphertext.size() < kBlock) return std::unexpected("ciphertext too short");
  auto body = ciphertext.subspan(kBlock);
  if (body.empty()) return body;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), ciphertext.data()) != 1) {
    return std::unexpected("crypto/aes: cipher set-up failed");
  }
  // CFB is a stream mode: output length equals input length, in place is allowed.
  std::size_t done = 0;
  while (done < body.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(body.size() - done, INT_MAX / 2));
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), body.data() + done, &out, body.data() + done, chunk) != 1) {
      return std::unexpected("crypto/aes: decrypt failed");
    }
    done += static_cast<std::size_t>(out);
  }
  return body;
}

}  // namespace xcrypto
