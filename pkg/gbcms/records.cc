#include "pkg/gbcms/records.h"

#include <cctype>
#include <filesystem>
#include <string>

namespace gbcms {

bool RecordNameOK(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

void ServeRecord(http::Context& c, const finder::Engine& records) {
  std::string_view name = c.Param("path");
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::expected<std::string, std::string> path = std::unexpected(std::string("invalid name"));
  if (RecordNameOK(name)) path = records.Resolve(name);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) {
    c.String(404, "404 page not found");
    return;
  }
  // the name is checked above, so quoting it is enough for the header
  c.Header("Content-Disposition", "attachment;filename=\"" + std::string(name) + "\"");
  c.File(*path);
}

}  // namespace gbcms
