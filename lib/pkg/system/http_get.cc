#include "lib/pkg/system/http_get.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sys {
namespace {

constexpr std::size_t kMaxResponse = 1 << 20;  // both services answer a few hundred bytes

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Deadline = std::chrono::steady_clock::time_point;

int MillisLeft(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFd(int fd, short events, Deadline d) {
  pollfd p{fd, events, 0};
  int left = MillisLeft(d);
  if (left == 0) return false;
  return ::poll(&p, 1, left) > 0;
}

std::expected<void, std::string> Connect(Fd& sock, const std::string& host, const std::string& port, Deadline d) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected("lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  std::string last = "dial " + host + ": no address";
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Fd s;
    s.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s.fd < 0) continue;
    int rc = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      if (!WaitFd(s.fd, POLLOUT, d)) {
        last = "dial " + host + ": i/o timeout";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err ? -1 : 0;
      errno = err;
    }
    if (rc < 0) {
      last = "dial " + host + ": " + std::strerror(errno);
      continue;
    }
    sock.fd = s.fd;
    s.fd = -1;
    return {};
  }
  return std::unexpected(last);
}

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// One connection, plain or TLS, with every operation bounded by the deadline.
class Conn {
 public:
  Conn(int fd, Deadline d) : fd_(fd), d_(d) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::expected<void, std::string> StartTLS(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return std::unexpected(SslError("tls"));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return std::unexpected(SslError("tls"));
    SSL_set_fd(ssl_, fd_);
    // An address is checked against the certificate's IP entries, a name against its DNS ones.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      if (!WaitSsl(rc)) return std::unexpected(SslError("tls handshake"));
    }
  }

  std::expected<void, std::string> WriteAll(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          if (!WaitSsl(static_cast<int>(n))) return std::unexpected(SslError("write"));
          continue;
        }
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if ((errno == EAGAIN || errno == EINTR) && WaitFd(fd_, POLLOUT, d_)) continue;
          return std::unexpected(std::string("write: ") + std::strerror(errno));
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<std::string, std::string> ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      long n;
      if (ssl_) {
        n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(ssl_, static_cast<int>(n));
          if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) break;
          if (!WaitSsl(static_cast<int>(n))) return std::unexpected(SslError("read"));
          continue;
        }
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
          if ((errno == EAGAIN || errno == EINTR) && WaitFd(fd_, POLLIN, d_)) continue;
          if (errno == EAGAIN) return std::unexpected("read: i/o timeout");
          return std::unexpected(std::string("read: ") + std::strerror(errno));
        }
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxResponse) return std::unexpected("response too large");
    }
    return out;
  }

 private:
  bool WaitSsl(int rc) {
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return WaitFd(fd_, POLLIN, d_);
    if (e == SSL_ERROR_WANT_WRITE) return WaitFd(fd_, POLLOUT, d_);
    return false;
  }

  int fd_;
  Deadline d_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::expected<std::string, std::string> Dechunk(std::string_view b) {
  std::string out;
  for (;;) {
    auto eol = b.find("\r\n");
    if (eol == std::string_view::npos) return std::unexpected("bad chunked body");
    std::string_view size_line = b.substr(0, eol);
    if (auto semi = size_line.find(';'); semi != std::string_view::npos) size_line = size_line.substr(0, semi);
    std::size_t size = 0;
    if (size_line.empty() || size_line.size() > 8) return std::unexpected("bad chunk size");
    for (char c : size_line) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                         : -1;
      if (v < 0) return std::unexpected("bad chunk size");
      size = size * 16 + static_cast<std::size_t>(v);
    }
    b.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (b.size() < size + 2) return std::unexpected("short chunk");
    out.append(b.substr(0, size));
    b.remove_prefix(size + 2);
  }
}

}  // namespace

std::expected<HttpReply, std::string> ParseHttpResponse(std::string_view raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected("malformed HTTP response");
  std::string_view head = raw.substr(0, head_end);
  std::string_view body = raw.substr(head_end + 4);
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (!status_line.starts_with("HTTP/")) return std::unexpected("malformed HTTP response");
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return std::unexpected("malformed HTTP response");
  HttpReply r;
  r.status_text = std::string(status_line.substr(sp + 1));
  for (int i = 0; i < 3; ++i) {
    char c = status_line[sp + 1 + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("malformed HTTP status code");
    r.status = r.status * 10 + (c - '0');
  }
  bool chunked = false;
  long long length = -1;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") length = std::atoll(std::string(value).c_str());
  }
  if (chunked) {
    auto b = Dechunk(body);
    if (!b) return std::unexpected(b.error());
    r.body = std::move(*b);
  } else if (length >= 0) {
    if (static_cast<std::size_t>(length) > body.size()) return std::unexpected("unexpected EOF");
    r.body = std::string(body.substr(0, static_cast<std::size_t>(length)));
  } else {
    r.body = std::string(body);
  }
  return r;
}

std::expected<HttpReply, std::string> HttpGet(bool tls, std::string_view host_port, std::string_view target,
                                              std::chrono::milliseconds limit) {
  Deadline d = std::chrono::steady_clock::now() + limit;
  std::string host(host_port), port = tls ? "443" : "80";
  if (auto c = host.rfind(':'); c != std::string::npos && host.find(']') == std::string::npos && host.find(':') == c) {
    port = host.substr(c + 1);
    host.resize(c);
  }
  Fd sock;
  if (auto r = Connect(sock, host, port, d); !r) return std::unexpected(r.error());
  Conn conn(sock.fd, d);
  if (tls) {
    if (auto r = conn.StartTLS(host); !r) return std::unexpected(r.error());
  }
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host_port) +
                    "\r\nUser-Agent: Ombrino\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (auto r = conn.WriteAll(req); !r) return std::unexpected(r.error());
  auto raw = conn.ReadAll();
  if (!raw) return std::unexpected(raw.error());
  return ParseHttpResponse(*raw);
}

}  // namespace sys
