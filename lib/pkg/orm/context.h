// Ends the ORM's calls with a conc::Context: pass token() as their stop token. Header-only;
// the caller links conc.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "lib/pkg/conc/context.h"

namespace orm {

class ContextStop {
 public:
  explicit ContextStop(const conc::Context& ctx) : ctx_(ctx), src_(std::make_shared<std::stop_source>()) {
    id_ = ctx_.OnDone([src = src_] { src->request_stop(); });
  }
  ~ContextStop() {
    if (id_) ctx_.RemoveOnDone(id_);
  }
  ContextStop(const ContextStop&) = delete;
  ContextStop& operator=(const ContextStop&) = delete;

  std::stop_token token() const { return src_->get_token(); }

 private:
  conc::Context ctx_;
  std::shared_ptr<std::stop_source> src_;  // shared with the callback, which may outlive us briefly
  std::uint64_t id_ = 0;
};

}  // namespace orm
