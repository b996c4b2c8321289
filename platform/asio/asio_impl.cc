// The one translation unit that holds the compiled implementation of Asio and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <openssl/crypto.h>

namespace {
// Event loops and the blocking pool live until the process ends and may still make a TLS
// session while it exits: OpenSSL's exit handler must not free its state under them.
[[maybe_unused]] const int kOpensslStaysUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}  // namespace
