#include "internal/web/api/cloud.h"

#include <sys/stat.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/web/www/www.h"
#include "lib/pkg/system/system.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/writer.h"

namespace api {
namespace {

constexpr int kCacheControlMaxAge = 180;

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    part = part.substr(0, part.find(';'));
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.size() == token.size()) {
      bool same = true;
      for (std::size_t i = 0; i < part.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(part[i])) == std::tolower(static_cast<unsigned char>(token[i]));
      if (same) return true;
    }
  }
  return false;
}

std::string GzipBytes(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Segments of a request path under /cloud: nothing that walks up, stays put or hides a NUL.
bool CleanSegments(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == ".." || seg == ".") return false;
    if (seg.empty() && end != std::string_view::npos) return false;  // "//"
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string IndexFor(std::string_view path) {
  std::string p(path.starts_with('/') ? path.substr(1) : path);
  if (p.empty() || p.back() == '/') p += "index.html";
  return p;
}

void ServeEmbedded(http::Context& c, std::string_view path) {
  std::string name = IndexFor(path);
  auto data = www::Find(name);
  if (!data) return NotFound(c);
  c.Data(200, http::MimeByExt(name), *data);
}

}  // namespace

void NotFound(http::Context& c) { c.JSONText(404, "\"来到了无人的荒漠\""); }

std::string ResolveUnder(const std::string& root, std::string_view path) {
  if (!CleanSegments(path)) return {};
  char real_root[PATH_MAX];
  if (!::realpath(root.c_str(), real_root)) return {};
  std::string full = std::string(real_root) + "/" + IndexFor(path);
  char real[PATH_MAX];
  if (!::realpath(full.c_str(), real)) return {};
  std::string_view r(real), base(real_root);
  if (base != "/" && (!r.starts_with(base) || r.size() <= base.size() || r[base.size()] != '/')) return {};
  struct stat st {};
  if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return real;
}

bool GzipWanted(const http::Request& req) {
  if (!HasToken(req.header.Get("Accept-Encoding"), "gzip")) return false;
  if (HasToken(req.header.Get("Connection"), "upgrade") || !req.header.Get("Upgrade").empty()) return false;
  if (req.header.Get("Accept").find("text/event-stream") != std::string_view::npos) return false;
  for (std::string_view ext : {".png", ".gif", ".jpeg", ".jpg"})
    if (std::string_view(req.path).ends_with(ext)) return false;
  return true;
}

http::HandlerFunc Gzip() {
  return [](http::Context& c) {
    if (!GzipWanted(c.Req())) return c.Next();
    http::ResponseWriter& original = c.Writer();
    web::EtagWriter capture(original);
    c.SetWriter(capture);
    struct Restore {
      http::Context& c;
      http::ResponseWriter& w;
      ~Restore() { c.SetWriter(w); }
    } restore{c, original};
    c.Next();
    auto& h = original.Headers();
    h.Set("Vary", "Accept-Encoding");
    if (capture.body.empty()) {
      if (!original.Written()) original.WriteHeaderNow();
      return;
    }
    std::string packed = GzipBytes(capture.body);
    if (packed.empty()) {
      (void)original.Write(capture.body);
      return;
    }
    h.Set("Content-Encoding", "gzip");
    h.Del("Content-Length");
    (void)original.Write(packed);
  };
}

void RegisterCloud(http::RouterGroup& r, const conf::Bootstrap* bc, std::string www_dir) {
  auto cache = [](http::Context& c) {
    if (c.Method() == "GET") c.Header("Cache-Control", "max-age=" + std::to_string(kCacheControlMaxAge));
  };
  auto cloud = r.Group("/cloud", web::Public(), Gzip(), cache);
  std::string root;
  if (!www_dir.empty()) {
    auto abs = sys::Abs(www_dir);
    root = abs ? *abs : www_dir;
  }
  auto serve = [root](http::Context& c) {
    std::string_view path = c.Param("filepath");
    if (root.empty()) {
      if (!CleanSegments(path)) return NotFound(c);
      return ServeEmbedded(c, path);
    }
    std::string file = ResolveUnder(root, path);
    if (file.empty()) return NotFound(c);
    c.File(file);
  };
  cloud.GET("/*filepath", serve);
  cloud.HEAD("/*filepath", serve);
  r.GET("/", web::Public(), [bc](http::Context& c) {
    std::string prefix = bc ? bc->Server.PublicPrefix : std::string();
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    c.Redirect(308, prefix + "/cloud");
  });
}

}  // namespace api
