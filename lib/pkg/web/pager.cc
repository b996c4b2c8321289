#include "lib/pkg/web/pager.h"

namespace web {

int PagerFilter::Limit() const {
  if (Size <= 1) return 10;
  if (Size > 10000) return 10000;
  return Size;
}

// The offset uses the limited size, so consecutive pages neither skip nor overlap rows.
int PagerFilter::Offset() const {
  long long page = Page <= 0 ? 1 : Page;
  long long off = (page - 1) * Limit();
  return off > 0x7fffffff ? 0x7fffffff : static_cast<int>(off);
}

std::string PagerFilter::SortDirection() const { return !Sort.empty() && Sort.front() == '-' ? "DESC" : "ASC"; }

std::string PagerFilter::MustSortColumn() const {
  std::size_t i = 0;
  while (i < Sort.size() && Sort[i] == '-') ++i;
  return Sort.substr(i);
}

std::expected<std::string, std::string> PagerFilter::SortColumn() const {
  for (const auto& s : SortSafelist)
    if (s == Sort) return MustSortColumn();
  return std::unexpected(Sort + " 不支持排序");
}

}  // namespace web
