// Table operations and generic queries on which every store is built. Reading, updating and
// deleting need at least one condition; a list query counts before it pages; an update is a
// locked read, a change and a save in one transaction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "lib/pkg/orm/db.h"
#include "lib/pkg/orm/schema.h"

namespace orm {

// A page request (Limit/Offset), implemented by the paging input of list routes.
template <class P>
concept Pager = requires(const P& p) {
  { p.Limit() } -> std::convertible_to<int>;
  { p.Offset() } -> std::convertible_to<int>;
};

struct Page {
  int limit = -1;
  int offset = 0;
  int Limit() const { return limit; }
  int Offset() const { return offset; }
};
template <Pager P>
Page PageOf(const P& p) {
  return Page{static_cast<int>(p.Limit()), static_cast<int>(p.Offset())};
}

// Type-erased core of the generic operations (engine.cc).
namespace detail {
using Emplace = std::function<void*()>;
Status First(std::stop_token st, Executor& db, const TableInfo& t, void* dst, const Options& opts, const Loc& loc);
Status Delete(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const Options& opts, const Loc& loc);
Result<std::int64_t> FindPage(std::stop_token st, Executor& db, const TableInfo& t, const Emplace& emplace, Page page,
                              const Options& opts, const Loc& loc);
Result<std::int64_t> FindAll(std::stop_token st, Executor& db, const TableInfo& t, const Emplace& emplace,
                             const Options& opts, const Loc& loc);
Status Update(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const std::function<void()>& change,
              const Options& opts, const Loc& loc);
Status Insert(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const Loc& loc);
Status InsertMany(Executor& db, const TableInfo& t, const std::vector<void*>& recs, const Loc& loc);
Status DeleteOne(Executor& db, const TableInfo& t, void* rec, const Options& opts, const Loc& loc);
Status UpdateColumns(Executor& db, const TableInfo& t, std::int64_t id, const std::map<std::string, Value>& cols,
                     const Loc& loc);
Result<bool> FirstOrCreate(Executor& db, const TableInfo& t, void* rec, const Loc& loc);
Result<std::int64_t> NextSeq(Executor& db, const TableInfo& t, const Loc& loc);
Status ScanRow(const TableInfo& t, void* rec, const Rows& rows, std::size_t row);
}  // namespace detail

// Creates the table of the record, adds missing columns and indexes; idempotent.
Status Migrate(Executor& db, const TableInfo& t);
// Migrate for a table keyed by several columns (none of them declared primary in the record):
// the key is made with the table, and only then.
Status MigrateKeyed(Executor& db, const TableInfo& t, const std::vector<std::string>& keys);
// Whether the table exists (it has columns).
Result<bool> HasTable(Executor& db, const std::string& table);
template <Tabler... T>
Status AutoMigrate(Executor& db) {
  Status st;
  ((st ? (st = Migrate(db, TableOf<T>())) : st), ...);
  return st;
}

// Appends every row of a statement's result to out, columns matched by name.
template <Tabler T>
Status AppendRows(const Result<Rows>& r, std::vector<T>& out) {
  if (!r) return std::unexpected(r.error());
  std::vector<T> rows(r->rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto st = detail::ScanRow(TableOf<T>(), &rows[i], *r, i); !st) return st;
  out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  return {};
}

// First matching row in primary-key order; ErrRecordNotFound when there is none.
template <Tabler T>
Status FirstWithContext(std::stop_token st, Executor& db, T& dst, const Options& opts, Loc loc = Loc::current()) {
  return detail::First(std::move(st), db, TableOf<T>(), &dst, opts, loc);
}

// Deletes the matching rows; the deleted row's columns are written back into rec.
template <Tabler T>
Status DeleteWithContext(std::stop_token st, Executor& db, T& rec, const Options& opts, Loc loc = Loc::current()) {
  return detail::Delete(std::move(st), db, TableOf<T>(), &rec, opts, loc);
}

// Counts the matching rows, then reads the pager's page into dst (untouched when none match).
template <Tabler T, Pager P>
Result<std::int64_t> FindWithContext(std::stop_token st, Executor& db, std::vector<T>& dst, const P& pager,
                                     const Options& opts, Loc loc = Loc::current()) {
  std::vector<T> tmp;
  auto total = detail::FindPage(std::move(st), db, TableOf<T>(), [&tmp]() -> void* { return &tmp.emplace_back(); },
                                PageOf(pager), opts, loc);
  if (total && *total > 0) dst = std::move(tmp);
  return total;
}

template <Tabler T, Pager P>
Result<std::int64_t> Find(Executor& db, std::vector<T>& dst, const P& pager, const Options& opts,
                          Loc loc = Loc::current()) {
  return FindWithContext(std::stop_token{}, db, dst, pager, opts, loc);
}

// In one transaction: reads the first matching row with a row lock, calls change, saves the
// whole row. No row: ErrRecordNotFound and change is not called.
template <Tabler T>
Status UpdateWithContext(std::stop_token st, Executor& db, T& rec, const std::function<void(T&)>& change,
                         const Options& opts, Loc loc = Loc::current()) {
  return detail::Update(std::move(st), db, TableOf<T>(), &rec, [&] { if (change) change(rec); }, opts, loc);
}

// The table operations that stores embed.
class Engine {
 public:
  Engine() = default;
  explicit Engine(DB db) : db_(std::move(db)) {}
  DB& db() { return db_; }

