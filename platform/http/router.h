// Router with route groups, middleware chains and path parameters.
//
// Threads: a Server runs a fixed pool of event-loop threads that own the sockets and parse
// and write messages. Handlers are plain synchronous functions and may block (database,
// files), so by default the server runs every handler on its handler pool, never on an event
// loop; the loop gets the finished answer back and writes it. A server whose handlers are
// all cheap and never block may set ServerOptions::handler_threads = 0 to run them inline on
// the loop; a single route says so with OnLoop (with ServerOptions::on_loop =
// router.OnLoopCheck()), sparing its requests the two hand-overs between loop and pool. A
// handler must not keep the Context or the Request after it returns.
//
//   http::Router r;
//   r.Use(Recovery());
//   auto api = r.Group("/api", Auth());
//   api.GET("/users/:id", GetUser);
//   api.GET("/files/*path", GetFile);   // Param("path") == "/a/b.txt"
//   http::Server srv({.addr = ":8080", .handler = r.AsHandler()});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/server.h"

namespace http {

class Router;

class RouterGroup {
 public:
  // A group below this one: prefix appended, middleware appended after this group's.
  template <class... H>
  RouterGroup Group(std::string_view relative_path, H&&... handlers) const {
    return GroupChain(relative_path, MakeChain(std::forward<H>(handlers)...));
  }
  template <class... H>
  RouterGroup& Use(H&&... middleware) {
    (handlers_.emplace_back(std::forward<H>(middleware)), ...);
    return *this;
  }

  template <class... H>
  void Handle(std::string_view method, std::string_view path, H&&... h) {
    HandleChain(method, path, MakeChain(std::forward<H>(h)...));
  }
  template <class... H> void GET(std::string_view p, H&&... h) { Handle("GET", p, std::forward<H>(h)...); }
  template <class... H> void POST(std::string_view p, H&&... h) { Handle("POST", p, std::forward<H>(h)...); }
  template <class... H> void PUT(std::string_view p, H&&... h) { Handle("PUT", p, std::forward<H>(h)...); }
  template <class... H> void PATCH(std::string_view p, H&&... h) { Handle("PATCH", p, std::forward<H>(h)...); }
  template <class... H> void DELETE(std::string_view p, H&&... h) { Handle("DELETE", p, std::forward<H>(h)...); }
  template <class... H> void HEAD(std::string_view p, H&&... h) { Handle("HEAD", p, std::forward<H>(h)...); }
  template <class... H> void OPTIONS(std::string_view p, H&&... h) { Handle("OPTIONS", p, std::forward<H>(h)...); }
  // Registers the route for every common method.
  template <class... H>
  void Any(std::string_view path, H&&... h) {
    HandlersChain c = MakeChain(std::forward<H>(h)...);
    for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) HandleChain(m, path, c);
  }

  // Lets the registered route run on the connection's event loop for the requests that when
  // accepts (a cheap look at the request, on the loop). Only for handlers, middleware included,
  // that never block: no disk read, no lock held for long, no wait on another thread, no
  // streamed Flush. Every other request of the route, and every other route, runs on the pool.
  void OnLoop(std::string_view method, std::string_view path, std::function<bool(const Request&)> when);

  const std::string& BasePath() const { return base_; }

  RouterGroup GroupChain(std::string_view relative_path, HandlersChain handlers) const;
  void HandleChain(std::string_view method, std::string_view path, HandlersChain handlers);

 protected:
  RouterGroup() = default;
  template <class... H>
  static HandlersChain MakeChain(H&&... h) {
    HandlersChain c;
    c.reserve(sizeof...(h));
    (c.emplace_back(std::forward<H>(h)), ...);
    return c;
  }

  Router* router_ = nullptr;
  std::string base_ = "/";
  HandlersChain handlers_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handlers for requests that match no route (after the global middleware); default 404.
  template <class... H>
  void NoRoute(H&&... h) { SetNoRoute(MakeChain(std::forward<H>(h)...)); }
  // Answers a path that differs from a route only by a trailing slash with a redirect (on by default).
  void RedirectTrailingSlash(bool on);
  // The peers whose "X-Forwarded-For" / "X-Real-IP" count for Context::ClientIP (none by
  // default). Set before serving.
  void SetTrustedProxies(TrustedProxies proxies);

  void ServeHTTP(Request& req, ResponseWriter& w);
  // The router as the server's handler; the router must outlive the server.
  Handler AsHandler();

  struct RouteInfo {
    std::string method;
    std::string path;  // the pattern as registered ("/users/:username")
    const HandlersChain* handlers = nullptr;  // the whole chain, group steps first; lives with the router
  };
  // Every registered route, in registration order.
  std::vector<RouteInfo> Routes() const;

  // Whether the request's route lets it run on the loop (see RouterGroup::OnLoop).
  bool RunsOnLoop(const Request& req) const;
  // RunsOnLoop as the server's ServerOptions::on_loop; the router must outlive the server.
  std::function<bool(const Request&)> OnLoopCheck() const;

  // Used by the groups.
  void AddRoute(std::string_view method, std::string path, HandlersChain chain);
  void SetOnLoop(std::string_view method, const std::string& path, std::function<bool(const Request&)> when);

 private:
  void SetNoRoute(HandlersChain h);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
