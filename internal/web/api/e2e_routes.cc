#include "internal/web/api/e2e_routes.h"

#include <stdexcept>

#include "lib/pkg/web/access.h"
#include "lib/pkg/web/response.h"

namespace api {
namespace {

struct EchoInput {
  std::string name;
  std::int64_t size = 0;
};

}  // namespace
}  // namespace api

OMB_REFLECT(api::EchoInput, OMB_FIELD(api::EchoInput, name, "Name", R"(json:"name")"),
            OMB_FIELD(api::EchoInput, size, "Size", R"(json:"size")"));

namespace api {

void RegisterE2ERoutes(http::RouterGroup& r, Usecase&) {
  r.POST("/e2e/echo", web::Public(), web::WarpH([](http::Context&, EchoInput* in) -> std::expected<EchoInput, web::Error> {
           if (in->name.empty()) return std::unexpected(web::ErrBadRequest.With("name 不能为空"));
           return *in;
         }));
  r.POST("/e2e/throw", web::Public(), [](http::Context&) { throw std::runtime_error("e2e failure"); });
}

}  // namespace api
