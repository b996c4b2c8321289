#include "vidadedav/pkg/logic/group_sub_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <span>
#include <thread>
#include <utility>

#include "vidadedav/pkg/base/httpsub/websocket.h"
#include "vidadedav/pkg/base/safe.h"

namespace logic {

namespace asio = boost::asio;

namespace {
// A batch buffer keeps its room between wakes up to this many items; a GOP catch-up's larger
// one is given back, so an idle player holds little.
constexpr size_t kKeepItems = 8;
// What one gathered system write takes at most (the reactor's own limit).
constexpr size_t kMaxIov = 64;
constexpr size_t kWsHeaderMax = 10;
}  // namespace

struct SubWriter::Impl {
  explicit Impl(asio::any_io_executor ex) : ex(ex) {}
  asio::any_io_executor ex;
  std::mutex mu;
  std::vector<SubItem> q;
  size_t bytes = 0;
  // The writer is owned by one run at a time: a run posted to the loop or running, or the
  // task with what that run handed it. Pushes need not wake while it is. The task lives only
  // while it has handed work (a socket that was full, the items the session writes itself),
  // so an idle player holds no coroutine.
  bool busy = false;
  bool closed = false;
  bool failed = false;
  SubDrainFn drain;
  std::function<void()> onFail;
  SubWriterLimits limits;
  SubWriterDirect direct;
  // Touched only by the owner: the run's batch, what it hands to the task, and the room for
  // one gathered write.
  std::vector<SubItem> batch;
  std::vector<SubItem> slowBatch;
  std::vector<connection::Block> slowRest;
  // The connection holds its other writers until slowRest is written (a unit was cut).
  bool restHeld = false;
  std::vector<asio::const_buffer> iov;
  std::vector<uint8_t> wsHeaders;
};

namespace {

void Trim(std::vector<SubItem>& v, size_t keepItems) {
  v.clear();
  if (v.capacity() > keepItems) {
    std::vector<SubItem> keep;
    keep.reserve(keepItems);
    v.swap(keep);
  }
}

bool IsClosed(SubWriter::Impl& i) {
  std::lock_guard lk(i.mu);
  return i.closed;
}

// Writes the byte items at once in gathered system writes of what the socket takes now, with
// no task and no allocation. What it could not write (a full socket, or a write of the
// connection's own under way, or a loop that is not this thread's alone) is left in rest,
// sharing the items' bytes. When the socket took part of an item (or a frame's header without
// its payload), the connection is told to hold its other writers until the rest is written,
// and held says so. False when the connection failed.
bool WriteNow(SubWriter::Impl& i, std::span<SubItem> items, std::vector<connection::Block>& rest, bool& held) {
  const bool ws = i.direct.wsFrames;
  const size_t segs = items.size() * (ws ? 2 : 1);
  auto& iov = i.iov;
  iov.clear();
  iov.reserve(segs);
  if (ws) i.wsHeaders.resize(items.size() * kWsHeaderMax);
  for (size_t m = 0; m < items.size(); ++m) {
    const auto& b = items[m].block;
    if (ws) {
      uint8_t* h = i.wsHeaders.data() + m * kWsHeaderMax;
      iov.emplace_back(h, base::PutWsBinaryHeader(h, b.size()));
    }
    iov.emplace_back(b.data(), b.size());
  }
  size_t first = 0;
  bool partial = false;
  while (first < segs) {
    const size_t cnt = std::min(kMaxIov, segs - first);
    std::span<const asio::const_buffer> view(iov.data() + first, cnt);
    size_t want = 0;
    for (const auto& v : view) want += v.size();
    auto r = i.direct.conn->TryWritevNow(view);
    if (!r) break;
    if (r->err) return false;
    size_t n = r->n;
    while (first < segs && n >= iov[first].size()) {
      n -= iov[first].size();
      ++first;
      partial = false;
    }
    if (n > 0) {
      iov[first] += n;
      partial = true;
    }
    if (r->n < want) break;
  }
  held = first < segs && (partial || (ws && first % 2 == 1));
  if (held) i.direct.conn->HoldForRest();
  for (size_t s = first; s < segs; ++s) {
    const size_t m = ws ? s / 2 : s;
    const bool header = ws && s % 2 == 0;
    if (header) {
      rest.push_back(connection::Block::Copy(
          std::span<const uint8_t>(static_cast<const uint8_t*>(iov[s].data()), iov[s].size())));
    } else {
      const auto& b = items[m].block;
      rest.push_back(b.Tail(b.size() - iov[s].size()));
    }
  }
  if (iov.capacity() > 2 * kKeepItems) std::vector<asio::const_buffer>().swap(iov);
  if (i.wsHeaders.capacity() > kKeepItems * kWsHeaderMax) std::vector<uint8_t>().swap(i.wsHeaders);
  return true;
}

// What WriteNow left: a held rest goes out before anything else may, the rest as the
// connection sees fit (at once on its loop, or behind its queue).
asio::awaitable<bool> WriteRest(SubWriter::Impl& i, std::vector<connection::Block> rest, bool held) {
  auto& c = *i.direct.conn;
  // Not a conditional expression: g++ 12 mishandles its temporaries across co_await.
  connection::ReadResult r;
  if (held)
    r = co_await c.WriteHeldRest(std::move(rest));
  else
    r = co_await c.WritevNow(std::move(rest));
  co_return !r.err && !c.IsClosed();
}

// Byte items go straight to the connection; runs of the other kinds (and whatever the socket
// could not take at once) go the drain's way, in order.
asio::awaitable<bool> DrainDirect(SubWriter::Impl& i, std::vector<SubItem>& batch) {
  size_t k = 0;
  const size_t n = batch.size();
  while (k < n) {
    size_t j = k;
    const bool bytes = batch[k].kind == SubItem::kBytes;
    while (j < n && (batch[j].kind == SubItem::kBytes) == bytes) ++j;
    if (bytes) {
      std::vector<connection::Block> rest;
      bool held = false;
      if (!WriteNow(i, std::span<SubItem>(batch).subspan(k, j - k), rest, held)) co_return false;
      if (!rest.empty() && !co_await WriteRest(i, std::move(rest), held)) co_return false;
    } else {
      std::vector<SubItem> part(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(k)),
                                std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(j)));
      if (!co_await i.drain(std::move(part))) co_return false;
    }
    k = j;
  }
  co_return !i.direct.conn->IsClosed();
}

