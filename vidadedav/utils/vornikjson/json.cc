/*
 * Keeps a parsed nlohmann JSON document behind a pointer, so that the header does not need that
 * library, and answers whether a dotted path exists in it.
 */
#include "vidadedav/utils/vornikjson/json.h"

#include <nlohmann/json.hpp>

namespace vornikjson {

const vornikerrors::Error ErrJson = vornikerrors::Error::New("vornikjson: fxxk");

struct Json::Impl {
  nlohmann::json m;
};

Json::Json() : m_(std::make_unique<Impl>()) {}
Json::~Json() = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(Json&&) noexcept = default;

vornikerrors::Error Json::Init(std::string_view doc) {
  // The false turns exceptions off: bad input yields a discarded value, and the document held
  // before stays as it was.
  auto v = nlohmann::json::parse(doc, nullptr, false);
  if (v.is_discarded()) return vornikerrors::Error::New("vornikjson: invalid JSON document");
  m_->m = std::move(v);
  return {};
}

bool Json::Exist(std::string_view path) const {
  const nlohmann::json* cur = &m_->m;
  for (;;) {
    auto dot = path.find('.');
    std::string part(path.substr(0, dot));
    if (!cur->is_object()) return false;
    auto it = cur->find(part);
    if (it == cur->end()) return false;
    // The last part only has to be present; its value may be null.
    if (dot == std::string_view::npos) return true;
    cur = &*it;
    path.remove_prefix(dot + 1);
  }
}

std::pair<Json, vornikerrors::Error> New(std::string_view doc) {
  Json j;
  auto err = j.Init(doc);
  return {std::move(j), err};
}

}  // namespace vornikjson
