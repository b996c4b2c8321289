// release.vaz.toml: the recording storage settings, read at start and rewritten through the
// control API. The codec with its comment lines is the storage package's.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/conf/path.h"
#include "vidadedav/pkg/logic/config.h"

namespace logic {
namespace {

std::atomic<int64_t> g_rewrites{0};
std::mutex g_write_mu;  // one rewrite at a time, so copies and file never interleave

std::string Cwd() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

}  // namespace

std::string ReleaseConfigPath() { return conf::JoinPath(Cwd(), ::storage::kReleaseConfigFile); }

std::expected<void, std::string> SetupConfig(Bootstrap& b) { return SetupConfig(b, ReleaseConfigPath()); }

std::expected<void, std::string> SetupConfig(Bootstrap& b, const std::string& path) {
  auto r = ::storage::ReadReleaseConfig(path);
  if (!r) return std::unexpected(r.error());
  b = std::move(*r);
  return {};
}

std::expected<void, std::string> WriteConfig(const Bootstrap& b) { return WriteConfig(b, ReleaseConfigPath()); }

std::expected<void, std::string> WriteConfig(const Bootstrap& b, const std::string& path) {
  std::lock_guard lock(g_write_mu);
  int64_t n = g_rewrites.fetch_add(1) + 1;
  if (n >= 9) g_rewrites.store(0);
  // The present file is copied, not moved: a rewrite that fails leaves it in place. No file
  // yet (first rewrite) uses the number up all the same.
  std::error_code ec;
  std::filesystem::copy_file(path, fmt::format("{}.{}", path, n), std::filesystem::copy_options::overwrite_existing,
                             ec);
  return ::storage::WriteReleaseConfig(path, b);
}

void ApplyStorageDefaults(Storage& s) {
  if (s.Days < 0) s.Days = 0;  // "0 or less": negative days count as unset too
  s.ApplyStartDefaults();
}

}  // namespace logic