// Ends the writer after a failed write: what is queued is dropped, onFail runs once, and an
// idle task is woken to end.
void FailNow(SubWriter::Impl& i) {
  std::function<void()> onFail;
  {
    std::lock_guard lk(i.mu);
    if (i.closed) return;
    i.closed = i.failed = true;
    i.q.clear();
    onFail = std::move(i.onFail);
  }
  if (onFail) onFail();
}

enum class Took { kIdle, kHanded, kClosed };

// By the writer's owner, on the loop: takes what is queued until nothing is left, writing byte
// items at once. kHanded: work that has to wait for the socket or for the session is in
// slowRest or slowBatch, for the task. kIdle: the writer is free again.
Took Take(SubWriter::Impl& i) {
  for (;;) {
    {
      std::lock_guard lk(i.mu);
      if (i.closed) return Took::kClosed;
      if (i.q.empty()) {
        i.busy = false;
        return Took::kIdle;
      }
      i.batch.swap(i.q);
      i.bytes = 0;
    }
    const bool allBytes = i.direct.conn && std::all_of(i.batch.begin(), i.batch.end(), [](const SubItem& it) {
                            return it.kind == SubItem::kBytes;
                          });
    if (allBytes) {
      // The usual case, a frame or two: written here, with no task and no allocation.
      std::vector<connection::Block> rest;
      bool held = false;
      const bool ok = WriteNow(i, i.batch, rest, held) && !i.direct.conn->IsClosed();
      Trim(i.batch, i.limits.KeepItems);
      if (!ok) {
        if (held) i.direct.conn->DropHeldRest();
        FailNow(i);
        return Took::kClosed;
      }
      if (rest.empty()) continue;
      i.slowRest = std::move(rest);
      i.restHeld = held;
    } else {
      i.slowBatch.swap(i.batch);
      Trim(i.batch, i.limits.KeepItems);
    }
    return Took::kHanded;
  }
}

asio::awaitable<void> HandedTask(std::shared_ptr<SubWriter::Impl> i);

// A run posted to the loop by a push: what must wait goes to a task started for it.
void RunNow(const std::shared_ptr<SubWriter::Impl>& ip) {
  if (Take(*ip) == Took::kHanded) {
    asio::co_spawn(ip->ex, HandedTask(ip), [](std::exception_ptr e) {
      if (e) base::RecoverFrom(e);
    });
  }
}

// What was handed to the task. A held rest is written even after Close: the connection's
// other writers wait for it. Anything else is dropped once the writer is closed.
asio::awaitable<bool> RunHanded(SubWriter::Impl& i) {
  if (!i.slowRest.empty()) {
    auto rest = std::move(i.slowRest);
    i.slowRest.clear();
    const bool held = std::exchange(i.restHeld, false);
    if (!held && IsClosed(i)) co_return true;
    co_return co_await WriteRest(i, std::move(rest), held);
  }
  auto batch = std::move(i.slowBatch);
  i.slowBatch.clear();
  if (IsClosed(i)) co_return true;
  if (i.direct.conn) co_return co_await DrainDirect(i, batch);
  co_return co_await i.drain(std::move(batch));
}

