#include "internal/web/api/middleware.h"

#include <openssl/evp.h>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/writer.h"

namespace api {

http::HandlerFunc AddRespHead(std::vector<std::string> entries) {
  std::vector<std::pair<std::string, std::string>> heads;
  for (const auto& e : entries) {
    auto colon = e.find(':');
    if (colon == std::string::npos) heads.emplace_back(e, "");
    else if (e.find(':', colon + 1) == std::string::npos) heads.emplace_back(e.substr(0, colon), e.substr(colon + 1));
  }
  return [heads = std::move(heads)](http::Context& c) {
    // Set on the writer's header directly: an empty value is a header too.
    for (const auto& [k, v] : heads) c.Writer().Headers().Set(k, v);
    c.Next();
  };
}

http::HandlerFunc Cors(std::function<std::vector<std::string>()> allow_origins) {
  return [allow_origins = std::move(allow_origins)](http::Context& c) {
    std::string origin(c.GetHeader("Origin"));
    std::string host(c.Host());
    if (origin.empty() || origin == "http://" + host || origin == "https://" + host) return c.Next();
    std::vector<std::string> list = allow_origins ? allow_origins() : std::vector<std::string>{};
    bool wildcard = !list.empty() && list.front() == "*";
    bool named = false;
    for (const auto& o : list) named = named || o == origin;
    if (!wildcard && !named) {
      c.AbortWithStatus(403);
      return;
    }
    auto& h = c.Writer().Headers();
    if (named) {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Vary", "Origin");
    } else {
      h.Set("Access-Control-Allow-Origin", "*");
    }
    if (c.Method() == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
      h.Set("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
      h.Set("Access-Control-Max-Age", "43200");
      h.Del("Vary");
      h.Add("Vary", "Origin");
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

http::HandlerFunc EtagHandler() {
  return [](http::Context& c) {
    http::ResponseWriter& original = c.Writer();
    web::EtagWriter held(original);
    c.SetWriter(held);
    struct Restore {
      http::Context& c;
      http::ResponseWriter& w;
      ~Restore() { c.SetWriter(w); }
    } restore{c, original};
    c.Next();
    c.SetWriter(original);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(held.body.data(), held.body.size(), digest, &n, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (unsigned int i = 0; i < n; ++i) {
      tag += kHex[digest[i] >> 4];
      tag += kHex[digest[i] & 15];
    }
    tag += '"';
    if (c.GetHeader("If-None-Match") == tag) {
      original.WriteHeader(304);
      original.WriteHeaderNow();
      return;
    }
    original.Headers().Set("ETag", tag);
    if (auto w = original.Write(held.body); !w) slog::Error("write err", slog::String("err", w.error().message()));
  };
}

}  // namespace api
