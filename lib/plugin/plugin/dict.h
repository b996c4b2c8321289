// The dictionary routes: types under /dicts/types and rows under /dicts/datas, behind the
// middleware the HTTP API core passes (its authentication).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/pkg/web/jsonx.h"
#include "lib/plugin/core/dict/dict.h"
#include "platform/http/router.h"

namespace plugin {

struct idOutput {
  std::string ID;
};

class Dict {
 public:
  explicit Dict(dict::Core core) : core_(std::move(core)) {}

  std::expected<dict::DictType, web::Error> createDictType(http::Context& c, dict::AddDictTypeInput* in) const;
  std::expected<idOutput, web::Error> editDictType(http::Context& c, dict::EditDictTypeInput* in) const;
  std::expected<web::PageOutput<jsonx::Array<dict::DictType>>, web::Error> findDictType(
      http::Context& c, dict::FindDictTypeInput* in) const;
  std::expected<idOutput, web::Error> deleteDictType(http::Context& c) const;
  std::expected<dict::DictData, web::Error> CreateDictData(http::Context& c, dict::CreateDictDataInput* in) const;
  std::expected<web::PageOutput<jsonx::Array<dict::DictData>>, web::Error> FindDictData(
      http::Context& c, dict::FindDictDataInput* in) const;
  std::expected<dict::DictData, web::Error> EditDictData(http::Context& c, dict::EditDictDataInput* in) const;
  std::expected<idOutput, web::Error> DeleteDictData(http::Context& c) const;

 private:
  dict::Core core_;
};

void RegisterDict(http::RouterGroup& r, const dict::Core& core, std::vector<http::HandlerFunc> middlewares);

}  // namespace plugin

OMB_REFLECT(plugin::idOutput, OMB_FIELD(plugin::idOutput, ID, "ID", R"(json:"id")"));
