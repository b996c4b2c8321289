/*
 * Hashes a byte span with OpenSSL's one-shot digest call and spells the result in hexadecimal.
 */
#include "vidadedav/utils/vornikmd5/md5.h"

#include <openssl/evp.h>

namespace vornikmd5 {

std::string Md5(std::span<const uint8_t> b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: 0xa3 becomes 'a', then '3'.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

}  // namespace vornikmd5