// The part that waits: what the socket could not take at once (with the write deadline), and
// the items the session writes itself. It owns the writer from a handed run until it finds
// the queue empty again, and then ends.
asio::awaitable<void> HandedTask(std::shared_ptr<SubWriter::Impl> i) {
  bool more = true;
  while (more) {
    const bool ok = co_await RunHanded(*i);
    if (!ok) {
      FailNow(*i);
      break;
    }
    more = Take(*i) == Took::kHanded;
  }
  co_return;
}

}  // namespace

std::shared_ptr<SubWriter> SubWriter::Start(asio::any_io_executor ex, SubDrainFn drain, std::function<void()> onFail,
                                            SubWriterLimits limits, SubWriterDirect direct) {
  std::shared_ptr<SubWriter> w(new SubWriter());
  w->impl_ = std::make_shared<Impl>(ex);
  w->impl_->drain = std::move(drain);
  w->impl_->onFail = std::move(onFail);
  w->impl_->limits = limits;
  w->impl_->direct = std::move(direct);
  return w;
}

SubWriter::~SubWriter() { Close(); }

namespace {
// Queues one item under the lock; false (and the queue dropped) when it passes the bound.
bool Add(SubWriter::Impl& i, SubItem&& item, bool& wake) {
  if (i.closed) return false;
  size_t n = item.kind == SubItem::kMsg ? (item.msg ? item.msg->Payload.size() : 0) : item.block.size();
  if (i.q.size() + 1 > i.limits.MaxItems || i.bytes + n > i.limits.MaxBytes) {
    i.closed = i.failed = true;
    i.q.clear();
    return false;
  }
  i.bytes += n;
  i.q.push_back(std::move(item));
  if (!i.busy) {
    i.busy = true;
    wake = true;
  }
  return true;
}
}  // namespace

void SubWriter::fail() {
  std::function<void()> onFail;
  {
    std::lock_guard lk(impl_->mu);
    onFail = std::move(impl_->onFail);
  }
  if (onFail) onFail();
}

template <class AddAll>
bool SubWriter::pushWith(AddAll&& addAll) {
  bool wake = false;
  bool ok;
  bool failedNow = false;
  {
    std::lock_guard lk(impl_->mu);
    bool wasFailed = impl_->failed;
    ok = addAll(*impl_, wake);
    failedNow = !ok && !wasFailed && impl_->failed;
  }
  if (wake) {
    if (auto* b = SubWakeBatch::Current()) {
      b->Add(impl_->ex, impl_);
    } else {
      asio::post(impl_->ex, [i = impl_] { RunNow(i); });
    }
  }
  if (failedNow) fail();
  return ok;
}

bool SubWriter::Push(SubItem item) {
  return pushWith([&](Impl& i, bool& wake) { return Add(i, std::move(item), wake); });
}

bool SubWriter::PushBytes(connection::Block b) {
  return pushWith([&](Impl& i, bool& wake) { return Add(i, SubItem{SubItem::kBytes, std::move(b), {}}, wake); });
}

bool SubWriter::PushList(const std::vector<connection::Block>& bs) {
  return pushWith([&](Impl& i, bool& wake) {
    for (const auto& b : bs) {
      if (!Add(i, SubItem{SubItem::kBytes, b, {}}, wake)) return false;
    }
    return true;
  });
}

void SubWriter::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->q.clear();
    impl_->onFail = nullptr;
  }
  // A task under way ends when it finds the writer closed.
}

bool SubWriter::Closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

namespace {
thread_local SubWakeBatch* tWakeBatch = nullptr;
}

SubWakeBatch::SubWakeBatch() : outer_(tWakeBatch) { tWakeBatch = this; }

SubWakeBatch::~SubWakeBatch() {
  Flush();
  tWakeBatch = outer_;
}

SubWakeBatch* SubWakeBatch::Current() { return tWakeBatch; }

void SubWakeBatch::Add(asio::any_io_executor ex, std::shared_ptr<SubWriter::Impl> w) {
  for (auto& l : loops_) {
    if (l.ex == ex) {
      l.ws.push_back(std::move(w));
      return;
    }
  }
  loops_.push_back(Loop{std::move(ex), {}});
  loops_.back().ws.push_back(std::move(w));
}

void SubWakeBatch::Flush() {
  for (auto& l : loops_) {
    // On the loop the wakes are local: no interrupt of its reactor per player.
    asio::post(l.ex, [ws = std::move(l.ws)] {
      for (const auto& w : ws) RunNow(w);
    });
  }
  loops_.clear();
}

asio::any_io_executor SubWriterPoolExecutor() {
  // Lives for the process: players of every group share it.
  struct Pool {
    asio::io_context ctx{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    Pool() {
      for (int k = 0; k < 2; ++k) std::thread([this] { ctx.run(); }).detach();
    }
  };
  static Pool* pool = new Pool();
  return pool->ctx.get_executor();
}

}  // namespace logic
