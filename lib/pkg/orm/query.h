// Query conditions. SQL fragments are string literals of the code (Sql accepts nothing else);
// every value is a bound argument; a sort column is checked against the record's columns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/orm/schema.h"

namespace orm {

// A SQL fragment written in the source code, e.g. "name = ? AND age > ?".
class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&s)[N]) : text_(s, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Query {
 public:
  struct Cond {
    std::string_view sql;
    std::vector<Arg> args;
  };
  struct OrderItem {
    std::string_view sql;  // a literal order clause, or empty
    std::string column;    // a column checked against the table
    bool desc = false;
  };

  template <class... A>
  Query& Where(Sql sql, const A&... args) {
    where_.push_back(Cond{sql.text(), {ToArg(args)...}});
    return *this;
  }
  Query& Order(Sql sql) { return order_.push_back({sql.text(), {}, false}), *this; }
  // Column from a request's sort key: refused at run time unless it is a column of the table.
  Query& OrderBy(std::string_view column, bool desc = false) {
    return order_.push_back({{}, std::string(column), desc}), *this;
  }
  Query& Limit(int n) { return limit_ = n, *this; }
  Query& Offset(int n) { return offset_ = n, *this; }
  Query& ForUpdate() { return for_update_ = true, *this; }

  const std::vector<Cond>& where() const { return where_; }
  const std::vector<OrderItem>& order() const { return order_; }
  int limit() const { return limit_; }
  int offset() const { return offset_; }
  bool for_update() const { return for_update_; }
  bool has_condition() const { return !where_.empty(); }
  void ClearPage() { limit_ = offset_ = -1; }

 private:
  std::vector<Cond> where_;
  std::vector<OrderItem> order_;
  int limit_ = -1;
  int offset_ = -1;
  bool for_update_ = false;
};

// Adds conditions, order or paging to a query.
using QueryOption = std::function<void(Query&)>;
using Option = QueryOption;
using Options = std::vector<QueryOption>;

template <class... A>
QueryOption Where(Sql sql, A... args) {
  return [sql, ... args = std::move(args)](Query& q) { q.Where(sql, args...); };
}
inline QueryOption Order(Sql sql) {
  return [sql](Query& q) { q.Order(sql); };
}
inline QueryOption OrderBy(std::string column, bool desc = false) {
  return [column = std::move(column), desc](Query& q) { q.OrderBy(column, desc); };
}
inline QueryOption Limit(int n) {
  return [n](Query& q) { q.Limit(n); };
}
inline QueryOption Offset(int n) {
  return [n](Query& q) { q.Offset(n); };
}

Query Apply(const Options& opts);

// A statement with '?' placeholders and its flattened arguments.
struct Stmt {
  std::string sql;
  std::vector<Arg> args;
};

namespace sql {

std::string Quote(std::string_view ident);  // "ident"
// Appends a fragment, expanding list arguments and marking arguments of secret columns.
Status AppendFragment(Stmt& st, std::string_view frag, const std::vector<Arg>& args);
Status AppendWhere(Stmt& st, const Query& q);
// WHERE/ORDER/LIMIT/OFFSET/FOR UPDATE tail.
Status AppendTail(Stmt& st, const TableInfo& t, const Query& q, Dialect d, bool order_by_pk, bool with_page);
std::string ColumnList(const TableInfo& t);
Result<Stmt> Select(const TableInfo& t, const Query& q, Dialect d, bool order_by_pk);
Result<Stmt> Count(const TableInfo& t, const Query& q, Dialect d);
Result<Stmt> Insert(const TableInfo& t, const void* rec, Dialect d);
// One INSERT of many rows (no RETURNING); an empty value of a column with a default writes
// that default, so every row has the same columns.
Result<Stmt> InsertMany(const TableInfo& t, const std::vector<const void*>& recs);
// UPDATE of every column but the key, by primary key.
Result<Stmt> Save(const TableInfo& t, const void* rec);
Result<Stmt> Delete(const TableInfo& t, const Query& q, const void* rec, Dialect d);
// '?' -> $1, $2, ... outside quoted text.
std::string Numbered(std::string_view sql);
// The statement with its arguments written in (secrets as '***'), for logs.
std::string Explain(const Stmt& st);

}  // namespace sql

}  // namespace orm
