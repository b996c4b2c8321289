// The dictionary store over the database, and its seeding from the embedded seed files.
#pragma once

#include <string_view>

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/dict/dict.h"

namespace dictdb {

class DB final : public dict::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes both tables when migrate is set; the error stops start-up.
  orm::Status AutoMerge(bool migrate);
  // Inserts each listed record whose id is set and not yet stored; stored rows stay as they
  // are. The first failure ends the loop.
  orm::Status CreateOrInitDictType(std::vector<dict::DictType>& list);
  orm::Status CreateOrInitDictData(std::vector<dict::DictData>& list);

  orm::Status AddDictType(dict::DictType& t) override;
  orm::Status DeleteDictType(const std::string& code) override;
  orm::Result<int64_t> FindDictType(std::vector<dict::DictType>& out, const std::string& name, int limit,
                                    int offset) override;
  orm::Status GetDictTypeByCode(dict::DictType& out, const std::string& code) override;
  orm::Status GetDictTypeByID(dict::DictType& out, const std::string& id) override;
  orm::Status UpdateTypeByID(const std::string& id, const std::string& name) override;

  orm::Status AddDictData(dict::DictData& d) override;
  orm::Status DeleteDictData(const std::string& id) override;
  orm::Result<int64_t> FindDictData(std::vector<dict::DictData>& out, const std::string& code,
                                    const std::string& label) override;
  orm::Status GetDictDataByID(dict::DictData& out, const std::string& id) override;
  orm::Status GetDictDataByType(std::vector<dict::DictData>& out, const std::string& code) override;
  orm::Status SaveDictData(dict::DictData& d) override;
};

// The embedded seed files "dict_type.json" and "dict_data.json".
std::string_view SeedTypes();
std::string_view SeedDatas();

// Reads both seed files into the store; a failure is logged at error level and never stops
// the start.
void Seed(DB& store, const slog::Logger& log);

}  // namespace dictdb
