// File answers of the control API: the whole file or one byte range of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace api {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// A Range header against a file of size bytes: nullopt for the whole file (no header, or a
// form this server does not split, like several ranges); an empty range (length 0) when the
// request cannot be satisfied.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size);

// Serves an open-able regular file with Accept-Ranges, Last-Modified (now) and 206/416 for
// ranges. False when the file cannot be opened (nothing written then).
bool ServeContent(http::Context& c, const std::string& path);

// True when path lies inside root (root itself counts when allow_root). Both are compared
// after lexical normalisation; neither is touched on disk.
bool IsInside(const std::string& root, const std::string& path, bool allow_root);

}  // namespace api
