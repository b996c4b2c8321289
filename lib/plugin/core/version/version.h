// The schema version gate: one row per migration in the table "versions"; the newest row
// against the version this build carries decides whether the stores migrate at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/model.h"

namespace version {

struct Version {
  orm::Model model;
  std::string version;
  std::string remark;
  std::string TableName() const { return "versions"; }
};

class Storer {
 public:
  virtual ~Storer() = default;
  virtual orm::Status Add(Version& v) = 0;
  // The row with the highest id; an error when the table is missing, empty or unreadable.
  virtual orm::Status First(Version& v) = 0;
};

struct Core {
  std::shared_ptr<Storer> storer;
  std::shared_ptr<bool> IsMigrate;  // the last answer of IsAutoMigrate

  // True when the stores must migrate: no readable newest row, or target sorts after it.
  bool IsAutoMigrate(std::string_view target, std::string_view remark);
  orm::Status RecordVersion(std::string version, std::string remark);
};

// Each "."-part cut at its first "-" and left-padded with "0" to 3 characters, joined.
std::string versionToStr(std::string_view v);
// Normal forms of different length: true; else cmp(normal a, normal b).
bool compareVersionFunc(std::string_view a, std::string_view b,
                        const std::function<bool(std::string_view, std::string_view)>& cmp);
// True when stored names a later schema than target, part by part as numbers (a part's
// suffix from "-" on ignored, missing parts counting as 0).
bool IsNewerVersion(std::string_view stored, std::string_view target);

}  // namespace version

OMB_REFLECT(version::Version, OMB_FIELD(version::Version, model, "", ""),
            OMB_FIELD(version::Version, version, "Version", ""), OMB_FIELD(version::Version, remark, "Remark", ""));
