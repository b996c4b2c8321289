// How passwords are stored and compared: bcrypt ("$2b$") hashes from libcrypt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/pkg/orm/value.h"

namespace user {

// Cost of every hash this program makes (2^10 rounds).
inline constexpr int kBcryptCost = 10;

// SHA-256 of text as 64 lower-case hexadecimal characters (what clients send as a password).
std::string SHA256Hex(std::string_view text);
// bcrypt of text with a fresh random salt.
std::expected<orm::Bytes, std::string> HashPassword(std::string_view text, int cost = kBcryptCost);
// The stored form of a password that the server itself supplies: bcrypt of its SHA-256 text.
std::expected<orm::Bytes, std::string> HashServerPassword(std::string_view plain);
// Compares in constant time; the mismatch error text on failure.
std::expected<void, std::string> ComparePassword(const orm::Bytes& hash, std::string_view text);
// Costs what one comparison costs and always fails: stands in for an unknown account so
// that a wrong user name takes as long as a wrong password.
void CompareDummy(std::string_view text);
// n characters of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890".
std::string generateRandomString(std::size_t n);

}  // namespace user
