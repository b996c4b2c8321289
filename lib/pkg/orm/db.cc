/*
 * Runs SQL statements and transactions over a pool of connections. A statement borrows a
 * connection with Acquire, goes through Run, which times and logs it, and hands the connection
 * back with Release; a transaction keeps one connection from BEGIN to COMMIT or ROLLBACK and gives
 * its callback an executor bound to it. The pool's counters and idle list are shared under one
 * mutex, which is let go while dialling or running a statement. A background thread closes idle
 * connections above the configured count.
 */
#include "lib/pkg/orm/db.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/pkg/orm/driver.h"

namespace orm {
namespace {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<driver::Conn>;

std::string FileOf(const Loc& loc) {
  std::string_view f = loc.file_name();
  auto slash = f.rfind('/');
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return std::string(f) + ":" + std::to_string(loc.line());
}

// Connections this thread holds, per pool: a thread that holds every connection and asks for
// another would wait forever (SQLite has one), so it gets an error instead.
thread_local std::unordered_map<const void*, int> t_held;

}  // namespace

// The pool shared by the copies of a DB. mu guards the idle list, the counters and the limits.
// open counts idle connections, those lent out and those still being dialled.
struct DB::Impl {
  Dialector dialector;
  Logger log;

  mutable std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv;
  std::deque<ConnPtr> idle;
  int open = 0;
  int max_open = 0;
  int max_idle = 2;
  std::uint64_t dialled = 0;  // connections opened in all
  std::chrono::nanoseconds lifetime{0};
  // Connections given back over the idle count stay this long unused before they are closed:
  // a load that swings above the idle count would otherwise open and close a connection per
  // query (a PostgreSQL backend each). The reaper runs while there are such connections.
  static constexpr std::chrono::seconds kSurplusGrace{1};
  std::condition_variable_any reap_cv;
  bool reaping = false;
  std::jthread reaper;  // last: stopped and joined before the members it uses go

  // The timeout applies to PostgreSQL; opening SQLite ignores it.
  Result<ConnPtr> Dial(std::chrono::milliseconds timeout) const {
    if (dialector.dialect == Dialect::kSQLite) return driver::OpenSQLite(dialector.dsn);
    return driver::OpenPostgres(dialector.dsn, timeout);
  }

  // Age counts from creation, not from last use. A lifetime of zero or less turns expiry off.
  bool Expired(const driver::Conn& c) const { return lifetime.count() > 0 && Clock::now() - c.created >= lifetime; }

  Result<ConnPtr> Acquire(std::stop_token stop) {
    std::unique_lock lk(mu);
    // With a limit of 1, calling DB::Exec inside a Transaction callback ends here with an error,
    // since the one connection is held by the same thread and nobody else could free it.
    if (max_open > 0 && t_held[this] >= max_open)
      return Fail(Errc::kInvalid, "orm: this thread already holds every connection (use the transaction's handle)");
    for (;;) {
      while (!idle.empty()) {
        ConnPtr c = std::move(idle.back());
        idle.pop_back();
        if (Expired(*c)) {
          --open;
          continue;
        }
        ++t_held[this];
        return c;
      }
      if (max_open <= 0 || open < max_open) {
        // The place is reserved before the lock is released, so threads dialling at the same time
        // cannot go over max_open together. Dialling may take seconds, hence the unlock.
        ++open;
        ++dialled;
        lk.unlock();
        auto c = Dial(std::chrono::seconds(10));
        lk.lock();
        if (!c) {
          --open;
          // The reserved place is free again, so a waiting thread may try its own dial.
          cv.notify_one();
          return std::unexpected(c.error());
        }
        ++t_held[this];
        return std::move(*c);
      }
      // A stop ends the wait, not the search: if a connection is available, the predicate is true
      // and the loop goes round to take it.
      if (!cv.wait(lk, stop, [&] { return !idle.empty() || open < max_open || max_open <= 0; }))
        return Fail(Errc::kCanceled, "context canceled");
    }
  }

  void Release(ConnPtr c) {
    // Declared outside the locked block so that a dropped connection is closed after mu is
    // released.
    ConnPtr drop;
    {
      std::lock_guard lk(mu);
      // The count is per thread, so a connection must be released on the thread that acquired it.
      if (--t_held[this] == 0) t_held.erase(this);
      // The last test shrinks the pool after the limit was lowered: with 5 open and a limit of 3,
      // the next two returned are closed and the third is kept.
      if (c->Broken() || Expired(*c) || (max_open > 0 && open > max_open)) {
        drop = std::move(c);
        --open;
      } else {
        c->released = Clock::now();
        idle.push_back(std::move(c));
        if (static_cast<int>(idle.size()) > max_idle) StartReaper();
      }
    }
    cv.notify_one();
  }

