#pragma once

#include <cstddef>
#include <string>

namespace secret {

// n characters drawn independently and uniformly from the 62 ASCII letters and digits,
// from the operating system's cryptographically strong source.
std::string RandomAlnum(std::size_t n);

}  // namespace secret
