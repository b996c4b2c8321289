// Peers of the pull bridge's tests, all on loopback: an event loop of a few threads, the
// GStreamer RTSP camera, scripted TCP sources, a black hole and a stand-in for the stream
// server's control API that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/pkg/logger/capture.h"
#include "pkg/pullcms/pullcms.h"
#include "tests/support/child_process.h"

namespace pullcms::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An event loop of three threads, so that the bridge meets real concurrency.
class Loop {
 public:
  Loop() : guard_(io.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  void Run(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::use_future).get(); }
  asio::any_io_executor ex() { return io.get_executor(); }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A port nothing listens on (refused at once).
inline unsigned short ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

inline std::string Local(unsigned short port, const std::string& path = "/live") {
  return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

// Listens and never accepts: the handshake completes in the kernel, nothing is ever read or
// answered.
class BlackHole {
 public:
  BlackHole() : a_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  unsigned short port() const { return a_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor a_;
};

// Connections of a stand-in server, closed when the server goes (on its strand, where they
// all run).
struct Peers {
  std::mutex mu;
  std::vector<std::weak_ptr<tcp::socket>> socks;
  void Add(const std::shared_ptr<tcp::socket>& s) {
    std::lock_guard l(mu);
    socks.push_back(s);
  }
  void CloseAll() {
    std::lock_guard l(mu);
    for (auto& w : socks)
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
  }
};

// A TCP source that answers each request (text up to an empty line) with the answer the
// script gives (an empty answer closes). It keeps the requests it read.
class Scripted {
 public:
  using Answer = std::function<std::string(const std::string& request, int index)>;
  Scripted(asio::any_io_executor ex, Answer answer, unsigned short port = 0) : st_(std::make_shared<State>(ex, port)) {
    st_->answer = std::move(answer);
    asio::co_spawn(asio::make_strand(ex), acceptLoop(st_), asio::detached);
  }
  ~Scripted() {
    asio::post(st_->a.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->a.close(ec);
      st->peers.CloseAll();
    });
  }
  unsigned short port() const { return st_->port; }
  std::vector<std::string> Requests() {
    std::lock_guard l(st_->mu);
    return st_->requests;
  }

 private:
  struct State {
    State(asio::any_io_executor ex, unsigned short p)
        : a(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v4::loopback(), p)),
          port(a.local_endpoint().port()) {}
    tcp::acceptor a;
    unsigned short port;
    Answer answer;
    Peers peers;
    std::mutex mu;
    std::vector<std::string> requests;
  };
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->a.async_accept(kTuple);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      st->peers.Add(s);
      asio::co_spawn(s->get_executor(), serve(st, s), asio::detached);
    }
  }
  static asio::awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> sock) {
    std::string buf;
    for (int i = 0;; ++i) {
      auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, 65536), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string req = buf.substr(0, n);
      buf.erase(0, n);
      {
        std::lock_guard l(st->mu);
        st->requests.push_back(req);
      }
      std::string out = st->answer(req, i);
      if (out.empty()) co_return;
      auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(out), kTuple);
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> st_;
};

// The stream server's control API as far as the bridge uses it: every request is kept
// (request line, body); with `fail` set the connection closes without an answer.
class ControlAPI {
 public:
  struct Request {
    std::string line, body;
  };
  explicit ControlAPI(asio::any_io_executor ex) : st_(std::make_shared<State>(ex)) {
    asio::co_spawn(st_->a.get_executor(), acceptLoop(st_), asio::detached);
  }
  ~ControlAPI() {
    asio::post(st_->a.get_executor(), [st = st_] {
      boost::system::error_code ec;
      st->a.close(ec);
      st->peers.CloseAll();
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(st_->port); }
  std::vector<Request> Requests() {
    std::lock_guard l(st_->mu);
    return st_->requests;
  }
  void SetReply(std::string body) {
    std::lock_guard l(st_->mu);
    st_->reply = std::move(body);
  }
  void SetFail(bool f) { st_->fail = f; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex)
        : a(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          port(a.local_endpoint().port()) {}
    tcp::acceptor a;
    unsigned short port;
    Peers peers;
    std::atomic<bool> fail{false};
    std::mutex mu;
    std::vector<Request> requests;
    std::string reply = R"({"code":10000,"msg":"succ","data":{"stream_name":"x","session_id":"s"}})";
  };
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->a.async_accept(kTuple);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      st->peers.Add(s);
      asio::co_spawn(s->get_executor(), serve(st, s), asio::detached);
    }
  }
  static size_t ContentLength(const std::string& head) {
    std::string lower;
    for (char ch : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }
  static asio::awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> sock) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, 65536), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      size_t length = ContentLength(head);
      if (buf.size() < length) {
        std::string rest(length - buf.size(), '\0');
        auto [rec, r] = co_await asio::async_read(*sock, asio::buffer(rest), kTuple);
        if (rec) co_return;
        buf += rest;
      }
      Request req{head.substr(0, head.find("\r\n")), buf.substr(0, length)};
      buf.erase(0, length);
      std::string body;
      {
        std::lock_guard l(st->mu);
        st->requests.push_back(req);
        body = st->reply;
      }
      if (st->fail) co_return;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(out), kTuple);
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> st_;
};

