/*
 * Serves embedded files from a table defined elsewhere: both functions scan it from start to end,
 * match names exactly, and hand out views of its entries without copying the bytes.
 */
#include "internal/web/www/www.h"

#include <cstddef>

namespace www {
namespace detail {
struct Entry {
  std::string_view name;
  std::string_view data;
};
extern const Entry kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

std::optional<std::string_view> Find(std::string_view name) {
  for (std::size_t i = 0; i < detail::kFileCount; ++i)
    if (detail::kFiles[i].name == name) return detail::kFiles[i].data;
  return std::nullopt;
}

std::vector<std::string_view> Names() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::kFileCount; ++i) out.push_back(detail::kFiles[i].name);
  return out;
}

}  // namespace www
