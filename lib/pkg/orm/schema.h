// Table descriptors built once per record type from its field descriptors (lib/pkg/fn/reflect.h)
// and its gorm:"..." tags. Column and table names come only from here: nothing outside the
// code can name an identifier that reaches SQL.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/value.h"

namespace orm {

enum class Dialect { kSQLite, kPostgres };

enum class Kind : std::uint8_t { kBool, kInt, kFloat, kText, kBytes, kTime, kCustom };

struct Column {
  std::string name;   // column name
  std::string field;  // record field name
  Kind kind = Kind::kText;
  int int_bits = 64;
  bool nullable = false;  // std::optional member
  bool primary = false;
  bool auto_increment = false;
  bool not_null = false;
  bool unique = false;
  bool has_default = false;
  bool secret = false;  // bound values are redacted in logs
  std::string default_sql;
  std::string type;     // type:... from the tag, verbatim
  std::string comment;
  std::vector<std::pair<std::string, bool>> index_specs;  // (name or empty, unique) from the tag
  std::function<Value(const void*)> get;
  std::function<Status(void*, const Value&)> set;

  std::string SqlType(Dialect d) const;
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

struct TableInfo {
  std::string name;
  std::vector<Column> columns;
  int pk = -1;  // index into columns
  std::vector<Index> indexes;
  std::vector<std::function<void(void*)>> before_create, before_update;

  const Column* Find(std::string_view column) const;
  const Column* primary() const { return pk >= 0 ? &columns[static_cast<std::size_t>(pk)] : nullptr; }
};

// A table record: names its table.
template <class T>
concept Tabler = requires(const T& t) {
  { t.TableName() } -> std::convertible_to<std::string_view>;
};

// True for a column or table name made of letters, digits and '_' (not starting with a digit).
bool IsIdentifier(std::string_view s);
// "CreatedAt" -> "created_at", "GroupID" -> "group_id".
std::string SnakeCase(std::string_view field);
// True for names that hold secrets (password, token, secret...).
bool IsSecretName(std::string_view name);

namespace detail {

Status ScanInt(const Value& v, std::int64_t& out);
Status ScanBool(const Value& v, bool& out);
Status ScanDouble(const Value& v, double& out);
Status ScanText(const Value& v, std::string& out);
Status ScanBytes(const Value& v, Bytes& out);

template <class M>
constexpr Kind KindOf() {
  if constexpr (IsOptional<M>::value) return KindOf<typename M::value_type>();
  else if constexpr (DbValuer<M> && !std::is_same_v<M, Time>) return Kind::kCustom;
  else if constexpr (std::is_same_v<M, Time>) return Kind::kTime;
  else if constexpr (std::is_same_v<M, bool>) return Kind::kBool;
  else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>) return Kind::kInt;
  else if constexpr (std::is_floating_point_v<M>) return Kind::kFloat;
  else if constexpr (std::is_same_v<M, std::string>) return Kind::kText;
  else if constexpr (std::is_same_v<M, Bytes>) return Kind::kBytes;
  else static_assert(sizeof(M) == 0, "unsupported column type");
}

template <class M>
constexpr int IntBits() {
  if constexpr (IsOptional<M>::value) return IntBits<typename M::value_type>();
  else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>) return static_cast<int>(sizeof(M) * 8);
  else return 64;
}

template <class M>
Status FromValue(const Value& v, M& m) {
  if constexpr (IsOptional<M>::value) {
    if (v.is_null()) {
      m.reset();
      return {};
    }
    typename M::value_type inner{};
    auto st = FromValue(v, inner);
    if (st) m = std::move(inner);
    return st;
  } else if constexpr (std::is_same_v<M, Time>) {
    // The zero time is stored as NULL, so NULL reads back as the zero time.
    if (v.is_null()) return m = Time(), Status{};
    return m.DbScan(v);
  } else if constexpr (DbValuer<M>) {
    return m.DbScan(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return ScanBool(v, m);
  } else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>) {
    std::int64_t i = 0;
    auto st = ScanInt(v, i);
    if (st) m = static_cast<M>(i);
    return st;
  } else if constexpr (std::is_floating_point_v<M>) {
    double d = 0;
    auto st = ScanDouble(v, d);
    if (st) m = static_cast<M>(d);
    return st;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return ScanText(v, m);
  } else {
    return ScanBytes(v, m);
  }
}

// Fills spec fields of a column from its gorm tag; false when the field is not stored ("-").
bool ApplyGormTag(std::string_view tag, Column& c);
void FinishTable(TableInfo& info);

using Path = std::function<void*(void*)>;

template <class T>
void AddHooks(TableInfo& info, const Path& path);

template <class T>
void AddFields(TableInfo& info, const Path& path) {
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using F = std::remove_cvref_t<decltype(fd)>;
    using M = typename F::Member;
    auto ptr = fd.ptr;
    if (fd.embedded()) {
      // A described member that converts itself is one column, never flattened.
      if constexpr (fn::Reflected<M> && !DbValuer<M>) {
        Path sub = [path, ptr](void* root) -> void* { return &(static_cast<T*>(path(root))->*ptr); };
        AddFields<M>(info, sub);
      }
      return;
    }
    if constexpr (DbValuer<M> || !fn::Reflected<M>) {
      Column c;
      c.field = std::string(fd.name);
      c.name = SnakeCase(fd.name);
      c.kind = KindOf<M>();
      c.int_bits = IntBits<M>();
      c.nullable = IsOptional<M>::value;
      if constexpr (requires { M::DbType(Dialect::kSQLite); }) c.type = std::string(M::DbType(Dialect::kPostgres));
      if (auto tag = fd.tag("gorm"); tag && !ApplyGormTag(*tag, c)) return;
      c.get = [path, ptr](const void* root) -> Value {
        return ToValue(static_cast<const T*>(path(const_cast<void*>(root)))->*ptr);
      };
      c.set = [path, ptr](void* root, const Value& v) -> Status { return FromValue(v, static_cast<T*>(path(root))->*ptr); };
      info.columns.push_back(std::move(c));
    }
  });
}

