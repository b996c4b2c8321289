// Finds which fields of a configuration record a JSON document leaves out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace vornikjson {

extern const vornikerrors::Error ErrJson;  // "vornikjson: fxxk"

class Json {
 public:
  Json();
  ~Json();
  Json(Json&&) noexcept;
  Json& operator=(Json&&) noexcept;
  vornikerrors::Error Init(std::string_view doc);
  // True when every part of the dotted path exists, each part but the last naming an object.
  bool Exist(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_;
};

std::pair<Json, vornikerrors::Error> New(std::string_view doc);

namespace detail {
template <class T>
void Collect(const Json& j, const std::string& prefix, std::vector<std::string>& out) {
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    if (fd.embedded()) {
      if constexpr (fn::Reflected<M>) Collect<M>(j, prefix, out);
      return;
    }
    auto tag = fd.tag("json");
    if (!tag) return;
    std::string path = prefix.empty() ? std::string(*tag) : prefix + "." + std::string(*tag);
    if constexpr (fn::Reflected<M>) {
      Collect<M>(j, path, out);
    } else {
      if (!j.Exist(path)) out.push_back(std::move(path));
    }
  });
}
}  // namespace detail

// The dotted paths of the record's JSON-tagged fields that the document lacks, in walk order,
// without those starting with one of the ignored prefixes.
template <class T>
std::pair<std::vector<std::string>, vornikerrors::Error> CollectNotExistFields(
    std::string_view doc, const std::vector<std::string>& ignore_prefixes = {}) {
  auto [j, err] = New(doc);
  if (err) return {{}, err};
  using R = std::remove_cvref_t<std::remove_pointer_t<T>>;
  if constexpr (!fn::Reflected<R>) {
    return {{}, ErrJson};
  } else {
    std::vector<std::string> all, out;
    detail::Collect<R>(j, "", all);
    for (auto& p : all) {
      bool skip = false;
      for (auto& ig : ignore_prefixes)
        if (p.starts_with(ig)) skip = true;
      if (!skip) out.push_back(std::move(p));
    }
    return {out, {}};
  }
}

}  // namespace vornikjson
