// AES-CFB deciphering of a text that carries its 16-byte IV in front.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace xcrypto {

// Deciphers in place: the bytes after the IV are overwritten with the plain text, and the
// result is that part of the input. Keys of 16, 24 or 32 bytes pick AES-128/192/256; the
// feedback segment is a whole block (CFB128). No integrity check.
std::expected<std::span<std::uint8_t>, std::string> AesDecryptCFB(std::span<std::uint8_t> ciphertext,
                                                                  std::span<const std::uint8_t> key);

}  // namespace xcrypto
