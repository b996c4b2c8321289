#include "lib/pkg/web/validator.h"

namespace web {

void Validator::AddError(const std::string& field, const std::string& complaint) { errors_.try_emplace(field, complaint); }

void Validator::Check(bool ok, const std::string& field, const std::string& complaint) {
  if (!ok) AddError(field, complaint);
}

std::vector<std::string> Validator::List() const {
  std::vector<std::string> out;
  out.reserve(errors_.size());
  for (const auto& [f, c] : errors_) out.push_back(f + " " + c);
  return out;
}

std::optional<Error> Validator::Result() const {
  if (Valid()) return std::nullopt;
  return ErrBadRequest.With(List());
}

}  // namespace web
