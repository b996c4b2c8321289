#include "lib/plugin/core/dict/store/dictdb/db.h"

#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/time_codec.h"

namespace dictseed {
std::optional<std::string_view> Asset(std::string_view name);
}

namespace dictdb {
namespace {

using dict::DictData;
using dict::DictType;

orm::Status Done(const orm::Result<orm::Rows>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

template <class T>
orm::Status CreateOrInit(orm::Engine& e, std::vector<T>& list) {
  for (auto& rec : list) {
    if (rec.ID.empty()) continue;
    T have;
    auto st = orm::FirstWithContext({}, e.db(), have, {orm::Where("id = ?", rec.ID)});
    if (st) continue;
    if (st.error() != orm::ErrRecordNotFound) return st;
    if (auto in = e.InsertOne(rec); !in) return in;
  }
  return {};
}

template <class T>
void SeedFile(DB& store, const slog::Logger& log, std::string_view text,
              orm::Status (DB::*create)(std::vector<T>&)) {
  std::vector<T> list;
  if (auto r = jsonx::Unmarshal(text, list); !r) return log.Error(slog::Msg(r.error().Error()));
  if (auto st = (store.*create)(list); !st) log.Error(slog::Msg(st.error().message()));
}

}  // namespace

std::string_view SeedTypes() { return dictseed::Asset("dict_type.json").value_or(""); }
std::string_view SeedDatas() { return dictseed::Asset("dict_data.json").value_or(""); }

void Seed(DB& store, const slog::Logger& log) {
  SeedFile<DictType>(store, log, SeedTypes(), &DB::CreateOrInitDictType);
  SeedFile<DictData>(store, log, SeedDatas(), &DB::CreateOrInitDictData);
}

orm::Status DB::AutoMerge(bool migrate) {
  if (!migrate) return {};
  return orm::AutoMigrate<DictType, DictData>(db_);
}

orm::Status DB::CreateOrInitDictType(std::vector<DictType>& list) { return CreateOrInit(*this, list); }
orm::Status DB::CreateOrInitDictData(std::vector<DictData>& list) { return CreateOrInit(*this, list); }

orm::Status DB::AddDictType(DictType& t) { return InsertOne(t); }

orm::Status DB::DeleteDictType(const std::string& code) {
  return db_.Transaction({}, [&](orm::Executor& tx) -> orm::Status {
    if (auto st = Done(orm::Raw(tx, "DELETE FROM dict_types WHERE code=?", code)); !st) return st;
    return Done(orm::Raw(tx, "DELETE FROM dict_datas WHERE code=?", code));
  });
}

orm::Result<int64_t> DB::FindDictType(std::vector<DictType>& out, const std::string& name, int limit, int offset) {
  orm::Options opts;
  if (!name.empty()) opts.push_back(orm::Where("name LIKE ?", "%" + name + "%"));
  opts.push_back(orm::Order("id ASC"));
  out.clear();
  return orm::Find(db_, out, orm::Page{limit, offset}, opts);
}

orm::Status DB::GetDictTypeByCode(DictType& out, const std::string& code) {
  return orm::FirstWithContext({}, db_, out, {orm::Where("code=?", code)});
}

orm::Status DB::GetDictTypeByID(DictType& out, const std::string& id) {
  return orm::FirstWithContext({}, db_, out, {orm::Where("id=?", id)});
}

orm::Status DB::UpdateTypeByID(const std::string& id, const std::string& name) {
  return Done(orm::Raw(db_, "UPDATE dict_types SET name=? WHERE id=?", name, id));
}

orm::Status DB::AddDictData(DictData& d) { return InsertOne(d); }

orm::Status DB::DeleteDictData(const std::string& id) {
  return Done(orm::Raw(db_, "DELETE FROM dict_datas WHERE id=?", id));
}

orm::Result<int64_t> DB::FindDictData(std::vector<DictData>& out, const std::string& code, const std::string& label) {
  orm::Options opts;
  if (!code.empty()) opts.push_back(orm::Where("code=?", code));
  if (!label.empty()) opts.push_back(orm::Where("label like ?", "%" + label + "%"));
  opts.push_back(orm::Order("sort ASC"));
  return Find(out, opts);
}

orm::Status DB::GetDictDataByID(DictData& out, const std::string& id) {
  return orm::FirstWithContext({}, db_, out, {orm::Where("id=?", id)});
}

orm::Status DB::GetDictDataByType(std::vector<DictData>& out, const std::string& code) {
  auto n = Find(out, {orm::Where("code = ?", code)});
  if (!n) return std::unexpected(n.error());
  return {};
}

orm::Status DB::SaveDictData(DictData& d) {
  auto st = orm::sql::Save(orm::TableOf<DictData>(), &d);
  if (!st) return std::unexpected(st.error());
  return Done(db_.Exec(*st));
}

}  // namespace dictdb