  // Under mu. Acquire takes the newest, so the oldest idle ones are at the front.
  std::vector<ConnPtr> TakeSurplus(Clock::time_point now) {
    std::vector<ConnPtr> out;
    // Release appends with a rising time stamp, so once the front is too recent the rest are as
    // well.
    while (static_cast<int>(idle.size()) > max_idle && now - idle.front()->released >= kSurplusGrace) {
      out.push_back(std::move(idle.front()));
      idle.pop_front();
      --open;
    }
    return out;
  }

  // Under mu.
  void StartReaper() {
    // The reaper clears this flag under mu as its last step. Seeing it false under mu means the
    // old thread no longer needs the lock, so joining it here cannot deadlock.
    if (reaping) return;
    reaping = true;
    if (reaper.joinable()) reaper.join();  // one that has ended
    reaper = std::jthread([this](std::stop_token st) {
      std::unique_lock lk(mu);
      while (!st.stop_requested() && static_cast<int>(idle.size()) > max_idle) {
        // The predicate stays false, so this is a half-second sleep that a stop request cuts
        // short. A surplus connection thus closes roughly 1 to 1.5 seconds after its release.
        reap_cv.wait_for(lk, st, kSurplusGrace / 2, [] { return false; });
        auto drop = TakeSurplus(Clock::now());
        // Connections are closed with mu released, so that Acquire and Release need not wait for
        // it.
        lk.unlock();
        drop.clear();
        lk.lock();
      }
      reaping = false;
    });
  }

  Result<Rows> Run(driver::Conn& c, const Stmt& st, const std::stop_token& stop, const Loc& loc) const {
    auto start = Clock::now();
    // Runs without mu; the connection belongs to the caller until it is released.
    auto r = c.Exec(st.sql, st.args, stop);
    auto elapsed = Clock::now() - start;
    if (log) log.Trace(FileOf(loc), r ? std::string_view{} : std::string_view(r.error().message()), elapsed,
                       r ? r->affected : 0, st);
    return r;
  }
};

namespace {

Stmt Literal(std::string s) { return Stmt{std::move(s), {}}; }

// Executor bound to the connection of one transaction. It borrows both the pool and the
// connection, so it must not be used after the callback of DB::Transaction returns.
class Tx final : public Executor {
 public:
  Tx(DB::Impl& db, driver::Conn& c, std::stop_token stop) : db_(db), c_(c), stop_(std::move(stop)) {}
  Dialect dialect() const override { return db_.dialector.dialect; }
  Result<Rows> Exec(const Stmt& st, std::stop_token stop = {}, Loc loc = Loc::current()) override {
    // A token that can be stopped takes precedence; otherwise the statement follows the token of
    // the whole transaction.
    return db_.Run(c_, st, stop.stop_possible() ? stop : stop_, loc);
  }
  Status Transaction(std::stop_token stop, const std::function<Status(Executor&)>& fn) override {
    // A nested transaction is a savepoint on the same connection. The counter is not lowered
    // afterwards, so two in a row are called sp1 and sp2 and names do not repeat.
    std::string sp = "sp" + std::to_string(++depth_);
    if (auto r = Exec(Literal("SAVEPOINT " + sp), stop); !r) return std::unexpected(r.error());
    Status st;
    try {
      st = fn(*this);
    } catch (...) {
      (void)Exec(Literal("ROLLBACK TO SAVEPOINT " + sp), {});
      throw;
    }
    if (!st) {
      (void)Exec(Literal("ROLLBACK TO SAVEPOINT " + sp), {});
      // The failure goes to the caller, who may still carry on with the outer transaction.
      return st;
    }
    if (auto r = Exec(Literal("RELEASE SAVEPOINT " + sp), stop); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  DB::Impl& db_;
  driver::Conn& c_;
  std::stop_token stop_;
  int depth_ = 0;
};

}  // namespace

Dialect DB::dialect() const { return impl_ ? impl_->dialector.dialect : Dialect::kSQLite; }
// Needs an open database, unlike dialect(), which has a fallback.
const Logger& DB::logger() const { return impl_->log; }

Result<Rows> DB::Exec(const Stmt& st, std::stop_token stop, Loc loc) {
  if (!impl_) return Fail(Errc::kConnection, "orm: database not open");
  auto c = impl_->Acquire(stop);
  if (!c) return std::unexpected(c.error());
  auto r = impl_->Run(**c, st, stop, loc);
  impl_->Release(std::move(*c));
  return r;
}

Status DB::Transaction(std::stop_token stop, const std::function<Status(Executor&)>& fn) {
  if (!impl_) return Fail(Errc::kConnection, "orm: database not open");
  auto c = impl_->Acquire(stop);
  if (!c) return std::unexpected(c.error());
  // Gives the connection back on each way out, exceptions included. It is declared after c and
  // before tx, so it runs once tx is gone and while c still holds the connection.
  struct Give {
    Impl& db;
    ConnPtr& c;
    ~Give() { db.Release(std::move(c)); }
  } give{*impl_, *c};
  driver::Conn& conn = **c;
  // SQLite takes the write lock at the start, so the read of a read-change-save is locked too.
  const char* begin = dialect() == Dialect::kSQLite ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto r = impl_->Run(conn, Literal(begin), stop, Loc::current()); !r) return std::unexpected(r.error());
  Tx tx(*impl_, conn, stop);
  Status st;
  try {
    st = fn(tx);
  } catch (...) {
    (void)impl_->Run(conn, Literal("ROLLBACK"), {}, Loc::current());
    throw;
  }
  if (!st) {
    (void)impl_->Run(conn, Literal("ROLLBACK"), {}, Loc::current());
    return st;
  }
  // COMMIT and the ROLLBACKs get an empty token, so a stop request arriving late does not cut off
  // the end of the transaction.
  if (auto r = impl_->Run(conn, Literal("COMMIT"), {}, Loc::current()); !r) {
    (void)impl_->Run(conn, Literal("ROLLBACK"), {}, Loc::current());
    return std::unexpected(r.error());
  }
  return {};
}

void DB::SetMaxIdleConns(int n) {
  // Filled under the lock and destroyed after it, so closing does not hold up the pool. The
  // longest unused connections go first.
  std::deque<ConnPtr> drop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->max_idle = n < 0 ? 0 : n;
    if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
    while (static_cast<int>(impl_->idle.size()) > impl_->max_idle) {
      drop.push_back(std::move(impl_->idle.front()));
      impl_->idle.pop_front();
      --impl_->open;
    }
  }
}

void DB::SetMaxOpenConns(int n) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->dialector.dialect == Dialect::kSQLite) n = 1;  // one connection, serialised
    // Zero means no limit; negative values are treated the same.
    impl_->max_open = n < 0 ? 0 : n;
  }
  // Called after the block above because SetMaxIdleConns locks mu itself. An idle count of 10 with
  // a limit of 4 becomes 4.
  if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) SetMaxIdleConns(impl_->max_open);
  // A higher limit may let several waiters dial at once, so all are woken.
  impl_->cv.notify_all();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->lifetime = d;
}

