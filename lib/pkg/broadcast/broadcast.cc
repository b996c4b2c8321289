#include "lib/pkg/broadcast/broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/middleware.h"
#include "platform/http/buffered_writer.h"
#include "platform/http/router.h"

OMB_REFLECT(broadcast::Config,
            OMB_FIELD(broadcast::Config, Version, "Version", R"(json:"version")"),
            OMB_FIELD(broadcast::Config, WebAddr, "WebAddr", R"(json:"web_addr")"),
            OMB_FIELD(broadcast::Config, Mac, "Mac", R"(json:"mac")"),
            OMB_FIELD(broadcast::Config, Name, "Name", R"(json:"name")"));

namespace broadcast {

std::string ConfigJSON(const Config& c) { return jsonx::Marshal(c); }

http::Handler NewServerHandler(std::string version, std::string web_addr, std::string mac, std::string name,
                               NoticeFn on_notice) {
  auto r = std::make_shared<http::Router>();
  std::string cfg = ConfigJSON({std::move(version), std::move(web_addr), std::move(mac), std::move(name)});
  r->GET("/discover", [cfg](http::Context& c) { c.JSONText(200, cfg); });
  auto notice = [on_notice](bool online) {
    return [on_notice, online](http::Context& c) {
      std::printf("%s\n", online ? "remote online" : "remote offline");
      std::fflush(stdout);
      if (on_notice) on_notice(online, c.RemoteIP());
      c.JSONText(200, R"({"msg":"ok"})");
    };
  };
  r->POST("/notify/online", notice(true));
  r->POST("/notify/offline", notice(false));
  r->PUT("/ip", [](http::Context& c) { c.JSONText(400, R"({"msg":"未实现"})"); });
  return [r](http::Request& req, http::ResponseWriter& w) { r->ServeHTTP(req, w); };
}

// ---- endpoint ----

std::expected<std::shared_ptr<Conn>, std::string> Conn::NewServer(std::string version, std::string web_addr,
                                                                  std::string mac, std::string name,
                                                                  http::Handler handler, Options opt) {
  in_addr group{};
  if (::inet_pton(AF_INET, opt.group.c_str(), &group) != 1) return std::unexpected("invalid group " + opt.group);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    std::string e = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  };
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(opt.port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail("join group");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero) != 0) return fail("multicast loop");

  // The endpoint exists only with its socket: nothing half-built is ever closed.
  std::shared_ptr<Conn> c(new Conn());
  c->cfg_ = {std::move(version), std::move(web_addr), std::move(mac), std::move(name)};
  c->handler_ = std::move(handler);
  c->opt_ = opt;
  c->fd_ = fd;
  c->limiter_ = std::make_unique<web::RateLimiter>(opt.burst, opt.per_second);
  c->work_ = std::make_unique<conc::Chan<Datagram>>(opt.queue);
  // The threads hold no owning reference: Close (also from the destructor) joins them.
  Conn* self = c.get();
  c->reader_ = std::thread([self] { self->ReadLoop(); });
  for (int i = 0; i < 2; ++i) c->workers_.emplace_back([self] { self->Work(); });
  return c;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (closing_.exchange(true)) return;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
  if (reader_.joinable()) reader_.join();
  if (work_) work_->Close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lk(mu_);
  for (auto& [id, q] : pending_) q->Close();
  pending_.clear();
}

void Conn::ReadLoop() {
  auto last_sweep = std::chrono::steady_clock::now();
  for (;;) {
    Datagram d;
    d.data.resize(kDatagramSize);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (closing_) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      slog::Error(cfg_.Name + "read", slog::Err(std::strerror(errno)));
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    d.data.resize(static_cast<std::size_t>(n));
    if (n < 4) {
      slog::Error("bad request, n<4", slog::String("buf", d.data));
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d.from_ip = ip;
    d.from.assign(reinterpret_cast<unsigned char*>(&from), reinterpret_cast<unsigned char*>(&from) + sizeof from);
    // Requests cost an answer: a bounded number per source and second.
    if (!IsResponse(d.data) && !limiter_->Allow(d.from_ip)) continue;
    if (auto now = std::chrono::steady_clock::now(); now - last_sweep > std::chrono::seconds(30)) {
      limiter_->Sweep();
      last_sweep = now;
    }
    work_->TrySend(std::move(d));  // full: dropped
  }
}

void Conn::Work() {
  while (auto d = work_->Recv()) {
    conc::RunCatching(
        [&] {
          if (IsResponse(d->data)) HandleResponse(*d);
          else HandleRequest(*d);
        },
        [](const std::string& value, const std::string& stack) {
          slog::Error("broadcast", slog::Err(value), slog::String("stack", stack));
        });
  }
}

void Conn::HandleRequest(const Datagram& d) {
  auto req = ParseRequest(d.data);
  if (!req) {
    slog::Error("read request err", slog::Err(req.error()));
    return;
  }
  std::string id(req->header.Get("X-Request-Id"));
  req->remote_ip = d.from_ip;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(d.from.data());
  req->remote_addr = d.from_ip + ":" + std::to_string(ntohs(sa->sin_port));
  http::BufferedWriter w;
  handler_(*req, w);
  std::string body = w.body;
  std::string type(w.header.Get("Content-Type"));
  std::string msg = DumpResponse(w.status, type, id, body);
  if (msg.size() > kDatagramSize) {
    slog::Error("DumpResponse", slog::Err("response larger than one datagram"));
    return;
  }
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(d.from.data()),
               static_cast<socklen_t>(d.from.size())) < 0) {
    slog::Error("write faild", slog::Err(std::strerror(errno)));
  }
}

