// The router's rules and the browser interface as the application's handler serves them:
// redirects, the not-found reply, the public prefix, /cloud files, gzip and path checks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "internal/web/api/cloud.h"
#include "internal/web/api/http.h"
#include "internal/web/www/www.h"
#include "platform/http/test/test_writer.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using http::test::MakeRequest;
using http::test::RecordingWriter;

const std::string kNotFound = "\"来到了无人的荒漠\"";

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

struct Handler {
  conf::Bootstrap bc = conf::DefaultConfig();
  Usecase uc;
  HTTPHandler h;
  explicit Handler(std::string prefix = "", std::string www = "", std::vector<std::string> proxies = {}) {
    bc.Server.HTTP.TrustedProxies = std::move(proxies);
    bc.Server.PublicPrefix = std::move(prefix);
    bc.Server.WWWDir = std::move(www);
    bc.Server.HTTP.RespHead = {"X-A:1"};
    bc.Server.HTTP.Pprof.Enabled = true;
    uc.Conf = &bc;
    h = NewHTTPHandler(uc);
  }
  RecordingWriter Do(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string peer = "127.0.0.1") {
    auto req = MakeRequest(std::move(method), std::move(target));
    req.remote_ip = peer;
    for (auto& [k, v] : headers) req.header.Add(k, v);
    RecordingWriter w;
    h.router->ServeHTTP(req, w);
    return w;
  }
};

TEST(RouterRules, RedirectsNotFoundAndThePublicPrefix) {
  struct Case {
    std::string prefix, method, target;
    int status;
    std::string location;  // or the body when no redirect
  } cases[] = {
      {"", "GET", "/", 308, "/cloud"},
      {"", "GET", "/cloud", 301, "/cloud/"},  // trailing-slash redirect
      {"", "GET", "/nothing", 404, kNotFound},
      {"", "PUT", "/cloud/index.html", 404, kNotFound},  // known path, unknown method
      {"", "GET", "/debug/pprof", 301, "/debug/pprof/"},
      {"/x", "GET", "/x/", 308, "/x/cloud"},
      {"/x", "GET", "/x", 301, "/x/"},
      {"/x", "GET", "/", 404, kNotFound},
      {"/x", "GET", "/cloud/", 404, kNotFound},
      {"/x", "GET", "/x/debug/pprof/", 404, kNotFound},  // profiling stays at the root
      {"/x/", "GET", "/x/", 308, "/x/cloud"},
      {"/x/", "GET", "/x/cloud/", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix + " " + tc.method + " " + tc.target);
    Handler h(tc.prefix);
    auto w = h.Do(tc.method, tc.target);
    EXPECT_EQ(w.status, tc.status);
    if (tc.status >= 300 && tc.status < 400) EXPECT_EQ(w.header.Get("Location"), tc.location);
    else if (tc.status == 404) EXPECT_EQ(w.body, tc.location);
  }
  Handler h("/x");
  EXPECT_EQ(h.Do("GET", "/debug/pprof/").status, 200);  // loopback is on the allow-list
  // The redirect reads the prefix live.
  h.bc.Server.PublicPrefix = "/y/";
  EXPECT_EQ(h.Do("GET", "/x/").header.Get("Location"), "/y/cloud");
}

// The profiling allow-list checks the client address: a forwarding header claims nothing
// unless the peer is a trusted proxy.
TEST(RouterRules, ProfilingAllowListTrustsForwardingHeadersOnlyFromProxies) {
  struct Case {
    std::vector<std::string> proxies;
    std::string peer, forwarded;
    int status;
  } cases[] = {
      {{}, "127.0.0.1", "", 200},
      {{}, "10.0.0.5", "", 400},
      {{}, "10.0.0.5", "127.0.0.1", 400},
      {{"10.0.0.5"}, "10.0.0.5", "127.0.0.1", 200},
      {{"10.0.0.5"}, "10.0.0.5", "10.0.0.9", 400},
      {{"10.0.0.0/24"}, "10.0.1.5", "127.0.0.1", 400},
  };
  for (const auto& tc : cases) {
    Handler h("", "", tc.proxies);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.forwarded.empty()) headers.emplace_back("X-Forwarded-For", tc.forwarded);
    auto w = h.Do("GET", "/debug/pprof/", headers, tc.peer);
    EXPECT_EQ(w.status, tc.status) << tc.peer << " " << tc.forwarded << " " << w.body;
  }
}