PoolStats DB::Stats() const {
  std::lock_guard lk(impl_->mu);
  // The open count includes the idle ones; the difference is what is lent out or being dialled.
  return PoolStats{impl_->open,     static_cast<int>(impl_->idle.size()), impl_->max_open, impl_->max_idle,
                   impl_->lifetime, impl_->dialled};
}

Result<DB> New(const Config& o) {
  DB db;
  db.impl_ = std::make_shared<DB::Impl>();
  db.impl_->dialector = o.dialector;
  db.impl_->log = Logger(o.log, o.debug, o.slow_threshold);
  if (o.dialector.dialect == Dialect::kSQLite) db.impl_->max_open = 1;
  // The ping: open one connection and run a statement, within 3 seconds.
  auto c = db.impl_->Dial(std::chrono::seconds(3));
  if (!c) return std::unexpected(c.error());
  {
    std::lock_guard lk(db.impl_->mu);
    // Dial was called directly to get the shorter timeout, so Acquire's bookkeeping is done by
    // hand. Release subtracts from the thread's count, which would otherwise drop to -1.
    ++db.impl_->open;
    ++t_held[db.impl_.get()];
  }
  std::stop_source deadline;
  // Requests the stop if the ping is still running after 3 seconds. When the ping ends first, the
  // stop request wakes the wait early and the deadline is left alone.
  std::jthread watchdog([&deadline](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, done, std::chrono::seconds(3), [] { return false; });
    if (!done.stop_requested()) deadline.request_stop();
  });
  auto ping = db.impl_->Run(**c, Literal("SELECT 1"), deadline.get_token(), Loc::current());
  watchdog.request_stop();
  // The thread refers to the local deadline, so it has to finish before this function returns.
  watchdog.join();
  db.impl_->Release(std::move(*c));
  if (!ping) return std::unexpected(ping.error());
  db.SetMaxIdleConns(o.max_idle_conns);
  db.SetMaxOpenConns(o.max_open_conns);
  db.SetConnMaxLifetime(o.conn_max_lifetime);
  return db;
}

}  // namespace orm
