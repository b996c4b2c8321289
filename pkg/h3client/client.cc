#include "pkg/h3client/client.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include "lib/pkg/conc/executor_asio.h"
#include "pkg/h3client/h3_conn.h"
#include "platform/http/status.h"

namespace h3client {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr const char* kDeadline = "context deadline exceeded";

struct Target {
  std::string host;  // a name, or an address without brackets
  std::string port;
  std::string authority;
  std::string path;  // path and query
  bool is_name = false;
};

std::expected<Target, std::string> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected("parse \"" + url + "\": " + u.error().message());
  if (u->scheme() != "https") return std::unexpected("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  if (u->has_userinfo()) return std::unexpected("parse \"" + url + "\": user information in URL");
  Target t;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: t.host = u->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: t.host = u->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name:
      t.host = u->host_address();
      t.is_name = true;
      break;
    default: break;
  }
  if (t.host.empty()) return std::unexpected("http: no Host in request URL");
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  unsigned port = 0;
  auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (ec != std::errc() || end != t.port.data() + t.port.size() || port == 0 || port > 65535)
    return std::unexpected("parse \"" + url + "\": invalid port \"" + t.port + "\"");
  t.authority = std::string(u->encoded_authority());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string EpText(const udp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

struct Creds {
  gnutls_certificate_credentials_t c = nullptr;
  ~Creds() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

std::expected<std::shared_ptr<const Creds>, std::string> LoadCreds(const std::string& ca_file) {
  auto cr = std::make_shared<Creds>();
  if (int rv = gnutls_certificate_allocate_credentials(&cr->c); rv < 0) return std::unexpected(std::string("tls: ") + gnutls_strerror(rv));
  // A host without a system store still trusts the configured authority.
  gnutls_certificate_set_x509_system_trust(cr->c);
  if (!ca_file.empty()) {
    int n = gnutls_certificate_set_x509_trust_file(cr->c, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (n < 0) return std::unexpected("tls: read CA file " + ca_file + ": " + gnutls_strerror(n));
    if (n == 0) return std::unexpected("tls: no certificate in CA file " + ca_file);
  }
  return cr;
}

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}
  // Loaded once; a failure is tried again on the next request.
  std::expected<std::shared_ptr<const Creds>, std::string> Trust() {
    std::lock_guard lk(mu);
    if (creds) return creds;
    auto c = LoadCreds(opts.ca_file);
    if (c) creds = *c;
    return c;
  }
  const Options opts;
  std::mutex mu;
  std::shared_ptr<const Creds> creds;
  std::atomic<std::size_t> pending{0};
};

namespace {

// One request: resolve, then one QUIC connection per address until one answers, all on a
// strand of the timer loop. Every handler holds the exchange; the end closes what is open.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Client::Impl> owner, std::shared_ptr<const Creds> creds, Target t, Request req)
      : owner_(std::move(owner)), creds_(std::move(creds)), t_(std::move(t)), req_(std::move(req)),
        strand_(asio::make_strand(conc::TimerExecutor())), timer_(strand_), resolver_(strand_), sock_(strand_) {
    ++owner_->pending;
  }
  ~Exchange() { --owner_->pending; }

  std::future<Result> Future() { return promise_.get_future(); }
  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
  }

 private:
  void Begin() {
    timer_.expires_after(owner_->opts.timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish(std::unexpected(kDeadline));
    });
    if (!t_.is_name) {
      eps_.emplace_back(asio::ip::make_address(t_.host), static_cast<unsigned short>(std::stoi(t_.port)));
      return Attempt();
    }
    resolver_.async_resolve(t_.host, t_.port, udp::resolver::numeric_service,
                            [self = shared_from_this()](error_code ec, const udp::resolver::results_type& rs) {
                              if (self->done_) return;
                              if (ec) return self->Finish(std::unexpected("dial udp " + self->t_.host + ":" + self->t_.port + ": " + ec.message()));
                              for (const auto& r : rs) self->eps_.push_back(r.endpoint());
                              self->Attempt();
                            });
  }

  // The next address: a new socket and connection; what the last one said is kept.
  void Attempt() {
    if (done_) return;
    if (next_ >= eps_.size()) return Finish(std::unexpected(last_err_.empty() ? "dial udp: no address" : last_err_));
    udp::endpoint remote = eps_[next_++];
    ++attempt_;
    got_packet_ = false;
    conn_.reset();
    error_code ec;
    sock_.close(ec);
    sock_.open(remote.protocol(), ec);
    if (!ec) sock_.connect(remote, ec);  // connected: the peer's port-unreachable comes back as an error
    if (!ec) sock_.non_blocking(true, ec);
    udp::endpoint local = ec ? udp::endpoint() : sock_.local_endpoint(ec);
    if (ec) {
      last_err_ = "dial udp " + EpText(remote) + ": " + ec.message();
      return Attempt();
    }
    conn_ = std::make_shared<H3Conn>(strand_, local, remote, Events());
    if (auto err = conn_->StartClient(creds_->c, t_.host, t_.is_name); !err.empty()) return Finish(std::unexpected(err));
    Read();
  }

  H3Conn::Events Events() {
    std::weak_ptr<Exchange> w = weak_from_this();
    int a = attempt_;
    H3Conn::Events ev;
    ev.send = [w, a](std::span<const uint8_t> b) {
      auto s = w.lock();
      if (!s) return;
      error_code ec;
      s->sock_.send(asio::buffer(b.data(), b.size()), 0, ec);
      // Lost datagrams are QUIC's to repeat; a refusal ends this address.
      if (ec == asio::error::connection_refused)
        asio::post(s->strand_, [s, a, ec] { s->AfterFailure(a, "quic: write udp " + s->Path() + ": " + ec.message()); });
    };
    ev.ready = [w] {
      if (auto s = w.lock()) s->Send();
    };
    ev.headers = [w](int64_t sid, Fields f) {
      if (auto s = w.lock()) s->OnHeaders(sid, f);
    };
    ev.data = [w](int64_t sid, std::span<const uint8_t> d) {
      auto s = w.lock();
      if (!s || sid != s->sid_ || s->status_ == 0) return;
      std::size_t room = s->owner_->opts.max_body - std::min(s->owner_->opts.max_body, s->body_.size());
      s->body_.append(reinterpret_cast<const char*>(d.data()), std::min(room, d.size()));
    };
    ev.end = [w](int64_t sid) {
      auto s = w.lock();
      if (!s || sid != s->sid_) return;
      if (s->status_ == 0) return s->Finish(std::unexpected("http3: the stream ended without an answer"));
      s->Finish(s->Answer());
    };
    ev.stream_closed = [w](int64_t sid) {
      auto s = w.lock();
      if (s && sid == s->sid_) s->Finish(std::unexpected("http3: the server reset the request stream"));
    };
    ev.closed = [w, a](const std::string& why) {
      if (auto s = w.lock()) asio::post(s->strand_, [s, a, why] { s->AfterFailure(a, why); });
    };
    return ev;
  }

  void Read() {
    sock_.async_receive(asio::buffer(buf_), [self = shared_from_this(), a = attempt_](error_code ec, std::size_t n) {
      if (self->done_ || a != self->attempt_ || ec == asio::error::operation_aborted) return;
      if (ec) return self->AfterFailure(a, "quic: read udp " + self->Path() + ": " + ec.message());
      self->got_packet_ = true;
      self->conn_->OnPacket(std::span<const uint8_t>(self->buf_.data(), n));
      if (!self->done_ && a == self->attempt_) self->Read();
    });
  }

  // Another address is tried only when this one never answered at all.
  void AfterFailure(int a, const std::string& why) {
    if (done_ || a != attempt_) return;
    last_err_ = why;
    if (!got_packet_ && next_ < eps_.size()) return Attempt();
    Finish(std::unexpected(why));
  }

  void Send() {
    Fields f{{":method", req_.method}, {":scheme", "https"}, {":authority", t_.authority}, {":path", t_.path}};
    for (auto [k, v] : req_.headers) {
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Connection-level fields do not exist in HTTP/3; the length is this body's.
      if (k == "content-length" || k == "host" || k == "connection" || k == "transfer-encoding") continue;
      f.emplace_back(std::move(k), std::move(v));
    }
    if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT")
      f.emplace_back("content-length", std::to_string(req_.body.size()));
    auto sid = conn_->Request(f, std::move(req_.body));
    if (!sid) return Finish(std::unexpected(sid.error()));
    sid_ = *sid;
  }

  void OnHeaders(int64_t sid, const Fields& f) {
    if (sid != sid_ || done_ || status_ != 0) return;  // trailers are not kept
    int st = 0;
    for (const auto& [k, v] : f) {
      if (k != ":status") continue;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), st);
      if (ec != std::errc() || end != v.data() + v.size() || v.size() != 3) st = 0;
    }
    if (st < 100) return Finish(std::unexpected("http3: malformed response status"));
    if (st < 200) return;  // informational; the answer follows
    status_ = st;
    if (req_.read_body && !req_.read_body(st)) Finish(Answer());
  }

  Response Answer() {
    return Response{status_, std::to_string(status_) + " " + std::string(http::StatusText(status_)), std::move(body_)};
  }

  void Finish(Result r) {
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(r));
    // Out of whatever callback got here: the connection is closed from the strand itself.
    asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
  }

  void Teardown() {
    if (conn_) conn_->Close();  // the server hears it at once
    error_code ec;
    sock_.close(ec);
    timer_.cancel();
    resolver_.cancel();
    conn_.reset();
  }

  std::string Path() {
    error_code ec;
    auto l = sock_.local_endpoint(ec);
    auto r = sock_.remote_endpoint(ec);
    return EpText(l) + "->" + EpText(r);
  }

  std::shared_ptr<Client::Impl> owner_;
  std::shared_ptr<const Creds> creds_;
  Target t_;
  Request req_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  udp::resolver resolver_;
  udp::socket sock_;
  std::vector<udp::endpoint> eps_;
  std::size_t next_ = 0;
  int attempt_ = 0;
  bool got_packet_ = false;
  std::string last_err_;
  std::shared_ptr<H3Conn> conn_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  int64_t sid_ = -1;
  int status_ = 0;
  std::string body_;
  bool done_ = false;
  std::promise<Result> promise_;
};

}  // namespace

Client::Client(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}
Client::~Client() = default;

std::future<Result> Client::Start(Request req) {
  auto ready = [](Result r) {
    std::promise<Result> p;
    p.set_value(std::move(r));
    return p.get_future();
  };
  auto t = ParseTarget(req.url);
  if (!t) return ready(std::unexpected(t.error()));
  auto creds = impl_->Trust();
  if (!creds) return ready(std::unexpected(creds.error()));
  auto x = std::make_shared<Exchange>(impl_, std::move(*creds), std::move(*t), std::move(req));
  auto f = x->Future();
  x->Start();
  return f;
}

Result Client::Do(Request req) { return Start(std::move(req)).get(); }

std::size_t Client::Pending() const { return impl_->pending.load(); }

}  // namespace h3client
