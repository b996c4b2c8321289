/*
 * Fans each published event out to the subscribers of its stream. Publish formats the event once,
 * copies the subscriber list under the state's mutex and pushes outside it. A Writer then batches
 * each subscriber's queue onto its connection while a Reader waits for the client to leave, both
 * on the connection's executor; whichever ends first calls Leave and then Shut, which stops the
 * other. Shared pointers hold State and Sub, so these coroutines may outlast the Server. The
 * state's mutex and a subscriber's are never held together.
 */
#include "lib/pkg/sse/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "lib/pkg/sse/conn.h"

namespace sse {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// One event's wire form, shared by every subscriber that has it pending.
using Wire = std::shared_ptr<const std::string>;

namespace {

// The whole text must be a number: "12" gives 12, while an empty text, "12a" or a value too large
// for long long gives nullopt.
std::optional<long long> Number(std::string_view s) {
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// mu guards pending and closed. The timers have no lock, so once built they are touched only by
// work running on conn's executor.
struct Sub : std::enable_shared_from_this<Sub> {
  Sub(std::unique_ptr<Conn> c, std::string stream, std::size_t cap)
      : conn(std::move(c)),
        wake(conn->Executor()),
        life(conn->Executor()),
        stall(conn->Executor()),
        streamID(std::move(stream)),
        cap(cap) {}
  // Declared before the timers, whose initializers call conn->Executor().
  std::unique_ptr<Conn> conn;
  asio::steady_timer wake, life, stall;
  std::string streamID;
  std::size_t cap;
  std::mutex mu;
  std::vector<Wire> pending;
  bool closed = false;
  std::atomic<bool> left{false};

  // From any thread. The writer looks at the queue again before it waits, so only the
  // first event of an empty queue needs to wake it.
  void Push(Wire wire) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      // A full queue loses the new event and keeps the older ones.
      if (closed || pending.size() >= cap) return;
      first = pending.empty();
      pending.push_back(std::move(wire));
    }
    if (first) Poke();
  }
  // From any thread; only the first call gets past closed. The posted work holds self, so conn and
  // the timers exist until it has run, and cancelling wake lets a waiting Writer see closed.
  void Shut() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      pending.clear();
    }
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] {
      self->wake.cancel();
      self->life.cancel();
      self->stall.cancel();
      self->conn->Close();
    });
  }
  void Poke() {
    auto self = shared_from_this();
    asio::post(conn->Executor(), [self] { self->wake.cancel(); });
  }
  // On the executor: the timer ends the subscriber when it fires.
  void Arm(asio::steady_timer& t, std::chrono::milliseconds after) {
    t.expires_after(after);
    // The weak pointer keeps a timer set far ahead from holding a departed subscriber in memory. A
    // cancelled or re-armed timer reports an error and ends nobody.
    t.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Shut();
    });
  }
};

struct Kept {
  Clock::time_point at;
  std::string id;
  Wire wire;
};

struct Stream {
  std::vector<std::shared_ptr<Sub>> subs;
  std::deque<Kept> kept;  // published while nobody listened
  Clock::time_point touched = Clock::now();
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Options opts;
  mutable std::mutex mu;
  std::map<std::string, Stream, std::less<>> streams;

  void TrimLocked(Stream& s, Clock::time_point now) const {
    // Events are added at the back, so the front is the oldest: with ReplayEvents at 2, events 1,
    // 2 and 3 leave 2 and 3.
    while (!s.kept.empty() && (s.kept.size() > opts.ReplayEvents || now - s.kept.front().at > opts.ReplayFor))
      s.kept.pop_front();
  }

