// The store's own statement helpers (not part of its interface). Statement text comes only
// from literals of this package; every value is a bound argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/orm/engine.h"

namespace devicedb::detail {

// The statement's outcome without its rows.
inline orm::Status Done(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads every row of a statement into records of T (columns matched by name).
template <orm::Tabler T>
orm::Status ScanAll(const orm::Result<orm::Rows>& r, std::vector<T>& out) {
  if (!r) return std::unexpected(r.error());
  std::vector<T> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto st = orm::detail::ScanRow(orm::TableOf<T>(), &rows[i], *r, i); !st) return st;
  out = std::move(rows);
  return {};
}

// The first column of the first row as an integer.
orm::Result<std::int64_t> Single(const orm::Result<orm::Rows>& r);
// The first column of every row as text.
orm::Result<std::vector<std::string>> Texts(const orm::Result<orm::Rows>& r);

// A statement put together from literal fragments; conditions are joined by AND.
class Builder {
 public:
  template <class... A>
  Builder& Add(orm::Sql frag, const A&... args) {
    Append(frag.text(), {orm::ToArg(args)...});
    return *this;
  }
  template <class... A>
  Builder& Cond(orm::Sql frag, const A&... args) {
    Append(conds_++ ? " AND " : " WHERE ", {});
    Append(frag.text(), {orm::ToArg(args)...});
    return *this;
  }
  orm::Result<orm::Rows> Run(orm::Executor& ex) const;
  const orm::Stmt& stmt() const { return st_; }

 private:
  void Append(std::string_view frag, const std::vector<orm::Arg>& args);
  orm::Stmt st_;
  orm::Status status_;
  int conds_ = 0;
};

// "%text%" with the LIKE wildcards of the text escaped by '\'.
std::string Contains(std::string_view text);
std::string Trim(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace devicedb::detail
