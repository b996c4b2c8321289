#include "pkg/brisal/h2client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/http/status.h"

namespace brisal {
namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 100));
}

struct Stream {
  std::string method, authority, path, req_body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::size_t sent = 0;
  int status = 0;
  std::string body;
  std::string err;
  bool done = false;
};

// Non-blocking TCP connect to host:port within the deadline; -1 and err on failure.
int Dial(const std::string& host, const std::string& port, Clock::time_point deadline, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    err = "dial tcp " + host + ":" + port + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          errno = ETIMEDOUT;
          break;
        }
        rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
          errno = ETIMEDOUT;
          break;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
        break;
      }
      if (errno == ETIMEDOUT) rc = -1;
    }
    if (rc != 0) {
      err = "dial tcp " + host + ":" + port + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

class Conn {
 public:
  Conn(int fd, std::size_t max_body) : fd_(fd), max_body_(max_body) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Conn::OnSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::OnClose);
    nghttp2_session_client_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
    last_used_ = Clock::now();
  }
  ~Conn() {
    nghttp2_session_del(s_);
    ::close(fd_);
  }

  // Reads what the server sent while nobody waited (a GOAWAY, the close of an idle
  // connection), so a connection that the server ended is not handed out again.
  bool Usable(std::chrono::seconds idle) {
    std::lock_guard lk(mu_);
    if (!dead_ && !pumping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ReadAvailable();
      if (!dead_ && !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) Fail("http2: server sent GOAWAY");
    }
    return !dead_ && (calls_ > 0 || Clock::now() - last_used_ < idle);
  }
  // Calls answered on this connection so far.
  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

  H2Response Call(std::shared_ptr<Stream> st, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    ++calls_;
    H2Response out = Run(lk, st, deadline);
    --calls_;
    last_used_ = Clock::now();
    return out;
  }

 private:
  H2Response Run(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Stream>& st, Clock::time_point deadline) {
    H2Response out;
    if (dead_) return out.err = err_, out;
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kScheme = "http";
    add(":method", st->method);
    add(":scheme", kScheme);
    add(":authority", st->authority);
    add(":path", st->path);
    for (const auto& [k, v] : st->headers) add(k, v);
    nghttp2_data_provider prd{};
    prd.read_callback = &Conn::ReadBody;
    bool with_body = !st->req_body.empty() || st->method == "POST" || st->method == "PUT";
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), with_body ? &prd : nullptr, st.get());
    if (id < 0) return out.err = nghttp2_strerror(id), out;
    streams_[id] = st;
    Flush();
    while (!st->done) {
      if (Clock::now() >= deadline) {
        // The stream stays registered until nghttp2 closes it.
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        Flush();
        out.err = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
        return out;
      }
      if (!pumping_) {
        pumping_ = true;
        PumpOnce(lk, deadline);
        pumping_ = false;
        cv_.notify_all();
      } else {
        cv_.wait_until(lk, deadline);
      }
    }
    if (!st->err.empty()) return out.err = st->err, out;
    ++answered_;
    out.status = st->status;
    out.status_text = std::to_string(st->status) + " " + std::string(http::StatusText(st->status));
    out.body = std::move(st->body);
    return out;
  }

 private:
  void Fail(std::string why) {
    if (dead_) return;
    dead_ = true;
    err_ = std::move(why);
    for (auto& [id, st] : streams_) {
      st->done = true;
      if (st->err.empty()) st->err = err_;
    }
    streams_.clear();
    cv_.notify_all();
  }
  void Flush() {
    if (dead_) return;
    if (int rc = nghttp2_session_send(s_); rc != 0) Fail(std::string("http2: ") + nghttp2_strerror(rc));
  }
  // One round of reading, with the lock released while waiting on the socket.
  void PumpOnce(std::unique_lock<std::mutex>& lk, Clock::time_point deadline) {
    short events = POLLIN | (nghttp2_session_want_write(s_) ? POLLOUT : 0);
    lk.unlock();
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, MillisUntil(deadline));
    int perr = errno;
    lk.lock();
    if (dead_) return;
    if (rc < 0) {
      if (perr != EINTR) Fail(std::string("poll: ") + std::strerror(perr));
      return;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
    Flush();
    if (!dead_ && !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) Fail("http2: server sent GOAWAY");
  }

  // Feeds nghttp2 what the socket holds now, without waiting.
  void ReadAvailable() {
    std::uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (ssize_t used = nghttp2_session_mem_recv(s_, buf, static_cast<std::size_t>(n)); used < 0)
          return Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used)));
        continue;
      }
      if (n == 0) return Fail("unexpected EOF");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
  }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* c = static_cast<Conn*>(user);
    for (;;) {
      ssize_t n = ::send(c->fd_, data, len, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return NGHTTP2_ERR_WOULDBLOCK;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int code = 0;
      for (size_t i = 0; i < valuelen && i < 3; ++i) code = code * 10 + (value[i] - '0');
      // An interim answer (1xx) is followed by the real one.
      if (code >= 200) st->status = code;
    }
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
    if (!st) return 0;
    if (st->body.size() + len > c->max_body_) {
      st->err = "http: response body too large";
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    if (st->err.empty()) st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = it->second;
    if (code != NGHTTP2_NO_ERROR && st->err.empty()) st->err = std::string("stream error: ") + nghttp2_http2_strerror(code);
    if (st->err.empty() && st->status == 0) st->err = "http2: no answer";
    st->done = true;
    c->streams_.erase(it);
    c->cv_.notify_all();
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void*);

  int fd_;
  std::size_t max_body_;
  nghttp2_session* s_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pumping_ = false;
  bool dead_ = false;
  std::string err_;
  int calls_ = 0;
  int answered_ = 0;
  Clock::time_point last_used_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
};

