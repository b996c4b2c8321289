#include "lib/pkg/xcrypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace xcrypto {

namespace {

void FillRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string NewUUID() {
  // The pool on the heap: every thread zeroes its whole TLS block on its stack when it starts,
  // and few threads make ids.
  struct Pool {
    unsigned char bytes[4096];
  };
  thread_local std::unique_ptr<Pool> held;
  thread_local std::size_t used = sizeof(Pool::bytes);
  if (!held) held = std::make_unique<Pool>();
  unsigned char* pool = held->bytes;
  if (used + 16 > sizeof(Pool::bytes)) {
    FillRandom(pool, sizeof(Pool::bytes));
    used = 0;
  }
  unsigned char u[16];
  for (int i = 0; i < 16; ++i) u[i] = pool[used + i];
  // Bytes handed out are not kept.
  for (int i = 0; i < 16; ++i) pool[used + i] = 0;
  used += 16;
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 15];
  }
  return out;
}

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
