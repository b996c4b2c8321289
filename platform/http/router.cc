#include "platform/http/router.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace http {

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  segs.reserve(8);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto s = path.find('/');
    segs.push_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  return segs;
}

// Lexical clean of a slash path (".." and "." removed, duplicate slashes folded).
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> out;
  for (auto seg : Split(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  return r.empty() ? "/" : r;
}

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(rel));
  if (rel.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

struct Route {
  HandlersChain chain;
  std::string full_path;
  std::function<bool(const Request&)> on_loop;  // empty: always on the pool
};

struct Node;

// A segment that starts with static text and ends in a parameter ("logs:toggle"): the
// parameter takes the non-empty rest of the segment.
struct Infix {
  std::string text;
  std::string name;
  std::unique_ptr<Node> child;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::vector<Infix> infixes;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catch_name;
  std::unique_ptr<Route> route;
};

const Route* Match(const Node* n, const std::vector<std::string_view>& segs, std::size_t i, std::vector<Param>& params) {
  if (i == segs.size()) return n->route.get();
  std::string_view seg = segs[i];
  if (auto it = n->statics.find(seg); it != n->statics.end())
    if (const Route* r = Match(it->second.get(), segs, i + 1, params)) return r;
  for (const auto& x : n->infixes) {
    if (seg.size() <= x.text.size() || !seg.starts_with(x.text)) continue;
    params.push_back({x.name, std::string(seg.substr(x.text.size()))});
    if (const Route* r = Match(x.child.get(), segs, i + 1, params)) return r;
    params.pop_back();
  }
  if (n->param && !seg.empty()) {
    params.push_back({n->param_name, std::string(seg)});
    if (const Route* r = Match(n->param.get(), segs, i + 1, params)) return r;
    params.pop_back();
  }
  if (n->catchall && n->catchall->route) {
    std::string rest;
    for (std::size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params.push_back({n->catch_name, std::move(rest)});
    return n->catchall->route.get();
  }
  return nullptr;
}

}  // namespace

struct Router::Impl {
  std::map<std::string, Node, std::less<>> trees;
  HandlersChain no_route;
  bool redirect_trailing_slash = true;
  TrustedProxies trusted;
  std::vector<Router::RouteInfo> routes;
  std::map<std::string, Route*, std::less<>> by_pattern;  // "METHOD path" as registered

  const Route* Find(std::string_view method, std::string_view path, std::vector<Param>& params) const {
    auto t = trees.find(method);
    if (t == trees.end()) return nullptr;
    params.clear();
    return Match(&t->second, Split(path), 0, params);
  }
};

RouterGroup RouterGroup::GroupChain(std::string_view relative_path, HandlersChain handlers) const {
  RouterGroup g;
  g.router_ = router_;
  g.base_ = JoinPaths(base_, relative_path);
  g.handlers_ = handlers_;
  for (auto& h : handlers) g.handlers_.push_back(std::move(h));
  return g;
}

void RouterGroup::HandleChain(std::string_view method, std::string_view path, HandlersChain handlers) {
  HandlersChain all = handlers_;
  for (auto& h : handlers) all.push_back(std::move(h));
  router_->AddRoute(method, JoinPaths(base_, path), std::move(all));
}

Router::Router() : impl_(std::make_unique<Impl>()) { router_ = this; }
Router::~Router() = default;

void RouterGroup::OnLoop(std::string_view method, std::string_view path, std::function<bool(const Request&)> when) {
  router_->SetOnLoop(method, JoinPaths(base_, path), std::move(when));
}

void Router::RedirectTrailingSlash(bool on) { impl_->redirect_trailing_slash = on; }
void Router::SetTrustedProxies(TrustedProxies proxies) { impl_->trusted = std::move(proxies); }
void Router::SetNoRoute(HandlersChain h) { impl_->no_route = std::move(h); }

void Router::AddRoute(std::string_view method, std::string path, HandlersChain chain) {
  if (path.empty() || path.front() != '/') throw std::logic_error("path must begin with '/': " + path);
  Node* n = &impl_->trees[std::string(method)];
  auto segs = Split(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (n->param && n->param_name != name)
        throw std::logic_error("':" + name + "' in " + path + " conflicts with ':" + n->param_name + "'");
      if (!n->param) n->param = std::make_unique<Node>();
      n->param_name = name;
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the path: " + path);
      if (!n->catchall) n->catchall = std::make_unique<Node>();
      n->catch_name = std::string(seg.substr(1));
      n = n->catchall.get();
    } else if (auto colon = seg.find(':'); colon != std::string_view::npos) {
      std::string text(seg.substr(0, colon)), name(seg.substr(colon + 1));
      if (name.empty() || name.find(':') != std::string::npos)
        throw std::logic_error("bad parameter in segment '" + std::string(seg) + "' of " + path);
      auto it = std::find_if(n->infixes.begin(), n->infixes.end(), [&](const Infix& x) { return x.text == text; });
      if (it != n->infixes.end() && it->name != name)
        throw std::logic_error("':" + name + "' in " + path + " conflicts with ':" + it->name + "'");
      if (it == n->infixes.end()) {
        n->infixes.push_back({text, name, std::make_unique<Node>()});
        // Longer texts first: "screens:x" is tried before "screen:x".
        std::stable_sort(n->infixes.begin(), n->infixes.end(),
                         [](const Infix& a, const Infix& b) { return a.text.size() > b.text.size(); });
        it = std::find_if(n->infixes.begin(), n->infixes.end(), [&](const Infix& x) { return x.text == text; });
      }
      n = it->child.get();
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->route) throw std::logic_error("handlers are already registered for path '" + path + "' (" + std::string(method) + ")");
  std::string key = std::string(method) + " " + path;
  n->route = std::make_unique<Route>(Route{std::move(chain), path, {}});
  impl_->routes.push_back({std::string(method), std::move(path), &n->route->chain});
  impl_->by_pattern[std::move(key)] = n->route.get();
}

void Router::SetOnLoop(std::string_view method, const std::string& path, std::function<bool(const Request&)> when) {
  auto it = impl_->by_pattern.find(std::string(method) + " " + path);
  if (it == impl_->by_pattern.end()) throw std::logic_error("no route '" + path + "' (" + std::string(method) + ") to run on the loop");
  it->second->on_loop = std::move(when);
}

bool Router::RunsOnLoop(const Request& req) const {
  std::vector<Param> params;
  const Route* r = impl_->Find(req.method, req.path, params);
  return r && r->on_loop && r->on_loop(req);
}

std::function<bool(const Request&)> Router::OnLoopCheck() const {
  return [this](const Request& req) { return RunsOnLoop(req); };
}

std::vector<Router::RouteInfo> Router::Routes() const { return impl_->routes; }

void Router::ServeHTTP(Request& req, ResponseWriter& w) {
  Context c(req, w);
  c.SetTrustedProxies(&impl_->trusted);
  std::vector<Param> params;
  if (const Route* r = impl_->Find(req.method, req.path, params)) {
    c.Reset(&r->chain, r->full_path, std::move(params));
    c.Next();
    return;
  }
  if (impl_->redirect_trailing_slash && req.method != "CONNECT" && req.path != "/") {
    std::string other = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    if (impl_->Find(req.method, other, params)) {
      if (!req.raw_query.empty()) other += "?" + req.raw_query;
      c.Redirect(req.method == "GET" ? 301 : 307, other);
      return;
    }
  }
  HandlersChain chain = handlers_;
  for (auto& h : impl_->no_route) chain.push_back(h);
  w.WriteHeader(404);
  c.Reset(&chain, "", {});
  c.Next();
  if (!w.Written() && w.Status() == 404) {
    if (w.Headers().Get("Content-Type").empty()) w.Headers().Set("Content-Type", "text/plain");
    (void)w.WriteString("404 page not found");
  }
}

Handler Router::AsHandler() {
  return [this](Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

}  // namespace http