ssize_t Conn::ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                       void*) {
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(len, st->req_body.size() - st->sent);
  std::memcpy(buf, st->req_body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->req_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

struct H2Client::Impl {
  H2Options o;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Conn>> conns;
  std::map<std::string, Clock::time_point, std::less<>> failed;  // authority -> last failure

  std::shared_ptr<Conn> Get(const std::string& host, const std::string& port, Clock::time_point deadline,
                            std::string& err) {
    const std::string key = host + ":" + port;
    {
      std::lock_guard lk(mu);
      auto it = conns.find(key);
      if (it != conns.end() && it->second->Usable(o.idle_timeout)) return it->second;
    }
    int fd = Dial(host, port, std::min(deadline, Clock::now() + o.dial_timeout), err);
    if (fd < 0) return nullptr;
    auto c = std::make_shared<Conn>(fd, o.max_body);
    std::lock_guard lk(mu);
    auto& slot = conns[key];
    if (slot && slot->Usable(o.idle_timeout)) return slot;  // another call dialled first
    slot = c;
    return c;
  }
  H2Response Note(const std::string& authority, H2Response r) {
    std::lock_guard lk(mu);
    if (r.ok()) failed.erase(authority);
    else failed[authority] = Clock::now();
    return r;
  }
};

bool H2Client::Unreachable(std::string_view authority, std::chrono::milliseconds retry_after) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->failed.find(authority);
  return it != impl_->failed.end() && Clock::now() - it->second < retry_after;
}

H2Client::H2Client(H2Options o) : impl_(std::make_unique<Impl>()) { impl_->o = o; }
H2Client::~H2Client() = default;

std::size_t H2Client::Conns() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (auto& [k, c] : impl_->conns) n += c->Usable(impl_->o.idle_timeout);
  return n;
}

H2Response H2Client::Do(std::string_view method, std::string_view url, std::string_view body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  H2Response out;
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return out.err = "unsupported protocol scheme", out;
  std::string_view rest = url.substr(kHttp.size());
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string::npos) return out.err = "invalid host", out;
  std::string host = authority, port = "80";
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return out.err = "invalid host", out;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto deadline = Clock::now() + impl_->o.timeout;
  auto conn = impl_->Get(host, port, deadline, out.err);
  if (!conn) return impl_->Note(authority, out);
  auto st = std::make_shared<Stream>();
  st->method = std::string(method);
  st->authority = authority;
  st->path = std::move(path);
  st->req_body = std::string(body);
  for (auto& h : headers)
    for (auto& ch : h.first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  st->headers = std::move(headers);
  const int before = conn->Answered();
  out = conn->Call(st, deadline);
  // A kept connection that the server closed in the meantime fails the call before it was
  // read: once more on a new connection, within the same deadline.
  const bool idempotent = method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE";
  if (!out.ok() && idempotent && before > 0 && !conn->Usable(impl_->o.idle_timeout) && Clock::now() < deadline) {
    auto again = impl_->Get(host, port, deadline, out.err);
    if (!again) return impl_->Note(authority, out);
    auto retry = std::make_shared<Stream>();
    retry->method = st->method;
    retry->authority = st->authority;
    retry->path = st->path;
    retry->req_body = st->req_body;
    retry->headers = st->headers;
    out = again->Call(retry, deadline);
  }
  return impl_->Note(authority, out);
}

H2Client& SharedClient() {
  static H2Client* c = new H2Client();  // lives for the process: calls may run during exit
  return *c;
}

std::string EscapePathSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace brisal
