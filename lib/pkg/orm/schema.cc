/*
 * Turns field tags into table metadata and database values into C++ types. ApplyGormTag fills one
 * Column from its tag; once the columns are in place, FinishTable marks secrets, picks the primary
 * key and builds the indexes. Find and SqlType then read that metadata. The Scan functions share
 * one rule: null gives the type's zero or empty value, and a value that can't be converted gives
 * an error.
 */
#include "lib/pkg/orm/schema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orm {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Finds or adds an index, so columns naming the same index end up in one. The first caller decides
// whether it is unique. The reference is valid only until the vector grows.
Index& IndexNamed(std::vector<Index>& v, const std::string& name, bool unique) {
  for (auto& i : v)
    if (i.name == name) return i;
  v.push_back(Index{name, unique, {}});
  return v.back();
}

}  // namespace

std::string Value::ToString() const {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      // Bytes are written as decimal numbers, so 1, 2, 255 gives "[1 2 255]".
      for (std::size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + std::to_string(b[i]);
      return out + "]";
    }
    std::string operator()(const Time& t) const { return t.DbText(); }
  };
  return std::visit(V{}, v);
}

bool IsIdentifier(std::string_view s) {
  // The cast matters: isdigit is undefined for negative char values, which bytes above 127 can be.
  if (s.empty() || s.size() > 63 || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string SnakeCase(std::string_view f) {
  std::string out;
  auto up = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (up(c)) {
      // An underscore goes before a capital that follows a lower-case letter or digit, and before
      // the last capital of a run when a lower-case letter comes next. So "UserID" gives
      // "user_id", "HTTPServer" gives "http_server" and "MD5Hash" gives "md5_hash".
      bool prev_lower = i > 0 && !up(f[i - 1]) && f[i - 1] != '_';
      bool next_lower = i > 0 && up(f[i - 1]) && i + 1 < f.size() && !up(f[i + 1]) && f[i + 1] != '_' &&
                        !std::isdigit(static_cast<unsigned char>(f[i + 1]));
      if (!out.empty() && (prev_lower || next_lower)) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Matches anywhere in the name and in either case, so "api_token" and "PasswordHash" are secret,
// and so is "token_count".
bool IsSecretName(std::string_view name) {
  std::string n = Lower(name);
  for (std::string_view w : {"password", "passwd", "pwd", "secret", "token"})
    if (n.find(w) != std::string::npos) return true;
  return false;
}

namespace detail {

Status ScanInt(const Value& v, std::int64_t& out) {
  if (v.is_null()) return out = 0, Status{};
  if (auto* i = v.get<std::int64_t>()) return out = *i, Status{};
  if (auto* b = v.get<bool>()) return out = *b, Status{};
  if (auto* d = v.get<double>()) return out = static_cast<std::int64_t>(*d), Status{};
  if (auto* s = v.get<std::string>()) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole text must be used up: "12x" is refused, though out already holds 12 by then, so
    // callers must not use it after an error.
    if (ec == std::errc() && p == s->data() + s->size()) return {};
  }
  return Fail(Errc::kInvalid, "converting " + v.ToString() + " to an integer is unsupported");
}

Status ScanBool(const Value& v, bool& out) {
  if (v.is_null()) return out = false, Status{};
  if (auto* b = v.get<bool>()) return out = *b, Status{};
  // Integers are accepted because outside PostgreSQL SqlType declares booleans as numeric.
  if (auto* i = v.get<std::int64_t>()) return out = *i != 0, Status{};
  if (auto* s = v.get<std::string>()) {
    std::string l = Lower(*s);
    if (l == "t" || l == "true" || l == "1") return out = true, Status{};
    if (l == "f" || l == "false" || l == "0") return out = false, Status{};
  }
  return Fail(Errc::kInvalid, "converting " + v.ToString() + " to a boolean is unsupported");
}

Status ScanDouble(const Value& v, double& out) {
  if (v.is_null()) return out = 0, Status{};
  if (auto* d = v.get<double>()) return out = *d, Status{};
  if (auto* i = v.get<std::int64_t>()) return out = static_cast<double>(*i), Status{};
  if (auto* s = v.get<std::string>()) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && p == s->data() + s->size()) return {};
  }
  return Fail(Errc::kInvalid, "converting " + v.ToString() + " to a number is unsupported");
}

Status ScanText(const Value& v, std::string& out) {
  if (v.is_null()) return out.clear(), Status{};
  if (auto* s = v.get<std::string>()) return out = *s, Status{};
  if (auto* b = v.get<Bytes>()) return out.assign(b->begin(), b->end()), Status{};
  // Uses the marshaled form for times, unlike Value::ToString, which gives the database form.
  if (auto* t = v.get<Time>()) return out = t->MarshalText(), Status{};
  out = v.ToString();
  return {};
}

Status ScanBytes(const Value& v, Bytes& out) {
  if (v.is_null()) return out.clear(), Status{};
  if (auto* b = v.get<Bytes>()) return out = *b, Status{};
  if (auto* s = v.get<std::string>()) return out.assign(s->begin(), s->end()), Status{};
  return Fail(Errc::kInvalid, "converting " + v.ToString() + " to bytes is unsupported");
}

// Returns false when the tag excludes the field, and the column should then be dropped. The tag is
// split at ';' and each part at its first ':', so "column:user_name;not null" sets the name and
// not_null. A value may contain further colons but no semicolon. Unknown keys are ignored.
bool ApplyGormTag(std::string_view tag, Column& c) {
  if (Trim(tag) == "-") return false;
  while (!tag.empty()) {
    auto semi = tag.find(';');
    std::string_view part = Trim(tag.substr(0, semi));
    tag = semi == std::string_view::npos ? std::string_view{} : tag.substr(semi + 1);
    if (part.empty()) continue;
    auto colon = part.find(':');
    std::string key = Lower(Trim(part.substr(0, colon)));
    std::string_view val = colon == std::string_view::npos ? std::string_view{} : Trim(part.substr(colon + 1));
    if (key == "-") return false;
    if (key == "column") c.name = std::string(val);
    else if (key == "primarykey" || key == "primary_key") c.primary = true;
    else if (key == "autoincrement") c.auto_increment = Lower(val) != "false";
    else if (key == "not null" || key == "notnull") c.not_null = true;
    else if (key == "unique") c.unique = true;
    else if (key == "default") c.has_default = true, c.default_sql = std::string(val);
    else if (key == "type") c.type = std::string(val);
    else if (key == "comment") c.comment = std::string(val);
    else if (key == "secret") c.secret = true;
    else if (key == "index" || key == "uniqueindex") {
      // Keeps only the text before the first comma as the index name; an empty name is filled in
      // by FinishTable.
      c.index_specs.emplace_back(std::string(val.substr(0, val.find(','))), key == "uniqueindex");
    }
  }
  return true;
}

// Call it once, after the last column is added: a second run would add the columns to their
// indexes again. The first column marked primary becomes the key, and without one a column named
// "id" is used.
void FinishTable(TableInfo& t) {
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    Column& c = t.columns[i];
    if (IsSecretName(c.name)) c.secret = true;
    if (c.primary && t.pk < 0) t.pk = static_cast<int>(i);
  }
  if (t.pk < 0) {
    for (std::size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i].name == "id") {
        t.columns[i].primary = true;
        t.pk = static_cast<int>(i);
        break;
      }
  }
  if (t.pk >= 0) {
    Column& pk = t.columns[static_cast<std::size_t>(t.pk)];
    // Integer keys are assigned by the database unless the tag says otherwise.
    if (pk.kind == Kind::kInt && pk.type.empty()) pk.auto_increment = true;
  }
  for (const auto& c : t.columns) {
    // Unnamed indexes get a name from table and column, such as "idx_users_email". Columns sharing
    // a name form one composite index in the order they are declared.
    for (const auto& [name, unique] : c.index_specs)
      IndexNamed(t.indexes, name.empty() ? "idx_" + t.name + "_" + c.name : name, unique).columns.push_back(c.name);
    if (c.unique) t.indexes.push_back(Index{"uni_" + t.name + "_" + c.name, true, {c.name}});
  }
}

}  // namespace detail

