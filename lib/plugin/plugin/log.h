// The route side of the operation log: the recorder middleware that routes take with their
// operation text, and GET /logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/plugin/core/log/log.h"
#include "platform/http/router.h"

namespace plugin {

inline constexpr std::size_t kMaxLogPath = 1024;      // bytes of the request URI kept
inline constexpr std::size_t kMaxLogUsername = 255;

class Log {
 public:
  explicit Log(oplog::Core core) : core_(std::move(core)) {}
  // Runs the rest of the chain, then records who called which method and URI (query values
  // of secret-named parameters removed). A failure that escapes the chain records nothing.
  http::HandlerFunc RecordLog(std::string remark) const;
  void find(http::Context& c) const;

 private:
  oplog::Core core_;
};

// The request URI as the entry keeps it: values of secret-named query parameters dropped,
// cut to kMaxLogPath bytes on a character boundary.
std::string LogPath(std::string_view target);

template <class... M>
void RegisterLog(http::RouterGroup& r, oplog::Core core, M&&... middlewares) {
  auto g = r.Group("/logs", std::forward<M>(middlewares)...);
  g.GET("", [api = Log(std::move(core))](http::Context& c) { api.find(c); });
}

}  // namespace plugin
