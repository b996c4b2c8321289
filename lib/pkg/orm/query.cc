/*
 * Builds SQL statements from table metadata, records and Query objects. The builders collect text
 * with '?' placeholders and a flat argument list in a Stmt, and the two must stay in step: the
 * n-th unquoted '?' belongs to the n-th argument. Conditions pass through AppendFragment, which
 * checks the counts and marks secrets. Numbered then rewrites the placeholders for PostgreSQL,
 * while Explain fills in the arguments for reading, with secrets masked.
 */
#include "lib/pkg/orm/query.h"

#include <cctype>

#include "lib/pkg/orm/logger.h"

namespace orm {

// Options run in order, so a later Limit replaces an earlier one while conditions add up. Empty
// options are skipped, because calling an empty std::function throws.
Query Apply(const Options& opts) {
  Query q;
  for (const auto& o : opts)
    if (o) o(q);
  return q;
}

namespace sql {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '"'; }

// The identifier compared with the placeholder at frag[pos] ("password = ?", "token IN (?)").
bool PlaceholderIsSecret(std::string_view frag, std::size_t pos) {
  std::size_t i = pos;
  // Walks backwards from the placeholder, passing operators and keywords until it meets a name.
  // For "u.api_token IN (?)" the first word is "in", the second "u.api_token", which is cut to
  // "api_token" and found secret. Three words are enough for "token NOT LIKE ?".
  for (int words = 0; words < 3; ++words) {
    while (i > 0 && (frag[i - 1] == ' ' || frag[i - 1] == '(' || frag[i - 1] == '=' || frag[i - 1] == '<' ||
                     frag[i - 1] == '>' || frag[i - 1] == '!' || frag[i - 1] == '~'))
      --i;
    std::size_t end = i;
    while (i > 0 && IsWordChar(frag[i - 1])) --i;
    std::string word(frag.substr(i, end - i));
    if (word.empty()) return false;
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "in" || word == "not" || word == "like" || word == "ilike" || word == "is") continue;
    auto dot = word.rfind('.');
    if (dot != std::string::npos) word = word.substr(dot + 1);
    return IsSecretName(word);
  }
  return false;
}

Result<const Column*> PrimaryOf(const TableInfo& t) {
  if (!t.primary()) return Fail(Errc::kInvalid, "orm: table " + t.name + " has no primary key");
  return t.primary();
}

Arg ColumnArg(const Column& c, const void* rec) { return Arg{c.get(rec), {}, false, c.secret}; }

std::string Literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.get<std::int64_t>() || v.get<double>() || v.get<bool>()) return v.ToString();
  if (v.get<Bytes>()) return "'<binary>'";
  // By now the value is a time or a string, so the dereference is valid. Strings may hold JSON
  // documents with secrets inside, hence the redaction before quoting.
  std::string s = v.get<Time>() ? v.get<Time>()->DbText() : RedactJsonText(*v.get<std::string>());
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string Quote(std::string_view ident) { return "\"" + std::string(ident) + "\""; }

// Placeholders inside quotes are copied as plain text. A doubled quote such as 'it''s' closes and
// reopens the quoted state, so it needs no case of its own. On failure st is left partly written,
// and callers must drop it.
Status AppendFragment(Stmt& st, std::string_view frag, const std::vector<Arg>& args) {
  std::size_t next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < frag.size(); ++i) {
    char c = frag[i];
    if (quote) {
      if (c == quote) quote = 0;
      st.sql += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      st.sql += c;
      continue;
    }
    if (c != '?') {
      st.sql += c;
      continue;
    }
    if (next >= args.size()) return Fail(Errc::kInvalid, "orm: more placeholders than arguments in \"" + std::string(frag) + "\"");
    const Arg& a = args[next++];
    bool secret = a.secret || PlaceholderIsSecret(frag, i);
    if (!a.is_list) {
      st.sql += '?';
      st.args.push_back(Arg{a.value, {}, false, secret});
    } else if (a.list.empty()) {
      st.sql += "NULL";  // "x IN (NULL)" matches nothing
    } else {
      // A list of 1, 2, 3 turns "id IN (?)" into "id IN (?,?,?)" with three arguments, each
      // carrying the secret flag.
      for (std::size_t k = 0; k < a.list.size(); ++k) {
        st.sql += k ? ",?" : "?";
        st.args.push_back(Arg{a.list[k], {}, false, secret});
      }
    }
  }
  if (next != args.size()) return Fail(Errc::kInvalid, "orm: more arguments than placeholders in \"" + std::string(frag) + "\"");
  return {};
}

