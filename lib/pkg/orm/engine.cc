/*
 * Turns a table description, an untyped record pointer and a list of options into SQL, runs it on
 * an Executor and copies the answer back into the record. The templates of engine.h keep the
 * types; the code here knows only TableInfo and void*, so one body serves every table. Options
 * fold into a Query, a builder makes the statement, Run executes it, and ScanRow or CountOf reads
 * the result. Errors travel as values, and calls on an Executor inside a transaction must use that
 * transaction's own Executor.
 */
#include "lib/pkg/orm/engine.h"

namespace orm::detail {
namespace {

Query Conditions(const Options& opts) { return Apply(opts); }

// Takes the builder's result unopened, so a statement that could not be built passes its error on
// and nothing is sent.
Result<Rows> Run(Executor& db, const Result<Stmt>& st, const std::stop_token& stop, const Loc& loc) {
  if (!st) return std::unexpected(st.error());
  return db.Exec(*st, stop, loc);
}

Status ScanFirst(const TableInfo& t, void* rec, const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return std::unexpected(ErrRecordNotFound);
  return ScanRow(t, rec, *rows, 0);
}

// Reads the first cell of the first row. A count yields a row even when nothing matches, so no row
// at all is an error and not zero.
Result<std::int64_t> CountOf(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty()) return Fail(Errc::kDatabase, "orm: count returned no row");
  std::int64_t n = 0;
  if (auto s = ScanInt(rows->rows[0][0], n); !s) return std::unexpected(s.error());
  return n;
}

// Each record is filled before the next emplace call, so a vector that grows and moves its
// elements does no harm to the pointers.
Result<std::int64_t> ReadInto(const TableInfo& t, const Emplace& emplace, const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  for (std::size_t i = 0; i < rows->rows.size(); ++i)
    if (auto s = ScanRow(t, emplace(), *rows, i); !s) return std::unexpected(s.error());
  return static_cast<std::int64_t>(rows->rows.size());
}

// Null, integer 0 and the empty string mean "no key yet"; a new record with id 0 is therefore
// unset.
bool KeySet(const Value& v) {
  return !(v.is_null() || (v.get<std::int64_t>() && *v.get<std::int64_t>() == 0) ||
           (v.get<std::string>() && v.get<std::string>()->empty()));
}

}  // namespace

// Columns are matched by name. Those unknown to the table are skipped, and fields absent from the
// result keep their value. After a failed conversion the earlier columns stay written.
Status ScanRow(const TableInfo& t, void* rec, const Rows& rows, std::size_t row) {
  const auto& values = rows.rows[row];
  for (std::size_t c = 0; c < rows.columns.size() && c < values.size(); ++c) {
    const Column* col = t.Find(rows.columns[c]);
    if (!col) continue;
    if (auto s = col->set(rec, values[c]); !s)
      return Fail(s.error().code(), "orm: column " + col->name + ": " + s.error().message());
  }
  return {};
}

Status First(std::stop_token st, Executor& db, const TableInfo& t, void* dst, const Options& opts, const Loc& loc) {
  Query q = Conditions(opts);
  if (!q.has_condition()) return std::unexpected(ErrWhereEmpty);
  q.Limit(1);
  return ScanFirst(t, dst, Run(db, sql::Select(t, q, db.dialect(), true), st, loc));
}

Status Delete(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const Options& opts, const Loc& loc) {
  Query q = Conditions(opts);
  if (!q.has_condition()) return std::unexpected(ErrWhereEmpty);
  auto rows = Run(db, sql::Delete(t, q, rec, db.dialect()), st, loc);
  if (!rows) return std::unexpected(rows.error());
  // When no row comes back, rec is left alone and the call still succeeds.
  if (!rows->rows.empty()) return ScanRow(t, rec, *rows, 0);
  return {};
}

Result<std::int64_t> FindPage(std::stop_token st, Executor& db, const TableInfo& t, const Emplace& emplace, Page page,
                              const Options& opts, const Loc& loc) {
  Query q = Conditions(opts);
  auto total = CountOf(Run(db, sql::Count(t, q, db.dialect()), st, loc));
  if (!total || *total == 0) return total;
  // The page is set after the count: with 45 matches and a page of 20, the result is 45 while 20
  // records are read.
  q.Limit(page.limit).Offset(page.offset);
  auto read = ReadInto(t, emplace, Run(db, sql::Select(t, q, db.dialect(), false), st, loc));
  if (!read) return std::unexpected(read.error());
  return total;
}

Result<std::int64_t> FindAll(std::stop_token st, Executor& db, const TableInfo& t, const Emplace& emplace,
                             const Options& opts, const Loc& loc) {
  Query q = Conditions(opts);
  auto read = ReadInto(t, emplace, Run(db, sql::Select(t, q, db.dialect(), false), st, loc));
  if (!read) return std::unexpected(read.error());
  // Limit and offset from the options shaped the read but must not reach the count.
  q.ClearPage();
  return CountOf(Run(db, sql::Count(t, q, db.dialect()), st, loc));
}

