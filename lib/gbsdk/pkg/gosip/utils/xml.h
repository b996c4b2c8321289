// MANSCDP XML bodies: read from GB2312/GBK (or UTF-8) bytes into a document whose texts are
// UTF-8, and written from a document as an indented GB2312-declared document in GBK.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace utils {

struct XMLLimits {
  size_t maxBytes = 256 * 1024;
  size_t maxDepth = 32;
};

// Reads one document into doc (cleared first, so a second call never adds to the first).
// Document type declarations and entities are refused; depth and size are bounded.
std::expected<void, std::string> XMLDecode(std::string_view data, pugi::xml_document& doc, const XMLLimits& l = {});
// The root element and its children, one space of indent per level after one space of prefix,
// an element holding only text on one line, no line end after the root; GBK bytes.
std::expected<std::string, std::string> XMLEncode(const pugi::xml_node& root);

}  // namespace utils
