// Field descriptors for records: one description per record type serves the JSON codec,
// request binding, the ORM and the TOML writer, so no package hand-writes field lists twice.
//
//   struct User { int64_t id; std::string name; };
//   OMB_REFLECT(User,
//     OMB_FIELD(User, id, "ID", R"(json:"id" gorm:"primaryKey")"),
//     OMB_FIELD(User, name, "Name", R"(json:"name,omitempty" form:"name")"));
//
// The Go-style field name ("ID") is the default key where a tag gives none; an empty
// field name marks an embedded record whose fields count as the outer record's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace fn {

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view name;  // Go-style field name; empty: embedded record
  M T::*ptr;
  std::string_view tags;  // Go-style struct tags, e.g. json:"id,omitempty" gorm:"column:id"

  constexpr bool embedded() const { return name.empty(); }
  // The value of one tag key (json, form, gorm, toml, ...), or nullopt when absent.
  constexpr std::optional<std::string_view> tag(std::string_view key) const { return LookupTag(tags, key); }

  static constexpr std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view key) {
    std::size_t i = 0;
    while (i < tags.size()) {
      while (i < tags.size() && tags[i] == ' ') ++i;
      std::size_t colon = tags.find(':', i);
      if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') return std::nullopt;
      std::size_t end = tags.find('"', colon + 2);
      if (end == std::string_view::npos) return std::nullopt;
      if (tags.substr(i, colon - i) == key) return tags.substr(colon + 2, end - colon - 2);
      i = end + 1;
    }
    return std::nullopt;
  }
};

// Splits a tag value at its first comma: name part and options ("id,omitempty" -> "id", "omitempty").
constexpr std::pair<std::string_view, std::string_view> SplitTag(std::string_view v) {
  auto c = v.find(',');
  if (c == std::string_view::npos) return {v, {}};
  return {v.substr(0, c), v.substr(c + 1)};
}

// True when a comma-separated option list holds opt.
constexpr bool HasOption(std::string_view opts, std::string_view opt) {
  while (!opts.empty()) {
    auto c = opts.find(',');
    auto head = opts.substr(0, c);
    if (head == opt) return true;
    if (c == std::string_view::npos) break;
    opts.remove_prefix(c + 1);
  }
  return false;
}

template <class T>
struct Describe;  // specialised by OMB_REFLECT

template <class T>
concept Reflected = requires { Describe<T>::fields; };

// Calls f(field_descriptor, member_reference) for each described field, in order.
template <Reflected T, class F>
constexpr void ForEachField(T& obj, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd, obj.*(fd.ptr)), ...); }, Describe<T>::fields);
}
template <Reflected T, class F>
constexpr void ForEachField(const T& obj, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd, obj.*(fd.ptr)), ...); }, Describe<T>::fields);
}
// Calls f(field_descriptor) for each described field, without an object.
template <Reflected T, class F>
constexpr void ForEachFieldType(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, Describe<T>::fields);
}

}  // namespace fn

#define OMB_FIELD(T, member, name, tags) ::fn::Field<T, decltype(T::member)>{name, &T::member, tags}
#define OMB_REFLECT(T, ...)                                        \
  template <>                                                      \
  struct fn::Describe<T> {                                         \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);   \
  }
