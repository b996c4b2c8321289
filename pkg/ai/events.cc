#include "pkg/ai/events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/sse/conn.h"
#include "lib/pkg/sse/sse.h"

namespace ai {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using sse::Conn;

namespace {

// The wire form of the stream's id-th event.
std::string Format(std::size_t id, std::string data) { return sse::Format({std::to_string(id), std::move(data), ""}); }

}  // namespace

struct Sub : std::enable_shared_from_this<Sub> {
  Sub(std::unique_ptr<Conn> c, std::string stream, std::size_t from)
      : conn(std::move(c)), wake(conn->Executor()), deadline(conn->Executor()), streamID(std::move(stream)), cursor(from) {}
  std::unique_ptr<Conn> conn;
  asio::steady_timer wake;
  asio::steady_timer deadline;
  std::string streamID;
  std::size_t cursor;  // next log index to write; guarded by the server's lock
  bool closed = false;  // guarded by the server's lock
  std::atomic<bool> left{false};

  void Poke() {
    asio::post(conn->Executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }
  void Shut() {
    asio::post(conn->Executor(), [self = shared_from_this()] {
      self->wake.cancel();
      self->deadline.cancel();
      self->conn->Close();
    });
  }
};

struct Stream {
  std::vector<std::shared_ptr<const std::string>> log;
  std::vector<std::shared_ptr<Sub>> subs;
  Clock::time_point touched = Clock::now();
};

struct Events::State : std::enable_shared_from_this<Events::State> {
  EventsOptions opts;
  mutable std::mutex mu;
  std::map<std::string, Stream, std::less<>> streams;
  std::atomic<bool> stopped{false};
  std::shared_ptr<asio::steady_timer> sweeper;

  void Leave(const std::shared_ptr<Sub>& s) {
    if (s->left.exchange(true)) return;
    std::vector<std::shared_ptr<Sub>> others;
    {
      std::lock_guard lk(mu);
      s->closed = true;
      auto it = streams.find(s->streamID);
      if (it == streams.end()) return;
      auto& subs = it->second.subs;
      if (std::erase(subs, s) == 0) return;  // a newer stream of the same name
      others = std::move(subs);
      for (auto& o : others) o->closed = true;
      streams.erase(it);
    }
    for (auto& o : others) o->Shut();
    if (opts.OnUnsubscribe) {
      std::string id = s->streamID;
      auto hook = opts.OnUnsubscribe;
      asio::post(conc::TimerExecutor(), [hook, id] { hook(id); });
    }
  }

  static asio::awaitable<void> Writer(std::shared_ptr<State> st, std::shared_ptr<Sub> s, std::string head) {
    error_code ec;
    if (!head.empty()) ec = co_await s->conn->Write(std::move(head));
    while (!ec) {
      std::string batch;
      bool closed = false;
      {
        std::lock_guard lk(st->mu);
        closed = s->closed;
        auto it = st->streams.find(s->streamID);
        if (!closed && it != st->streams.end()) {
          const auto& log = it->second.log;
          for (; s->cursor < log.size(); ++s->cursor) batch += *log[s->cursor];
        }
      }
      if (closed) break;
      if (batch.empty()) {
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      ec = co_await s->conn->Write(std::move(batch));
    }
    st->Leave(s);
    s->Shut();
  }

  static asio::awaitable<void> Reader(std::shared_ptr<State> st, std::shared_ptr<Sub> s) {
    co_await s->conn->Drain();
    st->Leave(s);
    s->Shut();
  }

  static asio::awaitable<void> SweepLoop(std::weak_ptr<State> weak, std::shared_ptr<asio::steady_timer> t,
                                         std::chrono::milliseconds every) {
    for (;;) {
      t->expires_after(every);
      auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      auto st = weak.lock();
      if (ec || !st || st->stopped) co_return;
      st->SweepNow();
    }
  }

  void SweepNow() {
    auto now = Clock::now();
    std::lock_guard lk(mu);
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->second.subs.empty() && now - it->second.touched >= opts.IdleLimit) it = streams.erase(it);
      else ++it;
    }
  }
};

Events::Events(EventsOptions o) : st_(std::make_shared<State>()) {
  st_->opts = std::move(o);
  auto every = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                   std::min<std::chrono::milliseconds>(st_->opts.IdleLimit / 2,
                                                                                       std::chrono::seconds(30)));
  st_->sweeper = std::make_shared<asio::steady_timer>(conc::TimerExecutor());
  asio::co_spawn(conc::TimerExecutor(), State::SweepLoop(st_, st_->sweeper, every), asio::detached);
}

Events::~Events() {
  st_->stopped = true;
  asio::post(conc::TimerExecutor(), [t = st_->sweeper] { t->cancel(); });
  std::vector<std::shared_ptr<Sub>> all;
  {
    std::lock_guard lk(st_->mu);
    for (auto& [id, s] : st_->streams)
      for (auto& sub : s.subs) {
        sub->closed = true;
        all.push_back(sub);
      }
    st_->streams.clear();
  }
  for (auto& s : all) s->Shut();
}

void Events::CreateStream(const std::string& id) {
  std::lock_guard lk(st_->mu);
  st_->streams.try_emplace(id);
}

bool Events::StreamExists(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  return st_->streams.contains(id);
}

std::size_t Events::Streams() const {
  std::lock_guard lk(st_->mu);
  return st_->streams.size();
}

std::size_t Events::Subscribers(const std::string& id) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->streams.find(id);
  return it == st_->streams.end() ? 0 : it->second.subs.size();
}

void Events::Publish(const std::string& id, std::string data) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    auto& s = it->second;
    if (s.log.size() >= st_->opts.MaxLogEvents) return;
    s.log.push_back(std::make_shared<const std::string>(Format(s.log.size(), std::move(data))));
    s.touched = Clock::now();
    subs = s.subs;
  }
  for (auto& s : subs) s->Poke();
}

void Events::Sweep() { st_->SweepNow(); }

void Events::ServeHTTP(http::Context& c) {
  std::string stream;
  std::size_t from = 0;
  if (!sse::ReadStreamRequest(c, stream, from)) return;
  auto taken = sse::TakeConn(c);
  if (!taken) return;
  auto sub = std::make_shared<Sub>(std::move(taken->conn), stream, from);
  {
    std::lock_guard lk(st_->mu);
    auto& s = st_->streams[stream];
    s.subs.push_back(sub);
    s.touched = Clock::now();
  }
  auto ex = sub->conn->Executor();
  auto st = st_;
  // The connection's whole life is bounded: at the deadline it is closed.
  asio::post(ex, [sub, st, d = st_->opts.Deadline] {
    sub->deadline.expires_after(d);
    sub->deadline.async_wait([sub, st](error_code ec) {
      if (ec) return;
      st->Leave(sub);
      sub->Shut();
    });
  });
  asio::co_spawn(ex, State::Writer(st, sub, std::move(taken->head)), asio::detached);
  asio::co_spawn(ex, State::Reader(st, sub), asio::detached);
}

}  // namespace ai
