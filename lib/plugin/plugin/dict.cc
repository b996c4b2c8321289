#include "lib/plugin/plugin/dict.h"

#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/time_codec.h"

namespace plugin {
namespace {

// The answers of the routes without input.
template <class F>
http::HandlerFunc Plain(F fn) {
  return [fn = std::move(fn)](http::Context& c) {
    auto r = fn(c);
    if (!r) return web::Fail(c, r.error());
    web::Success(c, *r);
  };
}

template <class T>
std::expected<idOutput, web::Error> IDOf(const std::expected<void, web::Error>& r, T id) {
  if (!r) return std::unexpected(r.error());
  return idOutput{std::string(id)};
}

}  // namespace

std::expected<dict::DictType, web::Error> Dict::createDictType(http::Context&, dict::AddDictTypeInput* in) const {
  return core_.AddDictType(*in);
}

std::expected<idOutput, web::Error> Dict::editDictType(http::Context& c, dict::EditDictTypeInput* in) const {
  const std::string id(c.Param("id"));
  return IDOf(core_.EditDictType(id, in->Name), id);
}

std::expected<web::PageOutput<jsonx::Array<dict::DictType>>, web::Error> Dict::findDictType(
    http::Context&, dict::FindDictTypeInput* in) const {
  auto r = core_.FindDictType(*in);
  if (!r) return std::unexpected(r.error());
  return web::PageOutput<jsonx::Array<dict::DictType>>{r->second, std::move(r->first)};
}

std::expected<idOutput, web::Error> Dict::deleteDictType(http::Context& c) const {
  const std::string id(c.Param("id"));
  return IDOf(core_.DeleteDictType(id), id);
}

std::expected<dict::DictData, web::Error> Dict::CreateDictData(http::Context&, dict::CreateDictDataInput* in) const {
  return core_.AddDictData(*in);
}

std::expected<web::PageOutput<jsonx::Array<dict::DictData>>, web::Error> Dict::FindDictData(
    http::Context&, dict::FindDictDataInput* in) const {
  auto r = core_.FindDictData(*in);
  if (!r) return std::unexpected(r.error());
  return web::PageOutput<jsonx::Array<dict::DictData>>{r->second, std::move(r->first)};
}

std::expected<dict::DictData, web::Error> Dict::EditDictData(http::Context& c, dict::EditDictDataInput* in) const {
  return core_.EditDictData(*in, std::string(c.Param("id")));
}

std::expected<idOutput, web::Error> Dict::DeleteDictData(http::Context& c) const {
  const std::string id(c.Param("id"));
  return IDOf(core_.DeleteDictData(id), id);
}

void RegisterDict(http::RouterGroup& r, const dict::Core& core, std::vector<http::HandlerFunc> middlewares) {
  auto api = std::make_shared<const Dict>(core);
  const http::HandlersChain chain(middlewares.begin(), middlewares.end());
  // Dictionaries are shared settings: levels 1 and 2 change them; everyone signed in reads.
  auto types = r.GroupChain("/dicts/types", chain);
  types.POST("", web::AuthLevel(2), web::WarpH([api](http::Context& c, dict::AddDictTypeInput* in) { return api->createDictType(c, in); }));
  types.PUT("/:id", web::AuthLevel(2), web::WarpH([api](http::Context& c, dict::EditDictTypeInput* in) { return api->editDictType(c, in); }));
  types.GET("", web::WarpH([api](http::Context& c, dict::FindDictTypeInput* in) { return api->findDictType(c, in); }));
  types.DELETE("/:id", web::AuthLevel(2), Plain([api](http::Context& c) { return api->deleteDictType(c); }));
  auto datas = r.GroupChain("/dicts/datas", chain);
  datas.POST("", web::AuthLevel(2), web::WarpH([api](http::Context& c, dict::CreateDictDataInput* in) { return api->CreateDictData(c, in); }));
  datas.GET("", web::WarpH([api](http::Context& c, dict::FindDictDataInput* in) { return api->FindDictData(c, in); }));
  datas.PUT("/:id", web::AuthLevel(2), web::WarpH([api](http::Context& c, dict::EditDictDataInput* in) { return api->EditDictData(c, in); }));
  datas.DELETE("/:id", web::AuthLevel(2), Plain([api](http::Context& c) { return api->DeleteDictData(c); }));
}

}  // namespace plugin
