#include "cmd/server/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace secret {

std::string RandomAlnum(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
      if (buf[i] >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
      out += kAlphabet[buf[i] % 62];
    }
  }
  return out;
}

}  // namespace secret
