/*
 * Cleans paths as plain text and anchors relative ones at the folder of the running program, not
 * at the working folder. Abs hands rooted input straight to Clean; other input is first joined to
 * the folder found through ExecutablePath and Dir.
 */
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "lib/pkg/system/system.h"

namespace sys {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // For "a/../.." the first ".." removes "a" and the second, with nothing left to remove, is
      // kept, giving "..". A kept ".." must not be popped, or "../.." would fold to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::expected<std::string, std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected("readlink /proc/self/exe: cannot find the program's file");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string Dir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string Executable() {
  auto p = ExecutablePath();
  if (!p) return ".";
  return Dir(*p);
}

std::expected<std::string, std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  auto p = ExecutablePath();
  if (!p) return std::unexpected(p.error());
  return Clean(Dir(*p) + "/" + std::string(path));
}

}  // namespace sys
