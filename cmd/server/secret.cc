#include "cmd/server/secret.h"

#include "lib/pkg/xcrypto/random.h"

namespace secret {

std::string RandomAlnum(std::size_t n) {
  return xcrypto::RandomString(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

}  // namespace secret