template <class T>
void AddHooks(TableInfo& info, const Path& path) {
  bool own_create = requires(T& t) { t.BeforeCreate(); };
  bool own_update = requires(T& t) { t.BeforeUpdate(); };
  if constexpr (requires(T& t) { t.BeforeCreate(); })
    info.before_create.push_back([path](void* root) { static_cast<T*>(path(root))->BeforeCreate(); });
  if constexpr (requires(T& t) { t.BeforeUpdate(); })
    info.before_update.push_back([path](void* root) { static_cast<T*>(path(root))->BeforeUpdate(); });
  if (own_create && own_update) return;
  // An embedded head's hooks count as the record's own unless the record defines them.
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using M = typename std::remove_cvref_t<decltype(fd)>::Member;
    if constexpr (fn::Reflected<M>) {
      if (!fd.embedded()) return;
      auto ptr = fd.ptr;
      Path sub = [path, ptr](void* root) -> void* { return &(static_cast<T*>(path(root))->*ptr); };
      TableInfo tmp;
      AddHooks<M>(tmp, sub);
      if (!own_create) for (auto& h : tmp.before_create) info.before_create.push_back(std::move(h));
      if (!own_update) for (auto& h : tmp.before_update) info.before_update.push_back(std::move(h));
    }
  });
}

}  // namespace detail

// The table descriptor of a record type, built on first use. Never destroyed: a task of the
// blocking pool may still write a record while the process exits.
template <Tabler T>
const TableInfo& TableOf() {
  static const TableInfo& info = *new TableInfo([] {
    TableInfo t;
    t.name = std::string(T{}.TableName());
    detail::Path root = [](void* p) { return p; };
    detail::AddFields<T>(t, root);
    detail::AddHooks<T>(t, root);
    detail::FinishTable(t);
    return t;
  }());
  return info;
}

}  // namespace orm