TEST(Cloud, EmbeddedFilesCacheHeaderGzipAndNoGlobalChain) {
  Handler h;
  const std::string page(*www::Find("index.html"));
  auto get = h.Do("GET", "/cloud/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, page);
  EXPECT_EQ(get.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.header.Get("Cache-Control"), "max-age=180");
  EXPECT_FALSE(get.header.Has("X-A"));  // no global middleware here
  EXPECT_EQ(h.Do("GET", "/nothing").header.Get("X-A"), "1");
  EXPECT_EQ(h.Do("GET", "/cloud/index.html").body, page);
  auto head = h.Do("HEAD", "/cloud/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.header.Has("Cache-Control"));  // GET only

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
  } cases[] = {
      {{{"Accept-Encoding", "gzip, deflate"}}, true},
      {{{"Accept-Encoding", "br"}}, false},
      {{}, false},
      {{{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, false},
      {{{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.headers));
    auto w = h.Do("GET", "/cloud/index.html", tc.headers);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Encoding"), tc.gzip ? "gzip" : "");
    EXPECT_EQ(tc.gzip ? Gunzip(w.body) : w.body, page);
  }
  // A missing file is not the entry page.
  for (std::string target : {"/cloud/missing.js", "/cloud/assets/", "/cloud/index.html/x"}) {
    auto w = h.Do("GET", target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(Gunzip(w.body), kNotFound) << target;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cloud-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path path_;
};

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Cloud, WWWDirOverridesAndNoPathLeavesIt) {
  TempDir t;
  fs::path www = t.path_ / "www";
  Write(www / "index.html", "custom entry");
  Write(www / "sub" / "index.html", "sub entry");
  Write(www / "pic.png", "PNGDATA");
  Write(www / "app.js", "console.log(1)");
  Write(t.path_ / "secret.txt", "secret");
  fs::create_symlink(t.path_ / "secret.txt", www / "out.txt");
  fs::create_symlink(www / "app.js", www / "in.js");
  Handler h("", www.string());
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/cloud/", 200, "custom entry"},
      {"/cloud/sub/", 200, "sub entry"},
      {"/cloud/app.js", 200, "console.log(1)"},
      {"/cloud/in.js", 200, "console.log(1)"},  // a link inside the folder
      {"/cloud/out.txt", 404, kNotFound},        // a link out of it
      {"/cloud/../secret.txt", 404, kNotFound},
      {"/cloud/%2e%2e/secret.txt", 404, kNotFound},
      {"/cloud/sub/%2E%2E/%2e%2e/secret.txt", 404, kNotFound},
      {"/cloud/" + (t.path_ / "secret.txt").string(), 404, kNotFound},  // absolute
      {"/cloud/./app.js", 404, kNotFound},
      {"/cloud/sub", 404, kNotFound},  // a folder is no file
      {"/cloud/nothing.html", 404, kNotFound},
  };
  for (const auto& tc : cases) {
    auto w = h.Do("GET", tc.target);
    EXPECT_EQ(w.status, tc.status) << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.target;
  }
  auto png = h.Do("GET", "/cloud/pic.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.body, "PNGDATA");  // images go as they are
  EXPECT_EQ(png.header.Get("Content-Encoding"), "");
  auto js = h.Do("GET", "/cloud/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(js.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(js.body), "console.log(1)");
  EXPECT_EQ(js.header.Get("Content-Length"), "");
}

}  // namespace
}  // namespace api
