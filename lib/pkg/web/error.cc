#include "lib/pkg/web/error.h"

#include <cstdio>
#include <cstdlib>

namespace web {

namespace {
// Filled during start-up only (static initialisation), read-only afterwards.
std::map<std::string, std::string, std::less<>>& Registry() {
  static auto* r = new std::map<std::string, std::string, std::less<>>();
  return *r;
}
}  // namespace

Error NewError(std::string reason, std::string msg) {
  auto& r = Registry();
  if (r.contains(reason)) {
    std::fprintf(stderr, "错误码 %s 已经存在，请更换一个\n", reason.c_str());
    std::abort();
  }
  r.emplace(reason, msg);
  return Error(std::move(reason), std::move(msg));
}

std::string ReasonMessage(std::string_view reason) {
  auto& r = Registry();
  auto it = r.find(reason);
  return it == r.end() ? std::string() : it->second;
}

int Error::HTTPCode() const {
  if (reason_.empty()) return 200;
  if (reason_ == "ErrUnauthorizedToken") return 401;
  return 400;
}

std::string Error::Text() const {
  std::string s = msg_;
  for (const auto& d : details_) {
    s += ';';
    s += d;
  }
  return s;
}

}  // namespace web