// The GStreamer RTSP camera with an open mount and a digest-protected one.
class Camera {
 public:
  static constexpr const char* kUser = "viewer";
  static constexpr const char* kPassword = "Zq7Secret9";
  static std::unique_ptr<Camera> Start() {
    auto c = std::make_unique<Camera>();
    auto p = testsupport::ChildProcess::Start(
        {"/usr/bin/python3", std::string(OMBRINO_SOURCE_DIR) + "/tests/support/gst_rtsp_camera.py", "--port", "0",
         "--mount", "/open=h264+aac", "--mount", std::string("/auth=h264+aac,auth=") + kUser + ":" + kPassword});
    if (!p) return nullptr;
    c->proc = std::move(*p);
    auto ready = c->proc->WaitFor("ready ", std::chrono::seconds(60));
    if (!ready) return nullptr;
    c->port = static_cast<unsigned short>(std::stoi(*ready));
    return c;
  }
  std::string Url(const std::string& path, const std::string& userinfo = "") const {
    return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port) + path;
  }
  std::unique_ptr<testsupport::ChildProcess> proc;
  unsigned short port = 0;
};

// Shared by every test of the binary: the camera takes a few seconds to start.
inline Camera* SharedCamera() {
  static std::unique_ptr<Camera> cam = Camera::Start();
  return cam.get();
}

// Answers every RTSP request with 200 OK (an online, open source).
inline std::string AlwaysOK(const std::string& req, int) {
  auto at = req.find("CSeq: ");
  std::string cseq = at == std::string::npos ? "1" : req.substr(at + 6, req.find("\r\n", at) - at - 6);
  return "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n";
}

// Keeps every status and stream event the bridge sends, in order.
class Recorder : public CMSer {
 public:
  asio::awaitable<void> OnStatusNotify(media::DeviceStatus s) override {
    std::lock_guard l(mu);
    statuses.push_back(s);
    co_return;
  }
  asio::awaitable<void> OnStreamNotify(StreamNotify e) override {
    std::lock_guard l(mu);
    events.push_back(e);
    co_return;
  }
  // "channel|online|reason" per status.
  std::vector<std::string> Statuses() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.ChannelID + "|" + (s.IsOnline ? "1" : "0") + "|" + s.Reason);
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.DeviceID + "/" + e.ChannelID + "|" + e.Reason);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu);
    statuses.clear();
    events.clear();
  }
  std::string Text() {
    std::string out;
    for (const auto& s : Statuses()) out += s + "\n";
    std::lock_guard l(mu);
    for (const auto& s : statuses) out += s.DeviceID + " " + s.Addr + "\n";
    for (const auto& e : events) out += e.Reason + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<media::DeviceStatus> statuses;
  std::vector<StreamNotify> events;
};

// The process's default logger replaced by a capture for the life of the object.
class CaptureLogs {
 public:
  CaptureLogs() : saved_(slog::Default()) { slog::SetDefault(slog::Logger(h)); }
  ~CaptureLogs() { slog::SetDefault(saved_); }
  std::string Text() {
    std::lock_guard l(h->mu);
    std::string out;
    for (const auto& line : h->lines) out += line + "\n";
    return out;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }
  std::shared_ptr<slog::CaptureHandler> h = std::make_shared<slog::CaptureHandler>();

 private:
  slog::Logger saved_;
};

}  // namespace pullcms::testing