std::string ColumnList(const TableInfo& t) {
  std::string out;
  for (std::size_t i = 0; i < t.columns.size(); ++i) out += (i ? "," : "") + Quote(t.columns[i].name);
  return out;
}

Status AppendWhere(Stmt& st, const Query& q) {
  for (std::size_t i = 0; i < q.where().size(); ++i) {
    // The parentheses keep an OR inside its own condition: "a = ? OR b = ?" and "c = ?" become (a
    // = ? OR b = ?) AND (c = ?).
    st.sql += i ? " AND (" : " WHERE (";
    if (auto s = AppendFragment(st, q.where()[i].sql, q.where()[i].args); !s) return s;
    st.sql += ')';
  }
  return {};
}

Status AppendTail(Stmt& st, const TableInfo& t, const Query& q, Dialect d, bool order_by_pk, bool with_page) {
  if (auto s = AppendWhere(st, q); !s) return s;
  std::string order;
  for (const auto& o : q.order()) {
    if (!order.empty()) order += ',';
    if (!o.sql.empty()) {
      order += o.sql;
      continue;
    }
    // A column name can't be bound as an argument, so it must match a known column before it
    // enters the text.
    if (!t.Find(o.column)) return Fail(Errc::kInvalid, "orm: " + t.name + " has no column to sort by: " + o.column);
    order += Quote(o.column) + (o.desc ? " DESC" : " ASC");
  }
  // The key goes last to break ties; without it, rows with equal sort values could move between
  // pages.
  if (order_by_pk && t.primary()) order += (order.empty() ? "" : ",") + Quote(t.primary()->name);
  if (!order.empty()) st.sql += " ORDER BY " + order;
  if (with_page) {
    if (q.limit() >= 0) st.sql += " LIMIT " + std::to_string(q.limit());
    if (q.offset() > 0) {
      // SQLite accepts OFFSET only after a LIMIT, and reads -1 as no limit.
      if (q.limit() < 0) st.sql += d == Dialect::kPostgres ? " LIMIT ALL" : " LIMIT -1";
      st.sql += " OFFSET " + std::to_string(q.offset());
    }
  }
  if (q.for_update() && d == Dialect::kPostgres) st.sql += " FOR UPDATE";
  return {};
}

Result<Stmt> Select(const TableInfo& t, const Query& q, Dialect d, bool order_by_pk) {
  Stmt st;
  st.sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name);
  if (auto s = AppendTail(st, t, q, d, order_by_pk, true); !s) return std::unexpected(s.error());
  return st;
}

// Leaves out order and paging, so a query limited to 10 rows still gives the total number of
// matches.
Result<Stmt> Count(const TableInfo& t, const Query& q, Dialect d) {
  Stmt st;
  st.sql = "SELECT count(*) FROM " + Quote(t.name);
  if (auto s = AppendWhere(st, q); !s) return std::unexpected(s.error());
  (void)d;
  return st;
}

Result<Stmt> Insert(const TableInfo& t, const void* rec, Dialect d) {
  Stmt st;
  std::string cols, marks;
  for (const auto& c : t.columns) {
    Value v = c.get(rec);
    if (c.primary && c.auto_increment && (v.is_null() || (v.get<std::int64_t>() && *v.get<std::int64_t>() == 0))) continue;
    // An empty text, document or time leaves a declared column default in place.
    if (c.has_default && (v.is_null() || (v.get<std::string>() && v.get<std::string>()->empty()))) continue;
    cols += (cols.empty() ? "" : ",") + Quote(c.name);
    marks += marks.empty() ? "?" : ",?";
    st.args.push_back(Arg{std::move(v), {}, false, c.secret});
  }
  st.sql = "INSERT INTO " + Quote(t.name);
  // With each column left to the database there is no list to write, and "() VALUES ()" isn't
  // valid here.
  st.sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  st.sql += " RETURNING " + ColumnList(t);
  (void)d;
  return st;
}