Status Update(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const std::function<void()>& change,
              const Options& opts, const Loc& loc) {
  Query q = Conditions(opts);
  if (!q.has_condition()) return std::unexpected(ErrWhereEmpty);
  q.Limit(1).ForUpdate();
  return db.Transaction(st, [&](Executor& tx) -> Status {
    // Runs on tx, not db: the transaction already holds a connection, and SQLite has no second
    // one.
    if (auto s = ScanFirst(t, rec, Run(tx, sql::Select(t, q, tx.dialect(), true), st, loc)); !s) return s;
    change();
    // The hooks run after change and before the save is built, so what they write is stored too.
    // If the save fails, rec keeps the changed values while the table does not.
    for (const auto& h : t.before_update) h(rec);
    auto saved = Run(tx, sql::Save(t, rec), st, loc);
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

Status Insert(std::stop_token st, Executor& db, const TableInfo& t, void* rec, const Loc& loc) {
  for (const auto& h : t.before_create) h(rec);
  // The inserted row is read back into rec, which brings in the generated key and column defaults.
  return ScanFirst(t, rec, Run(db, sql::Insert(t, rec, db.dialect()), st, loc));
}

Status InsertMany(Executor& db, const TableInfo& t, const std::vector<void*>& recs, const Loc& loc) {
  if (recs.empty()) return {};
  std::vector<const void*> rows;
  rows.reserve(recs.size());
  for (void* rec : recs) {
    for (const auto& h : t.before_create) h(rec);
    rows.push_back(rec);
  }
  auto st = sql::InsertMany(t, rows);
  if (!st) return std::unexpected(st.error());
  auto r = db.Exec(*st, {}, loc);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status DeleteOne(Executor& db, const TableInfo& t, void* rec, const Options& opts, const Loc& loc) {
  static const Error kNoArgs(Errc::kWhereEmpty, "没有指定删除参数");
  // Refused even when the record has a key; the key counts only beside some option.
  if (opts.empty()) return std::unexpected(kNoArgs);
  Query q = Conditions(opts);
  // Options that add no condition (order, limit) and no key would delete every row.
  if (!q.has_condition() && !(t.primary() && KeySet(t.primary()->get(rec)))) return std::unexpected(kNoArgs);
  auto rows = Run(db, sql::Delete(t, q, rec, db.dialect()), {}, loc);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

Status UpdateColumns(Executor& db, const TableInfo& t, std::int64_t id, const std::map<std::string, Value>& cols,
                     const Loc& loc) {
  if (cols.empty()) return Fail(Errc::kInvalid, "orm: no column to update");
  Stmt st;
  st.sql = "UPDATE " + sql::Quote(t.name) + " SET ";
  bool first = true;
  for (const auto& [name, v] : cols) {
    // A column name cannot be bound as an argument and goes into the SQL text, so it must first be
    // found in the table.
    const Column* c = t.Find(name);
    if (!c) return Fail(Errc::kInvalid, "orm: " + t.name + " has no column " + name);
    st.sql += (first ? "" : ",") + sql::Quote(name) + "=?";
    st.args.push_back(Arg{v, {}, false, c->secret});
    first = false;
  }
  // The update time stamp follows every change, as the update hook does for whole rows.
  if (const Column* up = t.Find("updated_at"); up && up->kind == Kind::kTime && !cols.contains("updated_at")) {
    // The comma needs no check, since cols is not empty and an assignment precedes it.
    st.sql += ",\"updated_at\"=?";
    st.args.push_back(Arg{Value(Now()), {}, false, false});
  }
  st.sql += " WHERE id=?";
  // Placeholders bind in order, so the id comes last. An id that matches no row still gives
  // success.
  st.args.push_back(Arg{Value(id), {}, false, false});
  auto r = db.Exec(st, {}, loc);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> FirstOrCreate(Executor& db, const TableInfo& t, void* rec, const Loc& loc) {
  const Column* pk = t.primary();
  if (!pk) return Fail(Errc::kInvalid, "orm: table " + t.name + " has no primary key");
  Value key = pk->get(rec);
  Stmt st;
  st.sql = "SELECT " + sql::ColumnList(t) + " FROM " + sql::Quote(t.name);
  if (KeySet(key)) {
    st.sql += " WHERE " + sql::Quote(pk->name) + "=?";
    st.args.push_back(Arg{key, {}, false, false});
  }
  st.sql += " ORDER BY " + sql::Quote(pk->name) + " LIMIT 1";
  auto found = ScanFirst(t, rec, db.Exec(st, {}, loc));
  if (found) return false;
  // Only a missing row leads to the insert. ScanFirst has not touched rec in that case, so the
  // caller's values are intact.
  if (!(found.error() == ErrRecordNotFound)) return std::unexpected(found.error());
  if (auto s = Insert({}, db, t, rec, loc); !s) return std::unexpected(s.error());
  return true;
}

Result<std::int64_t> NextSeq(Executor& db, const TableInfo& t, const Loc& loc) {
  // For the table "tags" this reads tags_id_seq, the name PostgreSQL gives the sequence of a
  // serial id column.
  Stmt st{"SELECT nextval('" + t.name + "_id_seq'::regclass)", {}};
  return CountOf(db.Exec(st, {}, loc));
}

}  // namespace orm::detail
