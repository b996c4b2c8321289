/*
 * Opens the database described by the options, on PostgreSQL or SQLite depending on the DSN. A DSN
 * that doesn't start with "postgres" is taken as a file path below config_dir. For SQLite, SetupDB
 * also creates the folder before it calls orm::New.
 */
#include "internal/data/data.h"

#include <filesystem>
#include <vector>

namespace data {
namespace {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it; with none left it is kept in a relative path and
      // dropped at the root. So "../x/../y" gives "../y" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A leading slash in b doesn't replace a: "conf" and "/d/a.db" give "conf/d/a.db".
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::pair<orm::Dialector, bool> getDialector(const DatabaseOptions& opts, std::string_view dsn) {
  if (dsn.size() >= 8 && dsn.starts_with("postgres")) return {orm::Postgres(std::string(dsn)), false};
  return {orm::SQLite(JoinPath(opts.config_dir, dsn)), true};
}

orm::Result<orm::DB> SetupDB(const DatabaseOptions& opts, orm::LogFunc log) {
  auto [dialector, is_sqlite] = getDialector(opts, opts.dsn);
  orm::Config cfg;
  cfg.debug = opts.debug;
  cfg.dialector = dialector;
  cfg.conn_max_lifetime = opts.conn_max_lifetime;
  cfg.slow_threshold = opts.slow_threshold;
  cfg.log = std::move(log);
  if (is_sqlite) {
    // SQLite allows one writer at a time, so a single connection makes users of this pool take
    // turns.
    cfg.max_idle_conns = 1;
    cfg.max_open_conns = 1;
    // The folder that will hold the file, with a mode that can be entered; errors show when
    // the file is opened.
    auto dir = std::filesystem::path(dialector.dsn).parent_path();
    std::error_code ec;
    // create_directories returns true only if it made a folder, so the mode of an existing one
    // isn't changed.
    if (!dir.empty() && std::filesystem::create_directories(dir, ec))
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  } else {
    cfg.max_idle_conns = opts.max_idle_conns;
    cfg.max_open_conns = opts.max_open_conns;
  }
  return orm::New(cfg);
}

}  // namespace data