// The match is exact, including case. The pointer leads into columns and is null for an unknown
// name, which AppendTail uses to reject a sort key.
const Column* TableInfo::Find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

std::string Column::SqlType(Dialect d) const {
  bool pg = d == Dialect::kPostgres;
  // A type from the tag wins over the one derived from the field. PostgreSQL gets it unchanged;
  // elsewhere types such as jsonb, "text[]" or bytea are mapped to simpler ones.
  if (!type.empty()) {
    if (pg) return type;
    std::string l = Lower(type);
    if (l == "json" || l == "jsonb" || l.find("[]") != std::string::npos) return "text";
    if (l.starts_with("timestamp")) return "datetime";
    if (l == "bytea") return "blob";
    return type;
  }
  // Must come before the switch, which would give a plain integer type without automatic numbering
  // in PostgreSQL. SQLite numbers a key by itself only if its type is exactly "integer".
  if (primary && auto_increment && kind == Kind::kInt)
    return pg ? (int_bits <= 32 ? "serial" : "bigserial") : "integer";
  switch (kind) {
    case Kind::kBool: return pg ? "boolean" : "numeric";
    case Kind::kInt: return pg ? (int_bits <= 16 ? "smallint" : int_bits <= 32 ? "integer" : "bigint") : "integer";
    case Kind::kFloat: return pg ? "double precision" : "real";
    case Kind::kText: return "text";
    case Kind::kBytes: return pg ? "bytea" : "blob";
    case Kind::kTime: return pg ? "timestamptz" : "datetime";
    case Kind::kCustom: return "text";
  }
  return "text";
}

}  // namespace orm
