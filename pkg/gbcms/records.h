// The finished downloads of the download folder, served as attachments under
// GET "/gbrecords/*path". Only a plain file name of the folder itself is served, the kind the
// downloads make: a name that would climb out, name a sub-folder or a hidden file is not found.
#pragma once

#include <string_view>

#include "lib/pkg/finder/finder.h"
#include "platform/http/context.h"

namespace gbcms {

inline constexpr std::string_view kRecordsRoute = "/gbrecords/*path";

// Letters, digits, '_', '-' and '.', not starting with '.', at most 128 characters.
bool RecordNameOK(std::string_view name);
void ServeRecord(http::Context& c, const finder::Engine& records);

}  // namespace gbcms
