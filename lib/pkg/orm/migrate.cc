// Automatic migration: create the table, add the columns and indexes it lacks. Columns are
// never dropped or retyped, so an older program keeps working on a newer schema.
#include <set>

#include "lib/pkg/orm/engine.h"

namespace orm {
namespace {

// Makes a SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string Escape(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Decides from the text alone, ignoring case: 0 is constant, CURRENT_TIMESTAMP is not, and any
// opening parenthesis counts as a call.
bool ConstantDefault(std::string_view d) {
  std::string l(d);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.find("current_") == std::string::npos && l.find("now(") == std::string::npos && l.find('(') == std::string::npos;
}

// Value for rows that already exist when a NOT NULL column without its own default is added.
std::string ZeroDefault(const Column& c) {
  switch (c.kind) {
    case Kind::kBool: return "false";
    case Kind::kInt:
    case Kind::kFloat: return "0";
    default: return "''";
  }
}

// Builds the definition for CREATE TABLE, or for ADD COLUMN when adding is set. A new NOT NULL
// integer column without a default ends in DEFAULT 0 NOT NULL when added, but only in NOT NULL
// when the table is created, as there are no rows to fill yet.
std::string ColumnDef(const Column& c, Dialect d, bool adding) {
  std::string def = sql::Quote(c.name) + " " + c.SqlType(d);
  if (c.primary) {
    if (adding) return def;  // a key is never added later
    // SQLite accepts AUTOINCREMENT only directly after PRIMARY KEY on an integer column.
    if (d == Dialect::kSQLite && c.auto_increment && c.kind == Kind::kInt) return def + " PRIMARY KEY AUTOINCREMENT";
    return def + " PRIMARY KEY";
  }
  bool not_null = c.not_null && !c.nullable;
  if (adding && d == Dialect::kSQLite && c.has_default && !ConstantDefault(c.default_sql)) {
    // SQLite cannot add a column with a non-constant default; existing rows are filled after.
    return def;
  }
  if (c.has_default) def += " DEFAULT " + c.default_sql;
  else if (adding && not_null) def += " DEFAULT " + ZeroDefault(c);
  if (not_null) def += " NOT NULL";
  return def;
}

// A missing table gives no rows and so an empty set, not an error; HasTable and MigrateKeyed take
// the empty set to mean that the table does not exist. On Postgres only the current schema is
// searched.
Result<std::set<std::string>> ExistingColumns(Executor& db, const std::string& table) {
  Result<Rows> r = db.dialect() == Dialect::kSQLite
                       ? Raw(db, "SELECT name FROM pragma_table_info(?)", table)
                       : Raw(db,
                             "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                             "AND table_name = ?",
                             table);
  if (!r) return std::unexpected(r.error());
  std::set<std::string> out;
  for (const auto& row : r->rows)
    if (!row.empty() && row[0].get<std::string>()) out.insert(*row[0].get<std::string>());
  return out;
}

Status Do(Executor& db, std::string sql) {
  auto r = db.Exec(Stmt{std::move(sql), {}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Does nothing outside Postgres, as SQLite has no COMMENT ON. The text is escaped into the
// statement because it cannot be a bound parameter there.
Status Comment(Executor& db, const TableInfo& t, const Column& c) {
  if (db.dialect() != Dialect::kPostgres || c.comment.empty()) return {};
  return Do(db, "COMMENT ON COLUMN " + sql::Quote(t.name) + "." + sql::Quote(c.name) + " IS " + Escape(c.comment));
}

}  // namespace

Result<bool> HasTable(Executor& db, const std::string& table) {
  auto have = ExistingColumns(db, table);
  if (!have) return std::unexpected(have.error());
  return !have->empty();
}

Status Migrate(Executor& db, const TableInfo& t) { return MigrateKeyed(db, t, {}); }

// The keys form a table-level primary key, which takes effect only when the table is created; an
// existing table keeps the key it has.
Status MigrateKeyed(Executor& db, const TableInfo& t, const std::vector<std::string>& keys) {
  // Names become part of the SQL text, so they are checked before any statement runs.
  if (!IsIdentifier(t.name)) return Fail(Errc::kInvalid, "orm: bad table name " + t.name);
  for (const auto& c : t.columns)
    if (!IsIdentifier(c.name)) return Fail(Errc::kInvalid, "orm: bad column name " + c.name);
  for (const auto& i : t.indexes)
    if (!IsIdentifier(i.name)) return Fail(Errc::kInvalid, "orm: bad index name " + i.name);
  std::string keyClause;
  for (const auto& k : keys) {
    const Column* c = t.Find(k);
    // A column that is already primary is refused, because a table can have only one primary key.
    if (!c || c->primary) return Fail(Errc::kInvalid, "orm: " + t.name + " cannot be keyed by " + k);
    keyClause += (keyClause.empty() ? "" : ",") + sql::Quote(k);
  }

  // Every step uses tx rather than db to stay inside the transaction, and the first error ends the
  // sequence.
  return db.Transaction({}, [&](Executor& tx) -> Status {
    auto have = ExistingColumns(tx, t.name);
    if (!have) return std::unexpected(have.error());
    if (have->empty()) {
      std::string sql = "CREATE TABLE IF NOT EXISTS " + sql::Quote(t.name) + " (";
      for (std::size_t i = 0; i < t.columns.size(); ++i) sql += (i ? "," : "") + ColumnDef(t.columns[i], tx.dialect(), false);
      if (!keyClause.empty()) sql += ",PRIMARY KEY (" + keyClause + ")";
      if (auto s = Do(tx, sql + ")"); !s) return s;
      for (const auto& c : t.columns)
        if (auto s = Comment(tx, t, c); !s) return s;
    } else {
      for (const auto& c : t.columns) {
        if (have->contains(c.name)) continue;
        if (auto s = Do(tx, "ALTER TABLE " + sql::Quote(t.name) + " ADD COLUMN " + ColumnDef(c, tx.dialect(), true)); !s)
          return s;
        // Same condition as in ColumnDef, and the two must stay in step: this fills the rows of a
        // column that was added without its default. With CURRENT_TIMESTAMP, old rows get the time
        // of the migration.
        if (tx.dialect() == Dialect::kSQLite && c.has_default && !ConstantDefault(c.default_sql)) {
          if (auto s = Do(tx, "UPDATE " + sql::Quote(t.name) + " SET " + sql::Quote(c.name) + " = " + c.default_sql +
                                  " WHERE " + sql::Quote(c.name) + " IS NULL");
              !s)
            return s;
        }
        if (auto s = Comment(tx, t, c); !s) return s;
      }
    }
    // Runs after the columns are in place, since an index may cover one just added. IF NOT EXISTS
    // compares names only, so changing an index's columns under the same name has no effect on an
    // existing database. A unique index fails if the rows already hold duplicates.
    for (const auto& i : t.indexes) {
      std::string cols;
      for (const auto& c : i.columns) cols += (cols.empty() ? "" : ",") + sql::Quote(c);
      if (auto s = Do(tx, std::string(i.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
                              sql::Quote(i.name) + " ON " + sql::Quote(t.name) + " (" + cols + ")");
          !s)
        return s;
    }
    return {};
  });
}

}  // namespace orm
