#include "lib/gbsdk/pkg/util/genneral.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace util {

namespace {

void Fill(unsigned char* b, size_t n) {
  if (RAND_bytes(b, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

}  // namespace

uint64_t RandomBelow(uint64_t bound) {
  // Rejection keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    uint64_t v;
    Fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string GenerateRandomString(int n) {
  if (n < 1 || n > 128) n = 32;
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (static_cast<int>(out.size()) < n) {
    Fill(buf, sizeof buf);
    for (unsigned char b : buf) {
      unsigned v = b & 63;  // smallest power of two above 62; 62 and 63 are drawn again
      if (v < kAlphabet.size() && static_cast<int>(out.size()) < n) out += kAlphabet[v];
    }
  }
  return out;
}

bool IsPrivateIP(std::string_view text) {
  std::string s(text);
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168);
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      const unsigned char* b = a6.s6_addr + 12;
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
             (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168);
    }
  }
  return false;
}

}  // namespace util
