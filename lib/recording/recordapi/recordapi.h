// The recording-plan routes: templates, their channel bindings and the local recording
// folders. Handlers bind the input, call one operation of the record core and answer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/pkg/web/access.h"
#include "lib/recording/core/record/core.h"
#include "platform/http/router.h"

namespace recordapi {

// Writes an operation-log entry with the remark once the rest of the chain has answered.
class Loger {
 public:
  virtual ~Loger() = default;
  virtual http::HandlerFunc RecordLog(std::string remark) const = 0;
};

// Any value with RecordLog(std::string) (the operation log's route side) as a Loger.
template <class L>
class LogerOf final : public Loger {
 public:
  explicit LogerOf(L l) : l_(std::move(l)) {}
  http::HandlerFunc RecordLog(std::string remark) const override { return l_.RecordLog(std::move(remark)); }

 private:
  L l_;
};

// Registers the groups "/records/plans", "/records", "/storages" and "/strategies" under r,
// each with handlers (the authentication) in front. log may be null: no entries then.
// Plans are changed by levels 1 and 2; a recorded channel's folder is deleted by a caller
// that holds the channel (grants; null: levels 1 and 2 only).
void RegisterPlans(http::RouterGroup& r, record::Core core, std::shared_ptr<const Loger> log,
                   http::HandlersChain handlers, std::shared_ptr<const web::Grants> grants = nullptr);

}  // namespace recordapi