void Conn::HandleResponse(const Datagram& d) {
  auto r = ParseResponse(d.data);
  if (!r) {
    slog::Error("read response err", slog::Err(r.error()));
    return;
  }
  std::string id(r->header.Get("X-Request-Id"));
  WriteResponse(id, std::move(*r));
}

void Conn::WriteResponse(const std::string& id, Response r) {
  std::shared_ptr<conc::Chan<Response>> q;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    q = it->second;
  }
  q->TrySend(std::move(r));  // never waits, never under the mutex
}

void Conn::DelCallID(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->Close();
  pending_.erase(it);
}

std::expected<void, std::string> Conn::SendGroup(const std::string& msg) {
  if (fd_ < 0 || closing_) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(opt_.port));
  ::inet_pton(AF_INET, opt_.group.c_str(), &to.sin_addr);
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return std::unexpected(std::string("write udp: ") + std::strerror(errno));
  }
  return {};
}

std::expected<void, std::string> Conn::Notify(bool online) {
  return SendGroup(MakeRequest("POST", online ? "/notify/online" : "/notify/offline", NewRequestID()));
}

std::expected<void, std::string> Conn::Discover(std::string_view service, std::function<void(const Response&)> fn,
                                                std::chrono::milliseconds wait) {
  std::string id = NewRequestID();
  std::string target = "/discover";
  if (!service.empty()) {
    http::Values v;
    target += "?service=";
    for (unsigned char ch : service) {  // query escaping
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        target += static_cast<char>(ch);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        target += hex;
      }
    }
  }
  std::shared_ptr<conc::Chan<Response>> q;
  {
    std::lock_guard lk(mu_);
    auto& slot = pending_[id];
    if (!slot) slot = std::make_shared<conc::Chan<Response>>(10);
    q = slot;
  }
  if (auto r = SendGroup(MakeRequest("GET", target, id)); !r) {
    DelCallID(id);
    return r;
  }
  if (!fn) {
    fn = [](const Response& r) {
      std::printf(">>>>>>>>>>>>>>>>>> response\n%s\n", r.body.c_str());
      std::fflush(stdout);
    };
  }
  while (auto r = q->RecvFor(wait)) fn(*r);
  DelCallID(id);
  return {};
}

// ---- service ----

std::unique_ptr<Service> Service::Start(ServiceOptions opt) {
  std::unique_ptr<Service> s(new Service());
  if (!opt.enabled) return s;
  auto handler = NewServerHandler(opt.version, opt.web_addr, opt.mac, opt.name, opt.on_notice);
  auto conn = Conn::NewServer(opt.version, opt.web_addr, opt.mac, opt.name, std::move(handler), opt.net);
  if (!conn) {
    // Optional: the server runs on without it (loopback-only host, no multicast route,
    // port taken).
    slog::Warn("LAN discovery off", slog::Err(conn.error()));
    return s;
  }
  s->conn_ = *conn;
  std::tie(s->ctx_, s->cancel_) = conc::WithCancel(conc::Background());
  auto clock = opt.clock ? opt.clock : conc::SystemClockPtr();
  s->announcer_ = std::thread([conn = s->conn_, ctx = s->ctx_, clock] {
    for (int i = 0; i < 3; ++i) {
      if (auto r = conn->Notify(true); !r) slog::Error("notify", slog::Err(r.error()));
      if (!clock->Sleep(ctx, std::chrono::seconds(2))) return;
    }
  });
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
  if (closed_) return;
  closed_ = true;
  if (!conn_) return;
  cancel_();
  if (announcer_.joinable()) announcer_.join();
  if (auto r = conn_->Notify(false); !r) slog::Error("notify", slog::Err(r.error()));
  conn_->Close();
}

}  // namespace broadcast
