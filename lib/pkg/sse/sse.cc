#include "lib/pkg/sse/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "lib/pkg/sse/conn.h"

namespace sse {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool Protracted(std::string_view id) { return id.starts_with("protracted"); }

}  // namespace

struct Sub : std::enable_shared_from_this<Sub> {
  Sub(std::unique_ptr<Conn> c, std::string stream, std::size_t cap)
      : conn(std::move(c)), wake(conn->Executor()), streamID(std::move(stream)), cap(cap) {}
  std::unique_ptr<Conn> conn;
  asio::steady_timer wake;
  std::string streamID;
  std::size_t cap;
  std::mutex mu;
  std::deque<std::string> pending;
  bool closed = false;
  std::atomic<bool> left{false};

  // From any thread.
  void Push(std::string wire) {
    {
      std::lock_guard lk(mu);
      if (closed || pending.size() >= cap) return;
      pending.push_back(std::move(wire));
    }
    Poke();
  }
  void Shut() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
    }
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] {
      self->wake.cancel();
      self->conn->Close();
    });
  }
  void Poke() {
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] { self->wake.cancel(); });
  }
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Options opts;
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Sub>>, std::less<>> streams;

  void Leave(const std::shared_ptr<Sub>& s) {
    if (s->left.exchange(true)) return;
    std::vector<std::shared_ptr<Sub>> others;
    bool removed = false;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(s->streamID);
      if (it == streams.end()) return;
      auto& subs = it->second;
      // Gone already (the stream was removed, maybe made anew): nothing of it to take along.
      if (std::erase(subs, s) == 0) return;
      if (!Protracted(s->streamID)) {
        others = std::move(subs);
        streams.erase(it);
        removed = true;
      } else if (subs.empty()) {
        streams.erase(it);
      }
    }
    for (auto& o : others) o->Shut();
    if (removed && opts.OnUnsubscribe) opts.OnUnsubscribe(s->streamID);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<State> st, std::shared_ptr<Sub> s, std::string head) {
    // No co_await inside conditions: the compiler miscompiles them.
    if (!head.empty()) {
      error_code ec = co_await s->conn->Write(std::move(head));
      if (ec) {
        st->Leave(s);
        s->Shut();
        co_return;
      }
    }
    for (;;) {
      std::string batch;
      {
        std::lock_guard lk(s->mu);
        if (s->closed) break;
        for (auto& w : s->pending) batch += w;
        s->pending.clear();
      }
      if (batch.empty()) {
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      error_code ec = co_await s->conn->Write(std::move(batch));
      if (ec) break;
    }
    st->Leave(s);
    s->Shut();
  }

  static asio::awaitable<void> Reader(std::shared_ptr<State> st, std::shared_ptr<Sub> s) {
    co_await s->conn->Drain();
    st->Leave(s);
    s->Shut();
  }
};

std::string Format(const Event& e) {
  std::string out;
  out.reserve(e.Data.size() + e.ID.size() + e.Event.size() + 24);
  out += "id: ";
  out += e.ID;
  out += "\ndata: ";
  out += e.Data;
  out += '\n';
  if (!e.Event.empty()) {
    out += "event: ";
    out += e.Event;
    out += '\n';
  }
  out += '\n';
  return out;
}

Server::Server(Options o) : st_(std::make_shared<State>()) { st_->opts = std::move(o); }

Server::~Server() {
  std::map<std::string, std::vector<std::shared_ptr<Sub>>, std::less<>> all;
  {
    std::lock_guard lk(st_->mu);
    all.swap(st_->streams);
  }
  for (auto& [id, subs] : all)
    for (auto& s : subs) s->Shut();
}

void Server::CreateStream(const std::string& id) {
  std::lock_guard lk(st_->mu);
  st_->streams.try_emplace(id);
}

void Server::RemoveStream(const std::string& id) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    subs = std::move(it->second);
    st_->streams.erase(it);
  }
  for (auto& s : subs) s->Shut();
}

bool Server::StreamExists(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  return st_->streams.contains(id);
}

std::size_t Server::Subscribers(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->streams.find(id);
  return it == st_->streams.end() ? 0 : it->second.size();
}

void Server::Publish(const std::string& id, Event e) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    subs = it->second;
  }
  if (subs.empty()) return;
  std::string wire = Format(e);
  for (auto& s : subs) s->Push(wire);
}

void Server::ServeHTTP(http::Context& c) {
  std::string stream;
  long long last = 0;  // checked only: events are not replayed
  if (!ReadStreamRequest(c, stream, last)) return;
  auto taken = TakeConn(c);
  if (!taken) return;
  auto sub = std::make_shared<Sub>(std::move(taken->conn), stream, st_->opts.BufferSize);
  {
    std::lock_guard lk(st_->mu);
    st_->streams[stream].push_back(sub);
  }
  auto ex = sub->conn->Executor();
  auto st = st_;
  asio::co_spawn(ex, State::Writer(st, sub, std::move(taken->head)), asio::detached);
  asio::co_spawn(ex, State::Reader(st, sub), asio::detached);
}

}  // namespace sse
