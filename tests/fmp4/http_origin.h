// A loopback HTTP server in front of one of our segment handlers (HLS, DASH), for tests that
// let ffmpeg read our output over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>

#include "platform/http/server.h"

namespace fmp4peer {

template <class Handler>
class Origin {
 public:
  explicit Origin(Handler& h) {
    // As the server does at start: a segment goes out with sendfile(), and a player that has
    // closed its connection (ffprobe leaves mid-segment) must cost an EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = [&h](http::Request& r, http::ResponseWriter& w) { h.ServeHTTP(w, r); };
    srv_ = std::make_unique<http::Server>(std::move(o));
    http::Error e = srv_->Listen();
    EXPECT_FALSE(e) << e.Text();
    serve_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  ~Origin() {
    srv_->Shutdown(std::chrono::seconds(5));
    serve_.wait();
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + path; }

 private:
  std::unique_ptr<http::Server> srv_;
  std::future<http::Error> serve_;
};

}  // namespace fmp4peer