  template <Tabler T>
  Status InsertOne(T& rec, Loc loc = Loc::current()) {
    return detail::Insert({}, db_, TableOf<T>(), &rec, loc);
  }
  // Inserts every record in one statement (create hooks run; keys are not read back).
  template <Tabler T>
  Status InsertAll(std::vector<T>& recs, Loc loc = Loc::current()) {
    std::vector<void*> ptrs;
    ptrs.reserve(recs.size());
    for (auto& r : recs) ptrs.push_back(&r);
    return detail::InsertMany(db_, TableOf<T>(), ptrs, loc);
  }
  template <Tabler T>
  Status InsertAll(std::vector<std::shared_ptr<T>>& recs, Loc loc = Loc::current()) {
    std::vector<void*> ptrs;
    ptrs.reserve(recs.size());
    for (auto& r : recs) ptrs.push_back(r.get());
    return detail::InsertMany(db_, TableOf<T>(), ptrs, loc);
  }
  // Refused without options ("没有指定删除参数"); the record's key, when set, narrows the delete.
  template <Tabler T>
  Status DeleteOne(T& rec, const Options& opts, Loc loc = Loc::current()) {
    return detail::DeleteOne(db_, TableOf<T>(), &rec, opts, loc);
  }
  // Updates the named columns of the row whose "id" is id; names must be columns of T.
  template <Tabler T>
  Status UpdateOne(const T&, std::int64_t id, const std::map<std::string, Value>& columns, Loc loc = Loc::current()) {
    return detail::UpdateColumns(db_, TableOf<T>(), id, columns, loc);
  }
  // Reads the row with the record's key (the first row when the key is empty), inserting the
  // record when there is none; true when it inserted.
  template <Tabler T>
  Result<bool> FirstOrCreate(T& rec, Loc loc = Loc::current()) {
    return detail::FirstOrCreate(db_, TableOf<T>(), &rec, loc);
  }
  // Reads the matching rows; the total ignores any limit and offset.
  template <Tabler T>
  Result<std::int64_t> Find(std::vector<T>& dst, const Options& opts, Loc loc = Loc::current()) {
    std::vector<T> tmp;
    auto total = detail::FindAll({}, db_, TableOf<T>(), [&tmp]() -> void* { return &tmp.emplace_back(); }, opts, loc);
    dst = std::move(tmp);
    return total;
  }
  // PostgreSQL only: the next value of the table's id sequence.
  template <Tabler T>
  Result<std::int64_t> NextSeq(const T&, Loc loc = Loc::current()) {
    return detail::NextSeq(db_, TableOf<T>(), loc);
  }
  template <Tabler... T>
  Status AutoMigrate() {
    return orm::AutoMigrate<T...>(db_);
  }

 protected:
  DB db_;
};

template <Tabler T>
class Universal {
 public:
  virtual ~Universal() = default;
  virtual Status Create(T& rec) = 0;
  virtual Status Delete(T& rec, const Options& opts) = 0;
  virtual Result<std::int64_t> Find(std::vector<T>& dst, Page page, const Options& opts) = 0;
  virtual Status First(T& dst, const Options& opts) = 0;
  virtual Status Update(T& rec, const std::function<void(T&)>& change, const Options& opts) = 0;
};

// The generic repository of one table.
template <Tabler T>
class Type final : public Universal<T> {
 public:
  explicit Type(DB db) : db_(std::move(db)) {}
  Status Create(T& rec) override { return detail::Insert({}, db_, TableOf<T>(), &rec, Loc::current()); }
  Status Delete(T& rec, const Options& opts) override { return DeleteWithContext({}, db_, rec, opts); }
  Result<std::int64_t> Find(std::vector<T>& dst, Page page, const Options& opts) override {
    return orm::Find(db_, dst, page, opts);
  }
  Status First(T& dst, const Options& opts) override { return FirstWithContext({}, db_, dst, opts); }
  Status Update(T& rec, const std::function<void(T&)>& change, const Options& opts) override {
    return UpdateWithContext({}, db_, rec, change, opts);
  }

 private:
  DB db_;
};

}  // namespace orm
