// The route and middleware chain measured by the HTTP benchmarks: trace id, recovery, request
// counters, a group step that stores the identity, cache header, privilege gate and WarpH
// over a list input.
#pragma once

#include <random>
#include <string>

#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/pager.h"
#include "lib/pkg/web/response.h"
#include "platform/http/router.h"

namespace {

struct FindInput {
  web::PagerFilter pager;
  std::string Name;
  std::string DeviceID;
};
struct Item {
  std::string ID;
  std::string Name;
  bool Online = false;
  std::int64_t CreatedAt = 0;
};

}  // namespace

OMB_REFLECT(FindInput, OMB_FIELD(FindInput, pager, "", ""), OMB_FIELD(FindInput, Name, "Name", R"(form:"name")"),
            OMB_FIELD(FindInput, DeviceID, "DeviceID", R"(form:"device_id")"));
OMB_REFLECT(Item, OMB_FIELD(Item, ID, "ID", R"(json:"id")"), OMB_FIELD(Item, Name, "Name", R"(json:"name")"),
            OMB_FIELD(Item, Online, "Online", R"(json:"online")"), OMB_FIELD(Item, CreatedAt, "CreatedAt", R"(json:"created_at")"));

namespace {

std::string NewTraceID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t a = rng(), b = rng();
  std::string s(36, '-');
  int k = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    std::uint64_t& src = k < 16 ? a : b;
    s[i] = kHex[src & 15];
    src >>= 4;
    ++k;
  }
  return s;
}

}  // namespace

static void SetupRoutes(http::Router& r) {
  r.Use([](http::Context& c) {  // request logger's part: the trace id
    web::SetTraceID(c, NewTraceID());
    c.Next();
  });
  r.Use([](http::Context& c) {  // recovery
    try {
      c.Next();
    } catch (const std::exception&) {
      c.AbortWithStatus(500);
    }
  });
  r.Use(web::Mertics());
  auto api = r.Group("/api", [](http::Context& c) {
    c.Set("uid", std::int64_t{1});
    c.Set("level", 1);
    c.Next();
  });
  api.GET("/channels", web::CacheControlMaxAge(10), web::AuthLevel(2),
          web::WarpH([](http::Context&, FindInput* in) -> std::expected<web::PageOutput<std::vector<Item>>, web::Error> {
            web::PageOutput<std::vector<Item>> out;
            out.Total = 3;
            for (int i = 0; i < 3; ++i)
              out.Items.push_back({"3402000000132000000" + std::to_string(i), in->Name + std::to_string(i), i % 2 == 0, 1734200000 + i});
            return out;
          }));

}
