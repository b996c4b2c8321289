/*
 * Turns XML bodies into a pugixml document and back. Decoding first runs its cheap checks on the
 * raw bytes: size, markup declarations and what stands before the first '<'. The bytes are then
 * brought to UTF-8 and parsed, and the finished tree is measured for depth. Encoding builds the
 * whole text in UTF-8 and converts it to GBK in one last step, so a single character without a
 * code fails the entire call.
 */
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

#include <algorithm>

#include "lib/gbsdk/pkg/gosip/utils/gbk.h"

namespace utils {

namespace {

// Whether a "<!" markup declaration with this upper-case word follows anywhere.
bool HasDecl(std::string_view s, std::string_view word) {
  // The search covers the raw bytes, so a declaration inside a comment or CDATA section counts
  // too. Clearing bit 0x20 folds lower case, so "<!doctype" matches DOCTYPE; a word cut off by the
  // end of the data does not match.
  for (auto p = s.find("<!"); p != std::string_view::npos; p = s.find("<!", p + 2)) {
    auto rest = s.substr(p + 2, word.size());
    if (rest.size() == word.size() &&
        std::equal(rest.begin(), rest.end(), word.begin(), [](char a, char b) { return (a & ~0x20) == b; }))
      return true;
  }
  return false;
}

size_t Depth(const pugi::xml_node& n, size_t d, size_t limit) {
  // The walk stops at the first level past the limit and returns limit + 1, so a tree thousands of
  // levels deep costs no more stack than the limit allows.
  if (d > limit) return d;
  size_t m = d;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    m = std::max(m, Depth(c, d + 1, limit));
    if (m > limit) break;
  }
  return m;
}

void Escape(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A quote could end the value only inside an attribute, so element text keeps it as it is.
      case '"': out += attr ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
}

void Write(std::string& out, const pugi::xml_node& n, size_t depth) {
  out.append(depth + 1, ' ');
  out += '<';
  out += n.name();
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    Escape(out, a.value(), true);
    out += '"';
  }
  bool elements = false;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) elements = true;
  out += '>';
  // Text is written just for elements without child elements; text standing beside child elements
  // is left out.
  if (!elements) {
    Escape(out, n.text().get(), false);
  } else {
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      out += '\n';
      Write(out, c, depth + 1);
    }
    out += '\n';
    out.append(depth + 1, ' ');
  }
  out += "</";
  out += n.name();
  out += '>';
}

}  // namespace

std::expected<void, std::string> XMLDecode(std::string_view data, pugi::xml_document& doc, const XMLLimits& l) {
  doc.reset();
  if (data.size() > l.maxBytes) return std::unexpected(std::string("XML body larger than the size limit"));
  if (HasDecl(data, "DOCTYPE") || HasDecl(data, "ENTITY"))
    return std::unexpected(std::string("XML document type declarations are not accepted"));
  // Only white space (and a UTF-8 byte order mark) may come before the first markup; a
  // document in another encoding (UTF-16 and its mark) is no GB text to substitute into.
  auto head = data.starts_with("\xef\xbb\xbf") ? data.substr(3) : data;
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && head[first] != '<')
    return std::unexpected(std::string("XML syntax error: text before the first element"));
  std::string utf8;
  if (IsUTF8(data)) {
    utf8 = data;
  } else {
    // Not UTF-8: GB2312/GBK, whatever the declaration names; a stray byte becomes U+FFFD.
    utf8 = GbkToUtf8Substituted(data);
  }
  // Naming encoding_utf8 makes the parser ignore the declaration, which may still say GB2312 for
  // bytes converted above. load_buffer keeps its own copy, so utf8 may go out of scope.
  auto res = doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) return std::unexpected(std::string("XML syntax error: ") + res.description());
  if (!doc.document_element()) return std::unexpected(std::string("EOF"));
  // When this refuses, doc already holds the parsed tree, so callers must go by the result.
  if (Depth(doc.document_element(), 1, l.maxDepth) > l.maxDepth)
    return std::unexpected(std::string("XML nested deeper than the limit"));
  return {};
}

std::expected<std::string, std::string> XMLEncode(const pugi::xml_node& root) {
  if (!root || root.type() != pugi::node_element) return std::unexpected(std::string("no root element"));
  std::string text = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n";
  Write(text, root, 0);
  return Utf8ToGbk(text);
}

}  // namespace utils
