// Collects field complaints of hand-written input checks; the first complaint of a field wins.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/web/error.h"

namespace web {

class Validator {
 public:
  void AddError(const std::string& field, const std::string& complaint);
  void Check(bool ok, const std::string& field, const std::string& complaint);
  bool Valid() const { return errors_.empty(); }
  // "field complaint", one per field.
  std::vector<std::string> List() const;
  // nullopt when valid, else ErrBadRequest with List() as details.
  std::optional<Error> Result() const;

 private:
  std::map<std::string, std::string> errors_;
};

inline Validator NewValidator() { return {}; }

}  // namespace web
