// Paging input of list routes (query "page", "size", "sort") and the list answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"

namespace web {

struct PagerFilter {
  int Page = 0;
  int Size = 0;
  std::string Sort;
  // The sort keys the list accepts, exactly as a client sends them ("name", "-name").
  // Filled by the code, never bound from the request nor written.
  std::vector<std::string> SortSafelist;

  // Size within 2..10000; 10 for 1 or less, 10000 above.
  int Limit() const;
  // (Page - 1) * Limit(), a Page of 0 or less counting as 1.
  int Offset() const;
  // "DESC" when Sort begins with "-", else "ASC".
  std::string SortDirection() const;
  // Sort without its leading "-" when Sort is in the safelist, else "<sort> 不支持排序".
  // Only columns from this list may reach an ORDER BY.
  std::expected<std::string, std::string> SortColumn() const;
  // Sort without its leading "-", not checked: never put it into SQL.
  std::string MustSortColumn() const;
};

template <class T>
struct PageOutput {
  std::int64_t Total = 0;
  T Items{};
};

}  // namespace web

OMB_REFLECT(web::PagerFilter,
            OMB_FIELD(web::PagerFilter, Page, "Page", R"(json:"page" form:"page")"),
            OMB_FIELD(web::PagerFilter, Size, "Size", R"(json:"size" form:"size")"),
            OMB_FIELD(web::PagerFilter, Sort, "Sort", R"(json:"sort" form:"sort")"),
            OMB_FIELD(web::PagerFilter, SortSafelist, "SortSafelist", R"(json:"-" form:"-")"));

template <class T>
struct fn::Describe<web::PageOutput<T>> {
  static constexpr auto fields =
      std::make_tuple(::fn::Field<web::PageOutput<T>, std::int64_t>{"Total", &web::PageOutput<T>::Total, R"(json:"total")"},
                      ::fn::Field<web::PageOutput<T>, T>{"Items", &web::PageOutput<T>::Items, R"(json:"items")"});
};
