// Bodies that the server sends from where they are (a shared buffer, an open file with
// sendfile) over every protocol: the same bytes as a copied body, many clients at once, and
// files that go away or are cut short while the answer is under way.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/test/server_fixture.h"

namespace http {
namespace {

using namespace http::testing;

// About a live segment's size; not a multiple of any buffer size.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct OpenFd {
  explicit OpenFd(int f) : fd(f) {}
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  ~OpenFd() { ::close(fd); }
  int fd;
};

std::shared_ptr<const OpenFd> Open(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_shared<const OpenFd>(fd);
}

fs::path WriteTemp(const std::string& name, const std::string& bytes) {
  fs::path p = TempDir() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Routes: /copied (a body copied as ever), /shared (a shared buffer), /file (an open file), /file-gone (the name removed
// before the answer goes out), /mixed (a shared buffer, then more bytes written after it),
// /part (a file range), /short (a file shorter than announced).
struct BodyRoutes {
  std::shared_ptr<const std::string> shared = std::make_shared<const std::string>(Pattern(307'201, 1));
  std::string file_bytes = Pattern(299'999, 2);
  fs::path file = WriteTemp("body_file", file_bytes);
  std::atomic<int> gone_seq{0};

  void Add(Router& r) {
    r.GET("/shared", [this](Context& c) {
      c.Writer().Headers().Set("Content-Type", "video/mp2t");
      c.Writer().WriteShared(*shared, shared);
    });
    auto whole = [this](Context& c) {
      auto f = Open(file);
      ASSERT_TRUE(f);
      c.Writer().Headers().Set("Content-Type", "video/mp2t");
      c.Writer().WriteFile(f->fd, 0, file_bytes.size(), f);
    };
    r.GET("/file", whole);
    r.HEAD("/file", whole);
    r.GET("/file-gone", [this](Context& c) {
      fs::path p = WriteTemp("gone_" + std::to_string(gone_seq++), file_bytes);
      auto f = Open(p);
      ASSERT_TRUE(f);
      fs::remove(p);  // a segment deleted by the segmenter while its request is answered
      c.Writer().WriteFile(f->fd, 0, file_bytes.size(), f);
    });
    r.GET("/copied", [this](Context& c) { c.Writer().Write(*shared); });
    r.GET("/mixed", [this](Context& c) {
      c.Writer().WriteShared(*shared, shared);
      c.Writer().Write("tail");
    });
    r.GET("/part", [this](Context& c) {
      auto f = Open(file);
      ASSERT_TRUE(f);
      c.Writer().WriteFile(f->fd, 1000, 5000, f);
    });
    r.GET("/short", [this](Context& c) {
      auto f = Open(file);
      ASSERT_TRUE(f);
      c.Writer().WriteFile(f->fd, 0, file_bytes.size() + 100'000, f);
    });
  }
};

TEST(ServerBody, SharedAndFileBodiesOverEveryProtocol) {
  Router r;
  BodyRoutes b;
  b.Add(r);
  TestServer plain(r);
  TestServer tls(r, {}, true);
  ServerOptions inline_opts;
  inline_opts.handler_threads = 0;
  TestServer on_loop(r, inline_opts);
  struct Proto {
    const char* name;
    std::vector<std::string> flags;
    TestServer* srv;
    bool tls;
  } protos[] = {
      {"h1", {"--http1.1"}, &plain, false},
      {"h1 on the loop", {"--http1.1"}, &on_loop, false},
      {"h2c", {"--http2-prior-knowledge"}, &plain, false},
      {"h1 tls", {"-k", "--http1.1"}, &tls, true},
      {"h2 tls", {"-k", "--http2"}, &tls, true},
  };
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/copied", *b.shared},
      {"/shared", *b.shared},
      {"/file", b.file_bytes},
      {"/file-gone", b.file_bytes},
      {"/mixed", *b.shared + "tail"},
      {"/part", b.file_bytes.substr(1000, 5000)},
  };
  for (const auto& p : protos) {
    for (const auto& c : cases) {
      auto args = p.flags;
      args.push_back(p.srv->Url(c.path, p.tls));
      auto res = Curl(args);
      EXPECT_EQ(res.status, 200) << p.name << " " << c.path;
      EXPECT_EQ(res.body.size(), c.want.size()) << p.name << " " << c.path;
      EXPECT_TRUE(res.body == c.want) << p.name << " " << c.path;
    }
    // HEAD: the length of the body, no body.
    auto args = p.flags;
    args.insert(args.end(), {"-I", p.srv->Url("/file", p.tls)});
    auto head = Curl(args);
    EXPECT_EQ(head.status, 200) << p.name;
    std::string fields = head.body;
    for (auto& ch : fields) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(fields.find("content-length: " + std::to_string(b.file_bytes.size())), std::string::npos)
        << p.name << "\n" << head.body;
  }
}

TEST(ServerBody, ManyKeepAliveClientsAtOnce) {
  Router r;
  BodyRoutes b;
  b.Add(r);
  ServerOptions o;
  o.loops = 3;
  TestServer s(r, o);
  constexpr int kClients = 24, kRequests = 12;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      int fd = Dial(s.server().Port());
      if (fd < 0) return;
      for (int k = 0; k < kRequests; ++k) {
        int pick = (i + k) % 3;
        const char* path = pick == 0 ? "/shared" : pick == 1 ? "/file" : "/file-gone";
        const std::string& want = pick == 0 ? *b.shared : b.file_bytes;
        if (KeepAliveGet(fd, path).body == want) good++;
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

// A file that ends before the announced length (cut short under us): the client gets what
// there was and then the close, never a hang, and the server serves on.
TEST(ServerBody, FileCutShortClosesTheConnection) {
  Router r;
  BodyRoutes b;
  b.Add(r);
  TestServer s(r);
  int fd = Dial(s.server().Port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /short HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got = ReadToClose(fd);
  ::close(fd);
  ASSERT_NE(got, "<timeout>");
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(b.file_bytes.size() + 100'000)), std::string::npos);
  EXPECT_TRUE(got.substr(head_end + 4) == b.file_bytes);

  auto again = Curl({s.Url("/file")});
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == b.file_bytes);
}

}  // namespace
}  // namespace http