  void SweepLocked(Clock::time_point now) {
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->second.subs.empty() && now - it->second.touched > opts.ReplayFor)
        it = streams.erase(it);
      else
        ++it;
    }
  }

  void Leave(const std::shared_ptr<Sub>& s) {
    // Writer and Reader both come here; the first one does the work.
    if (s->left.exchange(true)) return;
    {
      std::lock_guard lk(mu);
      auto it = streams.find(s->streamID);
      if (it == streams.end()) return;
      auto& subs = it->second.subs;
      // Gone already (the stream was removed, maybe made anew).
      if (std::erase(subs, s) == 0 || !subs.empty()) return;
      it->second.touched = Clock::now();
    }
    // Runs with the mutex released, so the callback can call the Server without deadlock.
    if (opts.OnUnsubscribe) opts.OnUnsubscribe(s->streamID);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<State> st, std::shared_ptr<Sub> s, std::string head) {
    if (st->opts.MaxLifetime.count() > 0) s->Arm(s->life, st->opts.MaxLifetime);
    const bool stallLimit = st->opts.WriteStall.count() > 0;
    // The head opens the first batch, so it goes out before the events and without waiting for
    // one.
    std::string batch = std::move(head);
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->closed) break;
        for (auto& w : s->pending) batch += *w;
        s->pending.clear();
      }
      if (batch.empty()) {
        // This timer serves as a signal: Poke or Shut cancels it. Both post to this executor, so
        // with handlers running one at a time no cancel falls between the queue check and the
        // wait. as_tuple hands the cancellation back as a value instead of throwing.
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (stallLimit) s->Arm(s->stall, st->opts.WriteStall);
      // No co_await inside conditions: the compiler miscompiles them.
      error_code ec = co_await s->conn->Write(std::move(batch));
      // A moved-from string has unspecified content; without this, old bytes could be sent again.
      batch.clear();
      s->stall.cancel();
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
  // The fixed text takes at most 21 bytes, so 24 covers it.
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
  std::map<std::string, Stream, std::less<>> all;
  {
    std::lock_guard lk(st_->mu);
    // With the map emptied first, Leave finds no stream for these subscribers and OnUnsubscribe is
    // not called.
    all.swap(st_->streams);
  }
  for (auto& [id, s] : all)
    for (auto& sub : s.subs) sub->Shut();
}

void Server::CreateStream(const std::string& id) {
  auto now = Clock::now();
  std::lock_guard lk(st_->mu);
  st_->SweepLocked(now);
  // An existing stream keeps its subscribers and kept events; only its age starts again.
  st_->streams[id].touched = now;
}

void Server::RemoveStream(const std::string& id) {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    subs = std::move(it->second.subs);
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
  return it == st_->streams.end() ? 0 : it->second.subs.size();
}

std::size_t Server::Streams() const {
  std::lock_guard lk(st_->mu);
  return st_->streams.size();
}

void Server::Sweep() {
  std::lock_guard lk(st_->mu);
  st_->SweepLocked(Clock::now());
}

void Server::Publish(const std::string& id, Event e) {
  auto wire = std::make_shared<const std::string>(Format(e));
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->streams.find(id);
    if (it == st_->streams.end()) return;
    Stream& s = it->second;
    auto now = Clock::now();
    s.touched = now;
    if (s.subs.empty()) {
      if (st_->opts.ReplayEvents == 0) return;
      s.kept.push_back(Kept{now, std::move(e.ID), std::move(wire)});
      st_->TrimLocked(s, now);
      return;
    }
    subs = s.subs;
  }
  for (auto& s : subs) s->Push(wire);
}

void Server::ServeHTTP(http::Context& c) {
  std::string stream;
  long long last = 0;
  if (!ReadStreamRequest(c, stream, last)) return;
  // last is 0 both without the header and for "0"; this tells them apart.
  const bool resumed = !c.Req().header.Get("Last-Event-ID").empty();
  auto taken = TakeConn(c);
  if (!taken) return;
  auto sub = std::make_shared<Sub>(std::move(taken->conn), stream, st_->opts.BufferSize);
  {
    auto now = Clock::now();
    std::lock_guard lk(st_->mu);
    st_->SweepLocked(now);
    Stream& s = st_->streams[stream];
    s.touched = now;
    st_->TrimLocked(s, now);
    // What nobody received goes to this subscriber; after a reconnect, what it saw stays out.
    for (auto& k : s.kept) {
      auto n = Number(k.id);
      // With last at 2, kept events 1 and 2 are skipped and 3 is sent. An id that is not a number
      // cannot be compared, so its event is sent too.
      if (resumed && n && *n <= last) continue;
      // No lock on sub->mu is needed, as no other thread has sub yet.
      if (sub->pending.size() < sub->cap) sub->pending.push_back(std::move(k.wire));
    }
    s.kept.clear();
    // Joining under the lock that emptied kept means that a later Publish finds this subscriber
    // and queues behind the replayed events.
    s.subs.push_back(sub);
  }
  auto ex = sub->conn->Executor();
  auto st = st_;
  asio::co_spawn(ex, State::Writer(st, sub, std::move(taken->head)), asio::detached);
  asio::co_spawn(ex, State::Reader(st, sub), asio::detached);
}

}  // namespace sse
