// Dictionaries: small editable code lists for the browser's choice lists. A type has a code
// and a name; each row belongs to a type by that code. Default types and rows are protected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/pkg/conc/map.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/pager.h"

namespace dict {

// Table "dict_types".
struct DictType {
  std::string ID;  // the code, for every type made through the API or seeded
  std::string Code;
  std::string Name;
  orm::Time CreatedAt, UpdatedAt;
  bool IsDefault = false;

  std::string TableName() const { return "dict_types"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// Table "dict_datas".
struct DictData {
  std::string ID;  // code "_" value when made through the API; never changed
  std::string Label, Value;
  int64_t Sort = 0;
  std::string Remark;
  bool Enabled = true;
  orm::Time CreatedAt, UpdatedAt;
  bool IsDefault = false;
  std::string Code, Flag;

  std::string TableName() const { return "dict_datas"; }
  void BeforeCreate() { CreatedAt = UpdatedAt = orm::Now(); }
  void BeforeUpdate() { UpdatedAt = orm::Now(); }
};

// One cache entry: the rows of a code.
struct DictDataInfo {
  std::string Type;
  std::vector<DictData> Data;
};

struct AddDictTypeInput {
  std::string Code, Name;
};
struct EditDictTypeInput {
  std::string Name;
};
struct FindDictTypeInput {
  std::string Name;
  web::PagerFilter pager;
};
struct CreateDictDataInput {
  std::string Code, Label, Value;
  int64_t Sort = 0;
  bool Enabled = false;
  std::string Remark, Flag;
};
using EditDictDataInput = CreateDictDataInput;
struct FindDictDataInput {
  std::string Code, Flag, Label;
};

// Failures are the ORM's (not-found and duplicate-key included), unchanged.
class TypeStorer {
 public:
  virtual ~TypeStorer() = default;
  virtual orm::Status AddDictType(DictType& t) = 0;
  // The types and the rows of the code, in one transaction.
  virtual orm::Status DeleteDictType(const std::string& code) = 0;
  // A page by id; the total of all matching types.
  virtual orm::Result<int64_t> FindDictType(std::vector<DictType>& out, const std::string& name, int limit,
                                            int offset) = 0;
  virtual orm::Status GetDictTypeByCode(DictType& out, const std::string& code) = 0;
  virtual orm::Status GetDictTypeByID(DictType& out, const std::string& id) = 0;
  // The name column only: no hook runs, updated_at stays.
  virtual orm::Status UpdateTypeByID(const std::string& id, const std::string& name) = 0;
};

class DataStorer {
 public:
  virtual ~DataStorer() = default;
  virtual orm::Status AddDictData(DictData& d) = 0;
  virtual orm::Status DeleteDictData(const std::string& id) = 0;
  // Every matching row by sort, no paging; their count.
  virtual orm::Result<int64_t> FindDictData(std::vector<DictData>& out, const std::string& code,
                                            const std::string& label) = 0;
  virtual orm::Status GetDictDataByID(DictData& out, const std::string& id) = 0;
  virtual orm::Status GetDictDataByType(std::vector<DictData>& out, const std::string& code) = 0;
  // Every column of the row, by its key.
  virtual orm::Status SaveDictData(DictData& d) = 0;
};

class Storer : public TypeStorer, public DataStorer {};

template <class T>
using Res = std::expected<T, web::Error>;
using Status = std::expected<void, web::Error>;

// A value copied into every holder; all copies share the one cache.
class Core {
 public:
  Core() = default;
  Core(std::shared_ptr<TypeStorer> types, std::shared_ptr<DataStorer> datas, slog::Logger log);
  explicit operator bool() const { return typeStore_ != nullptr; }

  Res<DictType> AddDictType(AddDictTypeInput in) const;
  Status EditDictType(const std::string& id, const std::string& name) const;
  Status DeleteDictType(const std::string& id) const;
  Res<std::pair<std::vector<DictType>, int64_t>> FindDictType(const FindDictTypeInput& in) const;
  Res<DictData> AddDictData(CreateDictDataInput in) const;
  Res<DictData> EditDictData(EditDictDataInput in, const std::string& id) const;
  Status DeleteDictData(const std::string& id) const;
  // The rows whose flag equals the input's exactly; the count of code and label matches.
  Res<std::pair<std::vector<DictData>, int64_t>> FindDictData(const FindDictDataInput& in) const;
  // Refreshes the cache entry of the code.
  Status LoadDictData(const std::string& code) const;
  // The cached rows of a code (filled only by LoadDictData).
  std::optional<DictDataInfo> Cached(const std::string& code) const;

 private:
  Status checkDictData(const DictData& d) const;

  std::shared_ptr<conc::Map<std::string, DictDataInfo>> dType_;
  std::shared_ptr<TypeStorer> typeStore_;
  std::shared_ptr<DataStorer> dataStore_;
  slog::Logger log_;
};

}  // namespace dict

OMB_REFLECT(dict::DictType, OMB_FIELD(dict::DictType, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(dict::DictType, Code, "Code", R"(json:"code")"),
            OMB_FIELD(dict::DictType, Name, "Name", R"(json:"name" gorm:"notNull;default:''")"),
            OMB_FIELD(dict::DictType, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(dict::DictType, UpdatedAt, "UpdatedAt", R"(json:"updated_at")"),
            OMB_FIELD(dict::DictType, IsDefault, "IsDefault", R"(json:"is_default")"));
OMB_REFLECT(dict::DictData, OMB_FIELD(dict::DictData, ID, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(dict::DictData, Label, "Label", R"(json:"label" gorm:"notNull;default:''")"),
            OMB_FIELD(dict::DictData, Value, "Value", R"(json:"value" gorm:"notNull;default:''")"),
            OMB_FIELD(dict::DictData, Sort, "Sort", R"(json:"sort" gorm:"notNull;default:0")"),
            OMB_FIELD(dict::DictData, Remark, "Remark", R"(json:"remark" gorm:"notNull;default:''")"),
            OMB_FIELD(dict::DictData, Enabled, "Enabled", R"(json:"enabled" gorm:"notNull;default:true")"),
            OMB_FIELD(dict::DictData, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(dict::DictData, UpdatedAt, "UpdatedAt", R"(json:"updated_at")"),
            OMB_FIELD(dict::DictData, IsDefault, "IsDefault", R"(json:"is_default" gorm:"notNull;default:false")"),
            OMB_FIELD(dict::DictData, Code, "Code", R"(json:"code" gorm:"notNull;default:''")"),
            OMB_FIELD(dict::DictData, Flag, "Flag", R"(json:"flag" gorm:"notNull;default:''")"));
OMB_REFLECT(dict::AddDictTypeInput, OMB_FIELD(dict::AddDictTypeInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(dict::AddDictTypeInput, Name, "Name", R"(json:"name")"));
OMB_REFLECT(dict::EditDictTypeInput, OMB_FIELD(dict::EditDictTypeInput, Name, "Name", R"(json:"name")"));
OMB_REFLECT(dict::FindDictTypeInput, OMB_FIELD(dict::FindDictTypeInput, Name, "Name", R"(json:"name" form:"name")"),
            OMB_FIELD(dict::FindDictTypeInput, pager, "", ""));
OMB_REFLECT(dict::CreateDictDataInput, OMB_FIELD(dict::CreateDictDataInput, Code, "Code", R"(json:"code")"),
            OMB_FIELD(dict::CreateDictDataInput, Label, "Label", R"(json:"label")"),
            OMB_FIELD(dict::CreateDictDataInput, Value, "Value", R"(json:"value")"),
            OMB_FIELD(dict::CreateDictDataInput, Sort, "Sort", R"(json:"sort")"),
            OMB_FIELD(dict::CreateDictDataInput, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(dict::CreateDictDataInput, Remark, "Remark", R"(json:"remark")"),
            OMB_FIELD(dict::CreateDictDataInput, Flag, "Flag", R"(json:"flag")"));
OMB_REFLECT(dict::FindDictDataInput, OMB_FIELD(dict::FindDictDataInput, Code, "Code", R"(json:"code" form:"code")"),
            OMB_FIELD(dict::FindDictDataInput, Flag, "Flag", R"(json:"flag" form:"flag")"),
            OMB_FIELD(dict::FindDictDataInput, Label, "Label", R"(json:"label" form:"label")"));
