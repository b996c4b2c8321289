// release.vaz.toml: toml++ reads it, our own writer keeps the comments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vidadedav/pkg/storage/storage.h"

namespace storage {

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The node under key, matched exactly first and then without regard to case.
const toml::node* Find(const toml::table& t, std::string_view key) {
  // If a table holds both Days and days, the exact spelling wins.
  if (auto* n = t.get(key)) return n;
  for (const auto& [k, v] : t) {
    std::string_view ks = k.str();
    if (ks.size() == key.size() &&
        std::equal(ks.begin(), ks.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &v;
  }
  return nullptr;
}

}  // namespace

std::expected<Bootstrap, std::string> DecodeReleaseConfig(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("toml: line {}: {}", e.source().begin.line, e.description()));
  }
  Bootstrap b;
  const toml::node* st = Find(root, "Storage");
  // A file without the table is valid and yields zero values; only a Storage key that is not a
  // table is an error.
  if (!st) return b;
  const toml::table* t = st->as_table();
  if (!t) return std::unexpected("toml: Storage is not a table");
  std::string err;
  fn::ForEachField(b.Storage, [&](const auto& fd, auto& v) {
    using V = std::decay_t<decltype(v)>;
    const toml::node* n = Find(*t, fd.name);
    // The callback cannot end the walk over the fields, so once an error is set the remaining ones
    // are skipped and the first error is the one reported.
    if (!n || !err.empty()) return;
    bool ok = true;
    if constexpr (std::is_same_v<V, std::string>) {
      if (auto s = n->value<std::string>()) v = *s; else ok = false;
    } else if constexpr (std::is_same_v<V, bool>) {
      if (auto x = n->value<bool>()) v = *x; else ok = false;
    } else if constexpr (std::is_same_v<V, float>) {
      // Asking for a double also accepts a TOML integer, so DiskUsageRatio = 90 is read as 90.0.
      if (auto x = n->value<double>()) v = static_cast<float>(*x); else ok = false;
    } else {
      // Integers are not converted from other types: Days = 7.0 is reported as the wrong type.
      if (n->is_integer()) v = static_cast<V>(**n->as_integer()); else ok = false;
    }
    if (!ok) err = fmt::format("toml: Storage.{} has the wrong type", fd.name);
  });
  if (!err.empty()) return std::unexpected(err);
  return b;
}

std::expected<Bootstrap, std::string> ReadReleaseConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(fmt::format("open {}: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return DecodeReleaseConfig(ss.str());
}

// Writes the fields in reflection order, each under its comment tag if it has one, in a form
// DecodeReleaseConfig reads back.
std::string EncodeReleaseConfig(const Bootstrap& b) {
  std::string out = "# 录像\n[Storage]\n";
  fn::ForEachField(b.Storage, [&](const auto& fd, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if (auto c = fd.tag("comment")) out += fmt::format("  # {}\n", *c);
    out += fmt::format("  {} = ", fd.name);
    if constexpr (std::is_same_v<V, std::string>) out += Quote(v);
    else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
    else if constexpr (std::is_same_v<V, float>) {
      // Formatted as a float, this gives the shortest text that reads back to the same value:
      // 85.95f becomes 85.95, and 50 becomes 50.0 after the next step. The n in the search set
      // keeps inf and nan from getting a suffix.
      std::string f = fmt::format("{}", v);
      if (f.find_first_of(".eEn") == std::string::npos) f += ".0";  // keep it a TOML float
      out += f;
    } else out += std::to_string(v);
    out += "\n";
  });
  return out;
}

std::expected<void, std::string> WriteReleaseConfig(const std::string& path, const Bootstrap& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  // A bare file name has no parent and needs no folder. Folders that already exist leave ec clear.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  // Placed beside the target so that the rename stays within one file system and replaces the old
  // file in one step; readers see either the old text or the new.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  std::string text = EncodeReleaseConfig(b);
  size_t done = 0;
  // write may accept only part of the text, so done marks where the next call continues. A call
  // interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The message is copied first because close and unlink may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("write {}: {}", tmp, e));
    }
    done += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  // The target takes over the temporary file's mode, so an older file's wider permissions do not
  // carry over.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename {}: {}", path, e));
  }
  return {};
}

}  // namespace storage
