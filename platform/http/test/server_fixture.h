// Helpers of the server tests: a server on a free loopback port, curl, raw sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "tests/support/process_dir.h"

namespace http::testing {

namespace fs = std::filesystem;

// Makes one shell word of s. Inside single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// status stays 0 when curl could not be started, and is also 0 when no response came, as curl then
// prints 000. connects counts the new connections the transfer needed.
struct CurlResult {
  int status = 0;
  std::string version;
  int connects = 0;
  std::string body;
};

// One folder per test process, removed with it.
inline fs::path TempDir() {
  // Created on first use and shared by all later calls; as a function-local static it lives until
  // the process exits.
  static const testsupport::ProcessDir dir("http_test");
  return dir.path;
}

// Runs curl through the shell and waits for it, at most 20 seconds per transfer. The body goes to
// a file and the -w line to standard output, so binary bodies cannot get mixed up with the numbers
// parsed below.
inline CurlResult Curl(const std::vector<std::string>& args) {
  static std::atomic<int> n{0};
  // The counter is atomic because tests call this from several threads, and each call needs its
  // own output file.
  fs::path out = TempDir() / ("body" + std::to_string(n++));
  std::string cmd = "curl -s -m 20 -o " + Quote(out.string()) + " -w '\\n%{http_code} %{http_version} %{num_connects}'";
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += " 2>/dev/null";
  CurlResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256] = {0};
  std::string meta;
  while (std::size_t k = fread(buf, 1, sizeof buf, p)) meta.append(buf, k);
  pclose(p);
  // One line per transfer; the last one counts.
  std::istringstream ss(meta.substr(meta.rfind('\n') == std::string::npos ? 0 : meta.rfind('\n') + 1));
  // A line such as "200 2 1" reads as status 200, HTTP version "2" and one new connection.
  ss >> r.status >> r.version >> r.connects;
  std::ifstream in(out, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  r.body = body.str();
  fs::remove(out);
  return r;
}

// Writes a self-signed certificate for 127.0.0.1 and its key.
inline void MakeCert(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, which leaves some room for the start time.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(x, name);
  // Signing comes after all the fields are set, because the signature covers them.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// Runs a server for the lifetime of the object. The constructor listens before it starts Serve on
// another thread, so the port is known and clients can connect as soon as it returns.
class TestServer {
 public:
  explicit TestServer(Router& r, ServerOptions o = {}, bool tls = false) {
    // Port 0 lets the system pick a free one; Url reads the real number back from the server. Any
    // addr or handler in the caller's options is replaced.
    o.addr = "127.0.0.1:0";
    o.handler = r.AsHandler();
    srv_ = std::make_unique<Server>(std::move(o));
    Error e;
    if (tls) {
      cert_ = TempDir() / "cert.pem";
      key_ = TempDir() / "key.pem";
      MakeCert(cert_, key_);
      e = srv_->ListenTLS(cert_, key_);
    } else {
      e = srv_->Listen();
    }
    // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_FALSE(e) << e.Text();
    serve_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  ~TestServer() {
    srv_->Shutdown(std::chrono::seconds(5));
    // The future is no longer valid if Wait has already taken its result, and waiting on it then
    // would be an error.
    if (serve_.valid()) serve_.wait();
  }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv_->Port()) + path;
  }
  Server& server() { return *srv_; }
  // Blocks until Serve returns and hands over its result. Call it once at most, because get
  // empties the future.
  Error Wait() { return serve_.get(); }

 private:
  std::unique_ptr<Server> srv_;
  std::future<Error> serve_;
  fs::path cert_, key_;
};

// The /hello answer ends with the Host value, which lets a raw client recognise the end of the
// body. /echo puts the announced length first: a chunked body "hello" has none and gives
// "-1:hello".
inline void Routes(Router& r) {
  r.GET("/hello/:name", [](Context& c) {
    c.String(200, "hello " + std::string(c.Param("name")) + " " + c.Req().proto + " " + (c.IsTLS() ? "tls" : "plain") + " " +
                      std::string(c.RemoteIP()) + " " + std::string(c.Host()));
  });
  r.POST("/echo", [](Context& c) {
    if (c.BodyTooLarge()) {
      c.String(400, "too large");
      return;
    }
    c.String(200, std::to_string(c.Req().content_length) + ":" + c.Body());
  });
}

// A connection to the server on the loopback, from src (a loopback address) when given.
inline int Dial(std::uint16_t port, const char* src = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding to src makes the client look like another peer, such as 127.0.0.2. The port is still
  // zero here, so the system picks the source port.
  if (src && (::inet_pton(AF_INET, src, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  // The same struct now becomes the destination, so the source address has to be overwritten.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Ten seconds without data make recv fail, so a server that never closes shows up as "<timeout>"
  // instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the server closes; returns what arrived, or "<timeout>".
inline std::string ReadToClose(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      // What had arrived before the timeout is dropped. Other errors, such as a reset, count as a
      // close and keep it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return "<timeout>";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Suits only requests after which the server closes the connection; on one kept alive, the read
// runs into the timeout.
inline std::string RawExchange(std::uint16_t port, const std::string& out) {
  int fd = Dial(port);
  if (fd < 0) return "connect failed";
  (void)!::write(fd, out.data(), out.size());
  std::string in = ReadToClose(fd);
  ::close(fd);
  return in;
}

struct Answer {
  int status = 0;  // 0: the connection failed or the answer was cut short
  std::string body;
};

// One HTTP/1.1 GET on an open keep-alive connection (answers with a Content-Length).
inline Answer KeepAliveGet(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos, want = 0;
  int status = 0;
  while (true) {
    // The head is parsed once, when its blank line has arrived; after that head_end marks the
    // start of the body.
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // "HTTP/1.1 200" is 12 characters long, and the status code starts at offset 9.
        if (in.size() < 12) return {};
        status = std::atoi(in.c_str() + 9);
        auto cl = in.find("Content-Length: ");
        // A match beyond the head belongs to the body and does not count. The search is
        // case-sensitive, so the field must be spelled exactly like this.
        if (cl == std::string::npos || cl > head_end) return {};
        want = std::stoul(in.substr(cl + 16));
        head_end += 4;
      }
    }
    // With the body starting at 80 and a length of 5, the answer is complete at 85 bytes. Anything
    // beyond is discarded, so send the next request only after this returns.
    if (head_end != std::string::npos && in.size() >= head_end + want) return {status, in.substr(head_end, want)};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace http::testing
