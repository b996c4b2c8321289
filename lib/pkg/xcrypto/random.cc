#include "lib/pkg/xcrypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace xcrypto {

std::string RandomString(std::size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("RandomString: bad alphabet");
  // Bytes at or above the largest multiple of the alphabet's size are dropped, so every
  // character is equally likely.
  const unsigned limit = 256u - 256u % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    ssize_t got = ::getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    for (ssize_t i = 0; i < got && out.size() < n; ++i) {
      if (buf[i] >= limit) continue;
      out += alphabet[buf[i] % alphabet.size()];
    }
  }
  return out;
}

}  // namespace xcrypto
