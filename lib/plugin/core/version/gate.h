// The start-up provider of the schema version gate: decides once whether the stores migrate.
#pragma once

#include <expected>
#include <string>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/db.h"

namespace version {

inline constexpr const char* kSchemaVersion = "0.2.32";
inline constexpr const char* kSchemaRemark = "增加报警表字段";

// The answer for every later store's migration. A database that a later build migrated is
// refused before anything is written; so is a failing migration of "versions".
std::expected<bool, std::string> NewVersion(orm::DB db, const slog::Logger& log,
                                            std::string_view target = kSchemaVersion,
                                            std::string_view remark = kSchemaRemark);

}  // namespace version
