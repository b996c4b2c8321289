#include "pkg/gbcms/records.h"

#include <cctype>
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
  std::expected<std::pair<finder::File, std::int64_t>, std::string> opened = std::unexpected(std::string("invalid name"));
  if (RecordNameOK(name)) opened = records.OpenRegular(name);
  if (!opened) {
    c.String(404, "404 page not found");
    return;
  }
  // the name is checked above, so quoting it is enough for the header
  c.Header("Content-Disposition", "attachment;filename=\"" + std::string(name) + "\"");
  c.FileAt(opened->first.fd(), std::string(name));
}

}  // namespace gbcms