// The rows share one column list, so auto-increment keys are left out even when set. With columns
// name and state, where state defaults to 'new', the records (a, x) and (b, empty) give
// (?,?),(?,'new') and three arguments.
Result<Stmt> InsertMany(const TableInfo& t, const std::vector<const void*>& recs) {
  if (recs.empty()) return Fail(Errc::kInvalid, "orm: no row to insert");
  Stmt st;
  std::string cols, rows;
  for (const auto& c : t.columns) {
    if (c.primary && c.auto_increment) continue;
    cols += (cols.empty() ? "" : ",") + Quote(c.name);
  }
  for (const void* rec : recs) {
    std::string marks;
    for (const auto& c : t.columns) {
      if (c.primary && c.auto_increment) continue;
      Value v = c.get(rec);
      marks += marks.empty() ? "" : ",";
      if (c.has_default && (v.is_null() || (v.get<std::string>() && v.get<std::string>()->empty()))) {
        marks += c.default_sql;  // from the record's tag, never from outside
        continue;
      }
      marks += "?";
      st.args.push_back(Arg{std::move(v), {}, false, c.secret});
    }
    rows += (rows.empty() ? "(" : ",(") + marks + ")";
  }
  st.sql = "INSERT INTO " + Quote(t.name) + " (" + cols + ") VALUES " + rows;
  return st;
}

Result<Stmt> Save(const TableInfo& t, const void* rec) {
  auto pk = PrimaryOf(t);
  if (!pk) return std::unexpected(pk.error());
  Stmt st;
  st.sql = "UPDATE " + Quote(t.name) + " SET ";
  bool first = true;
  for (const auto& c : t.columns) {
    // Compares addresses, as the key pointer refers to an element of t.columns. The key's argument
    // is added last, to match its placeholder in WHERE.
    if (&c == *pk) continue;
    st.sql += (first ? "" : ",") + Quote(c.name) + "=?";
    st.args.push_back(ColumnArg(c, rec));
    first = false;
  }
  if (first) return Fail(Errc::kInvalid, "orm: table " + t.name + " has no column to save");
  st.sql += " WHERE " + Quote((*pk)->name) + "=?";
  st.args.push_back(ColumnArg(**pk, rec));
  return st;
}

Result<Stmt> Delete(const TableInfo& t, const Query& q, const void* rec, Dialect d) {
  Stmt st;
  st.sql = "DELETE FROM " + Quote(t.name);
  if (auto s = AppendWhere(st, q); !s) return std::unexpected(s.error());
  // The record's own key, when set, narrows the delete further.
  if (const Column* pk = t.primary()) {
    Value v = pk->get(rec);
    // Null, 0 and empty text count as no key. With such a key and no condition the delete is
    // refused, since it would empty the table. With id 7 and the condition "age > ?" the text
    // becomes WHERE (age > ?) AND "id"=?.
    bool set = !(v.is_null() || (v.get<std::int64_t>() && *v.get<std::int64_t>() == 0) ||
                 (v.get<std::string>() && v.get<std::string>()->empty()));
    if (set) {
      st.sql += q.has_condition() ? " AND " : " WHERE ";
      st.sql += Quote(pk->name) + "=?";
      st.args.push_back(Arg{std::move(v), {}, false, pk->secret});
    } else if (!q.has_condition()) {
      return std::unexpected(ErrWhereEmpty);
    }
  } else if (!q.has_condition()) {
    return std::unexpected(ErrWhereEmpty);
  }
  st.sql += " RETURNING " + ColumnList(t);
  (void)d;
  return st;
}

namespace {

// Copies sql, replacing each '?' outside quoted text with what placeholder(n) gives.
template <class F>
std::string ReplacePlaceholders(std::string_view sql, F&& placeholder) {
  std::string out;
  out.reserve(sql.size() + 16);
  std::size_t n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      // The quote tracking must match AppendFragment's: if the two disagreed on which '?' is
      // quoted, later arguments would shift to the wrong placeholder.
      out += placeholder(n++);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Numbered(std::string_view s) {
  return ReplacePlaceholders(s, [](std::size_t n) { return "$" + std::to_string(n + 1); });
}

std::string Explain(const Stmt& st) {
  return ReplacePlaceholders(st.sql, [&](std::size_t n) -> std::string {
    // A placeholder without an argument stays '?', so even an incomplete statement can be logged.
    // Secret values are replaced before Literal could format them.
    if (n >= st.args.size()) return "?";
    return st.args[n].secret ? "'***'" : Literal(st.args[n].value);
  });
}

}  // namespace sql
}  // namespace orm
