/*
 * Wraps a byte stream in a connection with optional read and write buffers, timeouts and a bounded
 * write queue. Reads come from the read buffer when there is one, otherwise straight from the
 * stream. Writes either go out within the caller's own coroutine or are queued for a single task
 * that starts on demand and ends when the queue is empty. On both ways bytes pass through
 * DirectWrite or DirectWritev, so buffering and deadlines work alike. The queued counter and the
 * inline_busy flag stop a write made directly on the loop from overtaking or mixing with queued
 * ones. A failed read or write ends in CloseWith, which acts once and hands the cause to Done.
 */
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/connection/lean_channel.h"
#include "vidadedav/utils/connection/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "vidadedav/utils/unique/unique.h"
#include "vidadedav/utils/vornikatomic/atomic.h"
#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniklog/logger.h"
#include "vidadedav/utils/vorniknet/op_deadline.h"

namespace connection {

using boost::system::error_code;
using vornikerrors::Error;
// With this token a failed operation comes back as an error code in a tuple, so co_await does not
// throw for ordinary I/O errors and the code below tests ec instead.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const Error ErrClosedAlready = Error::New("vornik.connection: connection closed already");
const Error ErrWriteChanFull = Error::New("vornik.connection: write channel full");
const Error ErrNotTcp = Error::New("vornik.connection: not tcp");

namespace {
// Counts socket write calls for the whole process, tried and awaited alike. A write that would
// block and is then awaited counts as 2. Relaxed order is enough because no other data depends on
// it.
std::atomic<uint64_t> g_write_syscalls{0};
// The generator is built on first use, which the language makes thread-safe for a local static,
// and is then shared by every connection.
unique::SingleGenerator& KeyGen() {
  static unique::SingleGenerator g("VORNIKCONN");
  return g;
}

// End of stream and timeout map to shared error values so callers can tell them apart; other codes
// keep only their message text. A zero code gives an empty Error, which tests as false.
Error FromCode(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return vornikerrors::ErrEOF;
  if (ec == asio::error::timed_out) return vornikerrors::ErrTimeout;
  return Error::New(ec.message());
}

template <class Ep>
std::string EpText(const Ep& ep) {
  // The choice must be made at compile time, because the endpoint of a local socket has no address
  // or port and the first branch would not compile for it.
  if constexpr (std::is_same_v<Ep, asio::ip::tcp::endpoint>) {
    auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port()) : a.to_string() + ":" + std::to_string(ep.port());
  } else {
    return ep.path();
  }
}
}  // namespace

uint64_t WriteSyscallCount() { return g_write_syscalls.load(std::memory_order_relaxed); }

// The bytes are copied into shared storage, so the memory behind b may be reused as soon as this
// returns, even if the block still waits in a write queue.
Block Block::Copy(std::span<const uint8_t> b) {
  auto v = std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
  return Block(v);
}

namespace {
// Stream over one kind of asio socket. It offers awaited reads and writes next to immediate
// attempts on the same socket; the attempts report would_block where the awaited ones suspend.
template <class Sock>
class AsioStream final : public Stream {
 public:
  explicit AsioStream(Sock s) : s_(std::move(s)) {}
  asio::any_io_executor executor() override { return s_.get_executor(); }
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    // The slot lets the caller break off a pending operation, which then completes with an error.
    // A default slot has no signal behind it, so nothing cancels through it.
    co_return co_await s_.async_read_some(b, asio::bind_cancellation_slot(sl, kTuple));
  }
  asio::awaitable<std::tuple<error_code, size_t>> WriteSome(std::span<const asio::const_buffer> b,
                                                            asio::cancellation_slot sl) override {
    g_write_syscalls.fetch_add(1, std::memory_order_relaxed);
    co_return co_await s_.async_write_some(b, asio::bind_cancellation_slot(sl, kTuple));
  }
  size_t TryWriteSome(std::span<const asio::const_buffer> b, error_code& ec) override {
    if (!NonBlocking(ec)) return 0;
    g_write_syscalls.fetch_add(1, std::memory_order_relaxed);
    return s_.write_some(b, ec);
  }
  bool CanWaitRead() const override { return true; }
  void AsyncWaitRead(std::function<void(error_code)> done) override {
    // Only readiness is awaited, so no read buffer has to exist in the meantime. Readiness can
    // also mean the peer's end of stream, which the following TryReadSome finds out.
    s_.async_wait(asio::socket_base::wait_read, std::move(done));
  }
  size_t TryReadSome(asio::mutable_buffer b, error_code& ec) override {
    if (!NonBlocking(ec)) return 0;
    return s_.read_some(b, ec);
  }
  // Closing makes pending operations on the socket complete with an error, which wakes the
  // coroutines waiting on them. Errors are dropped here, since shutdown also fails when the peer
  // has already gone.
  void Close() override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }
  bool IsTcp() const override { return std::is_same_v<Sock, asio::ip::tcp::socket>; }
  error_code SetRecvBuf(int n) override {
    error_code ec;
    s_.set_option(asio::socket_base::receive_buffer_size(n), ec);
    return ec;
  }
  error_code SetSendBuf(int n) override {
    error_code ec;
    s_.set_option(asio::socket_base::send_buffer_size(n), ec);
    return ec;
  }
  // An endpoint that cannot be read, as on a closed socket, gives an empty string instead of an
  // error.
  std::string Local() const override {
    error_code ec;
    auto ep = s_.local_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }
  std::string Remote() const override {
    error_code ec;
    auto ep = s_.remote_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }

 private:
  // Switches the socket to non-blocking mode once, before the first immediate attempt. Without it
  // write_some and read_some would hold the loop's thread until the socket is ready. If the switch
  // fails, ec carries the reason, the caller returns 0 bytes and the next attempt tries again.
  bool NonBlocking(error_code& ec) {
    if (!nonBlocking_) {
      s_.non_blocking(true, ec);
      if (ec) return false;
      nonBlocking_ = true;
    }
    return true;
  }
  Sock s_;
  bool nonBlocking_ = false;
};

// Hands out the bytes of prefix before those of the wrapped stream. Writes, options and addresses
// go straight to that stream, which this object owns.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  asio::any_io_executor executor() override { return s_->executor(); }
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    // One read takes either from the prefix or from the stream, not from both, so it may return
    // less than asked. With a 5-byte prefix and a 3-byte buffer, reads give 3 bytes, then 2, then
    // whatever the stream has.
    if (off_ < prefix_.size()) {
      size_t n = asio::buffer_copy(b, asio::buffer(prefix_.data() + off_, prefix_.size() - off_));
      off_ += n;
      if (off_ == prefix_.size()) {
        // Swapping with a fresh string releases the memory, which clear would keep. With off_ back
        // at 0 and an empty prefix the test above is false from now on, so later reads reach the
        // stream.
        std::string().swap(prefix_);
        off_ = 0;
      }
      co_return std::tuple<error_code, size_t>{error_code(), n};
    }
    co_return co_await s_->ReadSome(b, sl);
  }
  asio::awaitable<std::tuple<error_code, size_t>> WriteSome(std::span<const asio::const_buffer> b,
                                                            asio::cancellation_slot sl) override {
    // This is no coroutine: it passes on the inner awaitable, which saves a frame for each write.
    return s_->WriteSome(b, sl);
  }
  size_t TryWriteSome(std::span<const asio::const_buffer> b, error_code& ec) override { return s_->TryWriteSome(b, ec); }
  bool CanWaitRead() const override { return s_->CanWaitRead(); }
  void AsyncWaitRead(std::function<void(error_code)> done) override {
    if (off_ < prefix_.size()) {
      // Prefix bytes cause no readiness event on the socket, so waiting there could hang although
      // data is at hand. The callback is posted instead of called so that it does not run inside
      // the caller, where a callback asking for the next read would nest ever deeper.
      asio::post(s_->executor(), [done = std::move(done)] { done(error_code()); });
      return;
    }
    s_->AsyncWaitRead(std::move(done));
  }
  size_t TryReadSome(asio::mutable_buffer b, error_code& ec) override {
    if (off_ < prefix_.size()) {
      // The caller's ec may hold an older error, and taking bytes from memory cannot fail.
      ec = {};
      size_t n = asio::buffer_copy(b, asio::buffer(prefix_.data() + off_, prefix_.size() - off_));
      off_ += n;
      if (off_ == prefix_.size()) {
        std::string().swap(prefix_);
        off_ = 0;
      }
      return n;
    }
    return s_->TryReadSome(b, ec);
  }
  void Close() override { s_->Close(); }
  bool IsTcp() const override { return s_->IsTcp(); }
  error_code SetRecvBuf(int n) override { return s_->SetRecvBuf(n); }
  error_code SetSendBuf(int n) override { return s_->SetSendBuf(n); }
  std::string Local() const override { return s_->Local(); }
  std::string Remote() const override { return s_->Remote(); }

 private:
  std::unique_ptr<Stream> s_;
  std::string prefix_;
  size_t off_ = 0;
};

enum MsgKind { kMsgBlock = 1, kMsgList = 2, kMsgFlush = 3 };
// One entry of the write queue. kind decides which field counts: b for a single block, bs for a
// list, neither for a flush.
struct WMsg {
  int kind = kMsgBlock;
  Block b;
  std::vector<Block> bs;
};
using WChan = LeanChannel<void(error_code, WMsg)>;
using AckChan = LeanChannel<void(error_code)>;
using DoneChan = LeanChannel<void(error_code, Error)>;
// The write queue, made on the first write that goes through it.
struct WQueue {
  // The single slot in flushed keeps an acknowledgement that the task sends before Flush has begun
  // to receive it.
  WQueue(const asio::any_io_executor& ex, size_t n) : ch(ex, n), flushed(ex, 1) {}
  WChan ch;
  AckChan flushed;
  void Close() {
    // Cancel first: it releases writers waiting for room and for a flush acknowledgement.
    ch.cancel();
    ch.close();
    flushed.cancel();
    flushed.close();
  }
};
}  // namespace

struct Connection::Impl {
  std::unique_ptr<Stream> stream;
  Option option;
  std::string key;
  // buffered reader
  std::vector<uint8_t> rbuf;
  // Unread bytes lie in rbuf from rpos up to rend, and rpos equal to rend means none are left. An
  // empty rbuf means that reads are unbuffered.
  size_t rpos = 0, rend = 0;
  // buffered writer
  std::vector<uint8_t> wbuf;
  // The first wlen bytes of wbuf are accepted but not yet written. An empty wbuf means that writes
  // are unbuffered.
  size_t wlen = 0;
  // Points in time, not durations; no value means no limit. The timeout options overwrite them at
  // the start of an operation.
  std::optional<TimePoint> read_deadline, write_deadline;
  // Made on the first queued write; its task runs only while there is something to write.
  std::atomic<WQueue*> wq{nullptr};
  // Whoever changes this from false to true may start the task, which keeps it to one task at a
  // time and so keeps the writes in order.
  std::atomic<bool> task_running{false};
  // Messages in the write queue or being written by its task (counted before they are sent).
  std::atomic<int64_t> queued{0};
  // A WritevNow under way on the loop; the queue's task waits on inline_idle until it ends.
  bool inline_busy = false;
  // The plain loop the socket is on (taken once), for the per-write check; none for a strand.
  const asio::io_context* loop_ctx = nullptr;
  std::unique_ptr<asio::steady_timer> inline_idle;  // made by the task, on the loop, when it must wait
  // Holds the cause of the close until Done or TryDone takes it, so the close may happen before
  // anyone waits.
  std::unique_ptr<DoneChan> done;
  vornikatomic::Bool closed;
  // Picks the one caller that performs the close; closed is the flag the other methods look at.
  std::atomic<bool> close_once{false};
  // Set by WritevLast: what is written after it is dropped as written.
  std::atomic<bool> writes_done{false};
  vornikatomic::Uint64 read_sum, wrote_sum;
  bool eof_seen = false;

  using IoResult = std::tuple<error_code, size_t>;

  // The write task holds a reference to the connection, so it has ended by the time the queue is
  // deleted here.
  ~Impl() { delete wq.load(); }
  // Two threads may both find no queue and build one. The exchange lets one of them in; the loser
  // deletes its own and returns the winner's, which the failed exchange has loaded into q.
  WQueue* Queue() {
    WQueue* q = wq.load(std::memory_order_acquire);
    if (q) return q;
    auto* made = new WQueue(stream->executor(), static_cast<size_t>(option.WriteChanSize));
    if (wq.compare_exchange_strong(q, made, std::memory_order_acq_rel)) return made;
    delete made;
    return q;
  }

  // The reactor reports the end of a stream only once; later reads must see it too.
  asio::awaitable<IoResult> ReadSomeDl(asio::mutable_buffer b) {
    if (eof_seen) co_return IoResult{asio::error::eof, 0};
    auto r = co_await ReadSomeDeadline(b);
    if (std::get<0>(r) == asio::error::eof) eof_seen = true;
    co_return r;
  }

  asio::awaitable<IoResult> ReadSomeDeadline(asio::mutable_buffer b) {
    // The copy fixes the limit for this read: a deadline set while it waits applies from the next
    // one.
    auto dl = read_deadline;
    if (!dl) co_return co_await stream->ReadSome(b, asio::cancellation_slot());
    // A deadline already past fails without touching the stream, so bytes that have arrived stay
    // there for a later read.
    if (*dl <= std::chrono::steady_clock::now()) co_return IoResult{asio::error::timed_out, 0};
    vorniknet::OpDeadline limit(stream->executor(), *dl);
    auto r = co_await stream->ReadSome(b, limit.Slot());
    // The read may complete just as the limit runs out. Only a read that failed is renamed to a
    // timeout; one that brought bytes keeps its success, so they are not lost.
    if (limit.Finish() && std::get<0>(r)) std::get<0>(r) = asio::error::timed_out;
    co_return r;
  }

  // Writes every byte of the buffers, one gathered system write at a time.
  asio::awaitable<IoResult> WriteAllDl(std::vector<asio::const_buffer> bufs) {
    size_t total = 0, first = 0;
    while (first < bufs.size()) {
      // Empty buffers have to be stepped over here. A write of nothing but empty buffers would
      // report 0 bytes and no error, and the loop would repeat it forever.
      if (bufs[first].size() == 0) {
        ++first;
        continue;
      }
      std::span<const asio::const_buffer> view(bufs.data() + first, bufs.size() - first);
      IoResult r;
      // Looked up anew for each round, so a changed deadline applies to the rest of a long write.
      auto dl = write_deadline;
      // Mostly the socket takes the bytes at once: no deadline timer is set up for that.
      error_code tec;
      const size_t tn = stream->TryWriteSome(view, tec);
      // Anything but would_block settles this round: bytes taken, perhaps only some of them, or a
      // real error. Only a full socket leads on to the awaited write.
      if (tec != asio::error::would_block && tec != asio::error::try_again) {
        r = IoResult{tec, tn};
      } else if (dl && *dl <= std::chrono::steady_clock::now()) {
        // The deadline is looked at only after the attempt, so a late write still succeeds if the
        // socket takes the bytes at once.
        r = IoResult{asio::error::timed_out, 0};
      } else if (!dl) {
        r = co_await stream->WriteSome(view, asio::cancellation_slot());
      } else {
        vorniknet::OpDeadline limit(stream->executor(), *dl);
        r = co_await stream->WriteSome(view, limit.Slot());
        if (limit.Finish() && std::get<0>(r)) std::get<0>(r) = asio::error::timed_out;
      }
      size_t n = std::get<1>(r);
      total += n;
      // Moves the start past the n bytes written. With buffers of 10, 20 and 30 bytes and n = 25,
      // the first is finished, the second is cut to its last 5 bytes and the third stays whole for
      // the next round.
      while (n > 0 && first < bufs.size()) {
        size_t s = bufs[first].size();
        if (n >= s) {
          n -= s;
          ++first;
        } else {
          bufs[first] += n;
          n = 0;
        }
      }
      // The total covers what went out before the error too, so callers know how far the write
      // came.
      if (std::get<0>(r)) co_return IoResult{std::get<0>(r), total};
    }
    co_return IoResult{error_code(), total};
  }

  void CloseWith(std::shared_ptr<Connection> self, Error cause) {
    // Later callers leave here, so the cause given first is the one Done reports. An empty cause
    // stands for a requested close.
    if (close_once.exchange(true)) return;
    vorniklog::Debugf("[{}] close once. err={}", key, cause ? cause.Text() : "<nil>");
    closed.Store(true);
    // The stream, the timer and the queue belong to the loop, so they are closed there even if the
    // call came from another thread. The captured self keeps the connection alive until that has
    // run, while closed, set before, already turns new writes away.
    asio::dispatch(stream->executor(), [self] {
      auto& i = *self->impl_;
      if (auto* q = i.wq.load(std::memory_order_acquire)) q->Close();
      // Wakes the queue's task if it waits for an inline write; it then sees closed and ends.
      if (i.inline_idle) i.inline_idle->cancel();
      i.stream->Close();
    });
    done->try_send(error_code(), cause);
  }

  // With a timeout set, this replaces the deadline in place, including one from SetReadDeadline:
  // 5000 allows 5 seconds from now. It is called once per read method, so in ReadAtLeast and
  // ReadLine the limit covers all their rounds together. With 0 the deadline stays as it was set.
  void ArmReadTimeout() {
    if (option.ReadTimeoutMs > 0)
      read_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(option.ReadTimeoutMs);
  }
  void ArmWriteTimeout() {
    if (option.WriteTimeoutMs > 0)
      write_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(option.WriteTimeoutMs);
  }

  // One read through the buffered reader (or the socket).
  asio::awaitable<std::pair<size_t, error_code>> ReadOnce(std::span<uint8_t> buf) {
    // A request for nothing gives 0 bytes and no error, which must not be taken for the end of the
    // stream.
    if (buf.empty()) co_return std::pair<size_t, error_code>{0, error_code()};
    if (rbuf.empty()) {
      auto [ec, n] = co_await ReadSomeDl(asio::buffer(buf.data(), buf.size()));
      co_return std::pair{n, ec};
    }
    if (rpos == rend) {
      rpos = rend = 0;
      // With nothing buffered, a request at least as large as the buffer can skip it and save a
      // copy without changing the order of bytes. With a 4096-byte buffer, a request for 8192 goes
      // to the stream, while one for 100 fills the buffer and takes 100 from it.
      if (buf.size() >= rbuf.size()) {
        auto [ec, n] = co_await ReadSomeDl(asio::buffer(buf.data(), buf.size()));
        co_return std::pair{n, ec};
      }
      auto [ec, n] = co_await ReadSomeDl(asio::buffer(rbuf.data(), rbuf.size()));
      rend = n;
      if (n == 0) co_return std::pair<size_t, error_code>{0, ec};
    }
    // Hands out only what is buffered, even if more was asked for; callers that need a minimum
    // have to loop, as ReadAtLeast does.
    size_t n = std::min(buf.size(), rend - rpos);
    std::memcpy(buf.data(), rbuf.data() + rpos, n);
    rpos += n;
    co_return std::pair<size_t, error_code>{n, error_code()};
  }

  // The count returned covers bytes accepted, whether written or only copied to wbuf. With a write
  // buffer, success therefore does not mean the bytes have left; that takes a flush or more
  // writes.
  asio::awaitable<std::tuple<error_code, size_t>> DirectWrite(std::span<const uint8_t> p) {
    ArmWriteTimeout();
    size_t taken = 0;
    error_code ec;
    if (wbuf.empty()) {
      std::vector<asio::const_buffer> v(1, asio::const_buffer(p.data(), p.size()));
      std::tie(ec, taken) = co_await WriteAllDl(std::move(v));
    } else {
      // With a 4096-byte buffer holding 4000 and 200 new bytes, 96 fill it up, the 4096 go out and
      // the other 104 stay buffered. Bytes that fit exactly do not cause a flush.
      while (p.size() > wbuf.size() - wlen && !ec) {
        // Nothing waits ahead of these bytes and they exceed the whole buffer, so they are written
        // without a copy. Clearing p then keeps the tail step below from buffering them again.
        if (wlen == 0) {
          size_t n;
          std::vector<asio::const_buffer> one(1, asio::const_buffer(p.data(), p.size()));
          std::tie(ec, n) = co_await WriteAllDl(std::move(one));
          taken += n;
          p = {};
          break;
        }
        size_t n = wbuf.size() - wlen;
        std::memcpy(wbuf.data() + wlen, p.data(), n);
        wlen += n;
        taken += n;
        p = p.subspan(n);
        ec = co_await FlushBuf();
      }
      if (!ec && !p.empty()) {
        std::memcpy(wbuf.data() + wlen, p.data(), p.size());
        wlen += p.size();
        taken += p.size();
      }
    }
    wrote_sum.Add(taken);
    co_return std::tuple{ec, taken};
  }

  asio::awaitable<std::tuple<error_code, size_t>> DirectWritev(const std::vector<Block>& bs) {
    // With a write buffer each block takes the buffered way, so it lines up behind the bytes
    // already waiting there. Without one, all blocks go out together as one gathered write.
    if (!wbuf.empty()) {
      size_t total = 0;
      for (auto& b : bs) {
        auto [ec, n] = co_await DirectWrite(b.span());
        total += n;
        if (ec) co_return std::tuple{ec, total};
      }
      co_return std::tuple{error_code(), total};
    }
    ArmWriteTimeout();
    // These entries only point into the blocks, so the caller must keep bs alive until the write
    // has ended.
    std::vector<asio::const_buffer> v;
    v.reserve(bs.size());
    for (auto& b : bs) v.push_back(asio::buffer(b.data(), b.size()));
    auto [ec, n] = co_await WriteAllDl(std::move(v));
    wrote_sum.Add(n);
    co_return std::tuple{ec, n};
  }

  asio::awaitable<error_code> FlushBuf() {
    if (wlen == 0) co_return error_code();
    std::vector<asio::const_buffer> one(1, asio::const_buffer(wbuf.data(), wlen));
    auto [ec, n] = co_await WriteAllDl(std::move(one));
    // After a short write the unsent bytes move to the front, so wbuf still starts with the next
    // byte to send.
    if (n < wlen) std::memmove(wbuf.data(), wbuf.data() + n, wlen - n);
    wlen -= n;
    co_return ec;
  }

  asio::awaitable<error_code> DirectFlush() {
    if (wbuf.empty()) co_return error_code();
    ArmWriteTimeout();
    co_return co_await FlushBuf();
  }
};

namespace {
// Drains the write queue in order and ends once it is empty; a failure ends it too (queued
// messages are dropped).
asio::awaitable<void> WriteTask(std::shared_ptr<Connection> self, Connection::Impl* i) {
  // self keeps the Impl behind the raw pointer i alive while the task runs. The queue is made
  // before a task is started and is not replaced later, so loading it once is enough.
  WQueue* q = i->wq.load(std::memory_order_acquire);
  for (;;) {
    std::optional<WMsg> got;
    q->ch.try_receive([&](error_code ec, WMsg m) {
      if (!ec) got.emplace(std::move(m));
    });
    if (i->closed.Load()) {
      // A queue made as the connection closed is closed here, so no writer waits on it.
      q->Close();
      co_return;
    }
    if (!got) {
      // A writer that queued after the check above finds the task gone and starts one, or
      // this one goes on.
      i->task_running.store(false);
      // Clearing the flag before this second look matters. A writer that queued just earlier may
      // have seen the flag still set and started nothing; ready finds its message. If exchange
      // returns true, another task has taken over and this one leaves.
      if (!q->ch.ready() || i->task_running.exchange(true)) co_return;
      continue;
    }
    WMsg& msg = *got;
    // A write made on the loop itself goes on; this one follows it.
    while (i->inline_busy) {
      if (!i->inline_idle) i->inline_idle = std::make_unique<asio::steady_timer>(i->stream->executor());
      // The timer is only a signal: it never runs out by itself, and cancel wakes the wait when
      // the inline write ends or the connection closes. The loop then tests inline_busy again,
      // since another inline write may have begun.
      i->inline_idle->expires_at(asio::steady_timer::time_point::max());
      co_await i->inline_idle->async_wait(kTuple);
      if (i->closed.Load()) co_return;
    }
    // Lowers the count when this round ends, by any way out. It therefore stays above 0 while the
    // message is being written, and WritevNow cannot slip its bytes in between.
    struct Done {
      Connection::Impl* i;
      ~Done() { i->queued.fetch_sub(1, std::memory_order_acq_rel); }
    } done{i};
    error_code wec;
    if (msg.kind == kMsgBlock) {
      std::tie(wec, std::ignore) = co_await i->DirectWrite(msg.b.span());
    } else if (msg.kind == kMsgList) {
      std::tie(wec, std::ignore) = co_await i->DirectWritev(msg.bs);
    } else {
      wec = co_await i->DirectFlush();
      if (wec) i->CloseWith(self, FromCode(wec));
      q->flushed.try_send(error_code());
      if (wec) co_return;
      continue;
    }
    if (wec) {
      i->CloseWith(self, FromCode(wec));
      co_return;
    }
  }
}

// Declared ahead because NewFromStream needs it before the loop helpers are defined.
const asio::io_context* PlainLoop(const asio::any_io_executor& ex);

// After a write was queued: starts the queue's task unless it runs.
void StartWriteTask(const std::shared_ptr<Connection>& self, Connection::Impl* i) {
  // A task that already runs looks at the queue again before it ends, so it will find the message
  // and no second one is needed.
  if (i->task_running.exchange(true)) return;
  // The handler has its own copy of the key because it may run after the connection is gone.
  std::string key = i->key;
  asio::co_spawn(i->stream->executor(), WriteTask(self, i), [key](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      vorniklog::Errorf("[{}] write task failed. err={}", key, ex.what());
    }
  });
}
}  // namespace

// Constructor and destructor are defined here, where Impl is complete, because the unique_ptr must
// be able to delete it.
Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

std::shared_ptr<Connection> NewFromStream(std::unique_ptr<Stream> s, const std::vector<ModOption>& opts) {
  auto c = std::shared_ptr<Connection>(new Connection());
  auto& i = *c->impl_;
  i.key = KeyGen().GenUniqueKey();
  c->unique_key_ = i.key;
  // Must come before the stream is moved into the connection, since the executor is taken from s.
  i.done = std::make_unique<DoneChan>(s->executor(), 1);
  i.stream = std::move(s);
  // Found once and kept, so that each inline write can compare a pointer instead of examining the
  // executor.
  i.loop_ctx = PlainLoop(i.stream->executor());
  for (auto& o : opts)
    if (o) o(i.option);
  // The result is not used: a stream that is not TCP answers ErrNotTcp and keeps its own sizes.
  if (i.option.SocketReadBufSize > 0) c->SetReadBuffer(static_cast<int>(i.option.SocketReadBufSize));
  if (i.option.SocketWriteBufSize > 0) c->SetWriteBuffer(static_cast<int>(i.option.SocketWriteBufSize));
  // Sizes from 1 to 15 are raised to 16, while 0 or less leaves reads unbuffered. ReadLine relies
  // on more than one byte, as it may hold one back from a full buffer.
  if (i.option.ReadBufSize > 0) i.rbuf.resize(static_cast<size_t>(std::max<int64_t>(i.option.ReadBufSize, 16)));
  if (i.option.WriteBufSize > 0) i.wbuf.resize(static_cast<size_t>(i.option.WriteBufSize));
  vorniklog::Debugf("[{}] lifecycle new connection. net.Conn={}, vornik.Connection={}", i.key,
                    static_cast<const void*>(i.stream.get()), static_cast<const void*>(c.get()));
  return c;
}

std::unique_ptr<Stream> NewTcpStream(asio::ip::tcp::socket sock) {
  return std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(sock));
}
std::unique_ptr<Stream> WithPrefix(std::unique_ptr<Stream> s, std::string prefix) {
  // With nothing to put first the stream itself comes back, which spares a wrapper around every
  // call.
  if (prefix.empty()) return s;
  return std::make_unique<PrefixedStream>(std::move(s), std::move(prefix));
}

std::shared_ptr<Connection> New(asio::ip::tcp::socket sock, std::initializer_list<ModOption> opts) {
  return NewFromStream(std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(sock)), std::vector<ModOption>(opts));
}
std::shared_ptr<Connection> New(asio::ip::tcp::socket sock, const std::vector<ModOption>& opts) {
  return NewFromStream(std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(sock)), opts);
}
std::shared_ptr<Connection> New(asio::local::stream_protocol::socket sock, std::initializer_list<ModOption> opts) {
  return NewFromStream(std::make_unique<AsioStream<asio::local::stream_protocol::socket>>(std::move(sock)),
                       std::vector<ModOption>(opts));
}

asio::awaitable<ReadResult> Connection::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto& i = *impl_;
  // Has to run before the test below, because it may set the deadline that rules out the direct
  // way.
  i.ArmReadTimeout();
  size_t n = 0;
  error_code ec;
  if (!buf.empty() && i.rbuf.empty() && !i.read_deadline && !i.eof_seen) {
    // Straight to the stream: a player's read that only waits for its hang-up then holds one
    // coroutine frame below this one for the session's life, not three.
    std::tie(ec, n) = co_await i.stream->ReadSome(asio::buffer(buf.data(), buf.size()), asio::cancellation_slot());
    if (ec == asio::error::eof) i.eof_seen = true;
  } else {
    std::tie(n, ec) = co_await i.ReadOnce(buf);
  }
  Error err;
  // The peer's end of stream counts as an error here too, so it closes the connection in both
  // directions. Bytes that were read are returned along with the error.
  if (ec) {
    err = FromCode(ec);
    i.CloseWith(self, err);
  }
  i.read_sum.Add(n);
  co_return ReadResult{n, err};
}

namespace {
// The bytes a callback read takes at once (on the stack of the completion).
constexpr size_t kReadThenMax = 4096;

// Where the stream cannot wait without a buffer, or a deadline applies: one coroutine read.
asio::awaitable<void> ReadSomeThenCoro(std::shared_ptr<Connection> c, size_t max, Connection::ReadSomeFn done) {
  // The buffer lives in this coroutine's frame, so the span passed to done is valid only during
  // that call.
  std::vector<uint8_t> buf(max);
  auto r = co_await c->Read(buf);
  done(std::span<const uint8_t>(buf.data(), r.n), r.err);
}
}  // namespace

void Connection::ReadSomeThen(size_t max, ReadSomeFn done) {
  auto self = shared_from_this();
  auto& i = *impl_;
  // Turns 0 into 1 and anything above 4096 into 4096. A request for 0 bytes would read nothing,
  // and the callback below takes an empty read for the end of the stream.
  max = std::clamp<size_t>(max, 1, kReadThenMax);
  i.ArmReadTimeout();
  // The plain wait fits only when nothing is buffered, since those bytes come first, and when no
  // deadline needs a timer. After the end was seen, a wait might not be woken again, so the
  // coroutine reports it instead.
  if (i.read_deadline || i.rpos != i.rend || i.eof_seen || !i.stream->CanWaitRead()) {
    asio::co_spawn(i.stream->executor(), ReadSomeThenCoro(self, max, std::move(done)), [key = i.key](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        vorniklog::Errorf("[{}] read failed. err={}", key, ex.what());
      }
    });
    return;
  }
  i.stream->AsyncWaitRead([self, max, done = std::move(done)](error_code ec) mutable {
    auto& i = *self->impl_;
    // Memory is used only once data is there, not while waiting. It lies on the stack, so done
    // must copy whatever it wants to keep.
    uint8_t buf[kReadThenMax];
    size_t n = 0;
    // A failed wait, for instance after a close, skips the read and goes straight to the error
    // report.
    if (!ec) {
      n = i.stream->TryReadSome(asio::buffer(buf, max), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Woken with nothing to read after all: wait again.
        self->ReadSomeThen(max, std::move(done));
        return;
      }
      // The stream was ready and yet gave no byte and no error, which is treated as its end.
      if (!ec && n == 0) ec = asio::error::eof;
    }
    Error err;
    if (ec) {
      if (ec == asio::error::eof) i.eof_seen = true;
      err = FromCode(ec);
      i.CloseWith(self, err);
    }
    i.read_sum.Add(n);
    done(std::span<const uint8_t>(buf, n), err);
  });
}

asio::awaitable<ReadResult> Connection::ReadAtLeast(std::span<uint8_t> buf, size_t min) {
  auto self = shared_from_this();
  auto& i = *impl_;
  // A buffer smaller than min could never satisfy the call, so it fails before anything is read
  // and closes the connection.
  if (buf.size() < min) {
    i.CloseWith(self, vornikerrors::ErrShortBuffer);
    co_return ReadResult{0, vornikerrors::ErrShortBuffer};
  }
  i.ArmReadTimeout();
  size_t got = 0;
  error_code ec;
  // Each round offers the whole rest of buf, so more than min may arrive. With min 4, a 10-byte
  // buffer and reads of 3 and 5 bytes, the result is 8.
  while (got < min && !ec) {
    size_t n;
    std::tie(n, ec) = co_await i.ReadOnce(buf.subspan(got));
    got += n;
  }
  Error err;
  // With enough bytes in hand an error that came with the last of them is left out of the result.
  if (got >= min) {
    ec = {};
  } else if (ec) {
    // An end before the first byte is an ordinary ErrEOF; after some bytes the data was cut off.
    // With min 4, two bytes and then the end give a count of 2 and ErrUnexpectedEOF.
    err = (ec == asio::error::eof && got > 0) ? vornikerrors::ErrUnexpectedEOF : FromCode(ec);
    i.CloseWith(self, err);
  }
  i.read_sum.Add(got);
  co_return ReadResult{got, err};
}

asio::awaitable<LineResult> Connection::ReadLine() {
  auto self = shared_from_this();
  auto& i = *impl_;
  // Lines are put together in the read buffer and handed out as spans into it, so one is required.
  // A returned span holds only until the next read, which may move or overwrite the bytes.
  if (i.rbuf.empty()) throw MisuseError();
  i.ArmReadTimeout();
  // Find a line feed in the buffered bytes, filling the buffer until one comes or it is full.
  error_code ec;
  // Bytes already searched without a match, counted from the start of the line. After each fill
  // only the new ones are searched, and moving the line to the front leaves the count valid.
  size_t scanned = 0;
  for (;;) {
    auto* start = i.rbuf.data() + i.rpos;
    size_t avail = i.rend - i.rpos;
    auto* nl = static_cast<uint8_t*>(std::memchr(start + scanned, '\n', avail - scanned));
    if (nl) {
      size_t len = static_cast<size_t>(nl - start) + 1;
      i.rpos += len;
      // Removes the line end in either form: "ab" with CR and LF has len 4 and drops 2, leaving
      // "ab". A lone LF has len 1, drops 1 and gives an empty line.
      size_t drop = (len > 1 && start[len - 2] == '\r') ? 2 : 1;
      std::span<const uint8_t> line(start, len - drop);
      i.read_sum.Add(line.size());
      co_return LineResult{line, false, {}};
    }
    scanned = avail;
    if (avail == i.rbuf.size()) {
      // Buffer full: hand out the first part; a trailing CR waits for its LF.
      size_t len = avail;
      // In a full 16-byte buffer ending in CR, 15 bytes are handed out and the CR stays. If LF
      // comes next, both are dropped as a line end instead of the CR passing as text.
      if (start[len - 1] == '\r') --len;
      i.rpos += len;
      i.read_sum.Add(len);
      co_return LineResult{std::span<const uint8_t>(start, len), true, {}};
    }
    // Reached with an error only if bytes came with it; they have been searched by now, so reading
    // can stop.
    if (ec) break;
    // Moves the unfinished line to the front to make room behind it. As the buffer is not full at
    // this point, the next read has space for at least one byte.
    if (i.rpos > 0) {
      std::memmove(i.rbuf.data(), start, avail);
      i.rend = avail;
      i.rpos = 0;
    }
    auto [e, n] = co_await i.ReadSomeDl(asio::buffer(i.rbuf.data() + i.rend, i.rbuf.size() - i.rend));
    i.rend += n;
    ec = e;
    if (ec && n == 0) break;
  }
  // Read error: whatever is buffered comes back with it.
  auto* start = i.rbuf.data() + i.rpos;
  size_t avail = i.rend - i.rpos;
  i.rpos = i.rend;
  i.read_sum.Add(avail);
  // A last line without its line end comes first; the error follows with the next read.
  if (avail > 0) co_return LineResult{std::span<const uint8_t>(start, avail), false, {}};
  Error err = FromCode(ec);
  i.CloseWith(self, err);
  co_return LineResult{{}, false, err};
}

asio::awaitable<ReadResult> Connection::Write(Block b) {
  auto self = shared_from_this();
  auto& i = *impl_;
  if (i.closed.Load()) co_return ReadResult{0, ErrClosedAlready};
  size_t len = b.size();
  // After WritevLast the block is dropped but reported with its full length, so the caller sees an
  // ordinary success.
  if (i.writes_done.load(std::memory_order_acquire)) co_return ReadResult{len, {}};
  if (i.option.WriteChanSize > 0 && (i.option.WriteChanFullBehavior == WriteChanFullBehaviorReturnError ||
                                     i.option.WriteChanFullBehavior == WriteChanFullBehaviorBlock)) {
    // Counted before it is sent, so there is no moment when the message is queued while queued
    // still reads 0 and an inline write could overtake it.
    i.queued.fetch_add(1, std::memory_order_acq_rel);
    WQueue* q = i.Queue();
    if (i.option.WriteChanFullBehavior == WriteChanFullBehaviorReturnError) {
      // Sending fails for a full queue and for a closed one; the closed flag decides which error
      // is reported. In either case the count is taken back.
      if (!q->ch.try_send(error_code(), WMsg{kMsgBlock, std::move(b), {}})) {
        i.queued.fetch_sub(1, std::memory_order_acq_rel);
        co_return ReadResult{0, i.closed.Load() ? ErrClosedAlready : ErrWriteChanFull};
      }
      StartWriteTask(self, &i);
    } else {
      // Named, not a temporary: g++ 12 mishandles temporaries that live across co_await.
      WMsg msg{kMsgBlock, std::move(b), {}};
      // A full queue has its task running; a waiting send is taken by it.
      StartWriteTask(self, &i);
      auto [ec] = co_await q->ch.async_send(error_code(), std::move(msg), kTuple);
      if (ec) {
        i.queued.fetch_sub(1, std::memory_order_acq_rel);
        co_return ReadResult{0, ErrClosedAlready};
      }
      // The task started above may have found the queue still empty and ended before the message
      // was in; this starts it again in that case.
      StartWriteTask(self, &i);
    }
    // Success means queued, not written. If the write fails later, the caller learns of it from
    // the close and its cause.
    co_return ReadResult{len, {}};
  }
  // Without a queue the caller waits for the write itself and gets its count and error directly.
  auto [ec, n] = co_await i.DirectWrite(b.span());
  Error err;
  if (ec) {
    err = FromCode(ec);
    i.CloseWith(self, err);
  }
  co_return ReadResult{n, err};
}

asio::awaitable<ReadResult> Connection::Writev(std::vector<Block> bs) {
  // A closed connection is let through, so that QueueWritev answers with ErrClosedAlready and not
  // with a pretended success.
  if (impl_->writes_done.load(std::memory_order_acquire) && !impl_->closed.Load()) {
    size_t len = 0;
    for (auto& b : bs) len += b.size();
    co_return ReadResult{len, {}};
  }
  co_return co_await QueueWritev(std::move(bs));
}

asio::awaitable<ReadResult> Connection::WritevLast(std::vector<Block> bs) {
  // Set before queueing, so that writes from now on are dropped. The last blocks themselves still
  // go out, because QueueWritev does not look at this flag.
  impl_->writes_done.store(true, std::memory_order_release);
  co_return co_await QueueWritev(std::move(bs));
}

asio::awaitable<ReadResult> Connection::QueueWritev(std::vector<Block> bs) {
  auto self = shared_from_this();
  auto& i = *impl_;
  if (i.closed.Load()) co_return ReadResult{0, ErrClosedAlready};
  size_t len = 0;
  for (auto& b : bs) len += b.size();
  if (i.option.WriteChanSize > 0 && (i.option.WriteChanFullBehavior == WriteChanFullBehaviorReturnError ||
                                     i.option.WriteChanFullBehavior == WriteChanFullBehaviorBlock)) {
    i.queued.fetch_add(1, std::memory_order_acq_rel);
    WQueue* q = i.Queue();
    if (i.option.WriteChanFullBehavior == WriteChanFullBehaviorReturnError) {
      // The whole list is one message: it takes one place in the queue however many blocks it has,
      // and no other queued write comes between them.
      if (!q->ch.try_send(error_code(), WMsg{kMsgList, {}, std::move(bs)})) {
        i.queued.fetch_sub(1, std::memory_order_acq_rel);
        co_return ReadResult{0, i.closed.Load() ? ErrClosedAlready : ErrWriteChanFull};
      }
      StartWriteTask(self, &i);
    } else {
      WMsg msg{kMsgList, {}, std::move(bs)};
      StartWriteTask(self, &i);
      auto [ec] = co_await q->ch.async_send(error_code(), std::move(msg), kTuple);
      if (ec) {
        i.queued.fetch_sub(1, std::memory_order_acq_rel);
        co_return ReadResult{0, ErrClosedAlready};
      }
      StartWriteTask(self, &i);
    }
    co_return ReadResult{len, {}};
  }
  auto [ec, n] = co_await i.DirectWritev(bs);
  Error err;
  if (ec) {
    err = FromCode(ec);
    i.CloseWith(self, err);
  }
  co_return ReadResult{n, err};
}

namespace {
// The loop the calling thread runs through RunOwnLoop, and how many threads run it so.
struct OwnLoop {
  const asio::io_context* ctx = nullptr;
  const std::atomic<int>* runners = nullptr;
};
thread_local OwnLoop tOwnLoop;
std::mutex gOwnMu;
// One counter per running loop, guarded by gOwnMu. The entry is removed with the last thread, so
// another loop later placed at the same address starts from its own count.
std::map<const asio::io_context*, std::shared_ptr<std::atomic<int>>> gOwnRunners;

using PlainExecutor = asio::io_context::executor_type;
using TrackedExecutor =
    std::decay_t<decltype(asio::require(std::declval<PlainExecutor>(), asio::execution::outstanding_work.tracked))>;

// The plain loop behind ex, if it is one.
const asio::io_context* PlainLoop(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<PlainExecutor>()) return &e->context();
  // target matches the exact type only, and an executor that tracks outstanding work has a
  // different type from the plain one, so both are tried.
  if (auto* e = ex.target<TrackedExecutor>()) return &e->context();
  return nullptr;
}

// Whether the calling thread runs ctx through RunOwnLoop, and no other thread does.
bool OwnsLoop(const asio::io_context* ctx) {
  // ctx must not be null: outside RunOwnLoop a null would compare equal and the null counter would
  // be read. With two threads in the loop the count is 2, both get false, and their writes take
  // the queue.
  return tOwnLoop.ctx == ctx && tOwnLoop.runners->load(std::memory_order_acquire) == 1;
}

// Whether the calling thread is the only one that runs ex, so that what the loop touches
// without a lock (the inline write's state, the socket) cannot be touched at once elsewhere.
// A strand is one at a time by itself; a plain loop must be run by RunOwnLoop on this thread
// and on no other. Unknown kinds of executor answer no.
bool OnOwnLoop(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::strand<PlainExecutor>>()) return e->running_in_this_thread();
  if (auto* e = ex.target<asio::strand<asio::any_io_executor>>()) return e->running_in_this_thread();
  const asio::io_context* ctx = PlainLoop(ex);
  return ctx && OwnsLoop(ctx);
}

// OnOwnLoop for the connection's socket, without looking into the executor on every write: a
// thread inside RunOwnLoop of the socket's loop runs that loop's handlers only.
bool OnOwnLoop(const Connection::Impl& i) {
  if (i.loop_ctx) return OwnsLoop(i.loop_ctx);
  return OnOwnLoop(i.stream->executor());
}
}  // namespace

size_t RunOwnLoop(asio::io_context& ctx) {
  std::shared_ptr<std::atomic<int>> n;
  {
    std::lock_guard lk(gOwnMu);
    auto& e = gOwnRunners[&ctx];
    if (!e) e = std::make_shared<std::atomic<int>>(0);
    n = e;
  }
  n->fetch_add(1, std::memory_order_acq_rel);
  // Its destructor undoes the registration even if run throws. Restoring prev matters when a
  // handler of one loop runs another loop through RunOwnLoop: the outer loop is current again
  // afterwards.
  struct Mark {
    asio::io_context* ctx;
    std::shared_ptr<std::atomic<int>> n;
    OwnLoop prev;
    ~Mark() {
      tOwnLoop = prev;
      std::lock_guard lk(gOwnMu);
      // fetch_sub returns the value before the subtraction, so 1 means this was the last thread.
      // The entry goes only if it still holds this very counter.
      if (n->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto it = gOwnRunners.find(ctx);
        if (it != gOwnRunners.end() && it->second == n) gOwnRunners.erase(it);
      }
    }
  } mark{&ctx, n, tOwnLoop};
  // Comes after mark has saved the former value; the other way round the thread would be left
  // pointing at this loop.
  tOwnLoop = OwnLoop{&ctx, n.get()};
  return ctx.run();
}

asio::awaitable<ReadResult> Connection::WritevNow(std::vector<Block> bs) {
  auto& i = *impl_;
  // Writing past the queue keeps the order only if nothing is queued or being written, and it
  // touches unlocked state, so this thread must be the loop's only one. Otherwise Writev takes
  // over.
  if (i.writes_done.load(std::memory_order_acquire) ||
      i.option.WriteChanSize <= 0 || i.inline_busy || i.queued.load(std::memory_order_acquire) != 0 || !OnOwnLoop(i))
    co_return co_await Writev(std::move(bs));
  auto self = shared_from_this();
  if (i.closed.Load()) co_return ReadResult{0, ErrClosedAlready};
  // Holds back the queue's task while this write is suspended. The flag is cleared before the
  // cancel below, so the woken task finds it false and goes on.
  i.inline_busy = true;
  auto [ec, n] = co_await i.DirectWritev(bs);
  i.inline_busy = false;
  if (i.inline_idle) i.inline_idle->cancel();
  Error err;
  if (ec) {
    err = FromCode(ec);
    i.CloseWith(self, err);
  }
  co_return ReadResult{n, err};
}

std::optional<ReadResult> Connection::TryWritevNow(std::span<const asio::const_buffer> bufs) {
  auto& i = *impl_;
  // No value means that nothing was attempted and the caller must send the bytes another way.
  // Bytes waiting in a write buffer rule this way out, since these would overtake them.
  if (i.option.WriteChanSize <= 0 || i.inline_busy || !i.wbuf.empty() || i.queued.load(std::memory_order_acquire) != 0 ||
      !OnOwnLoop(i))
    return std::nullopt;
  if (i.closed.Load()) return ReadResult{0, ErrClosedAlready};
  if (i.writes_done.load(std::memory_order_acquire)) {
    size_t len = 0;
    for (const auto& b : bufs) len += b.size();
    return ReadResult{len, {}};
  }
  error_code ec;
  const size_t n = i.stream->TryWriteSome(bufs, ec);
  i.wrote_sum.Add(n);
  // A full socket is not a failure: the count says how much was taken, and the caller still owns
  // the rest. To finish it in order, it can call HoldForRest and then WriteHeldRest.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadResult{n, {}};
  if (ec) {
    Error err = FromCode(ec);
    i.CloseWith(shared_from_this(), err);
    return ReadResult{n, err};
  }
  return ReadResult{n, {}};
}

// Keeps the queue's task and other inline writes off the stream while the rest of a partly written
// message is outstanding. It must be called on the loop, and WriteHeldRest or DropHeldRest has to
// follow, as they release the hold.
void Connection::HoldForRest() { impl_->inline_busy = true; }

asio::awaitable<ReadResult> Connection::WriteHeldRest(std::vector<Block> bs) {
  auto self = shared_from_this();
  auto& i = *impl_;
  // This result stands if the connection was closed before the rest could be written; nothing is
  // sent then, and the answer becomes ErrClosedAlready.
  std::tuple<error_code, size_t> r{asio::error::operation_aborted, 0};
  if (!i.closed.Load()) r = co_await i.DirectWritev(bs);
  i.inline_busy = false;
  if (i.inline_idle) i.inline_idle->cancel();
  auto [ec, n] = r;
  Error err;
  if (ec) {
    // A close during the write breaks it off with a code that says little, so the close itself is
    // reported instead.
    err = i.closed.Load() ? ErrClosedAlready : FromCode(ec);
    i.CloseWith(self, err);
  }
  co_return ReadResult{n, err};
}

// Gives up the rest of a partly sent message. The connection is closed with it, because later
// bytes would otherwise follow an incomplete message. The woken task runs after that, sees closed
// and ends.
void Connection::DropHeldRest() {
  auto& i = *impl_;
  i.inline_busy = false;
  if (i.inline_idle) i.inline_idle->cancel();
  i.CloseWith(shared_from_this(), Error());
}

asio::awaitable<Error> Connection::Flush() {
  auto self = shared_from_this();
  auto& i = *impl_;
  if (i.closed.Load()) co_return ErrClosedAlready;
  // Without a queue nothing is pending but the write buffer, so it is flushed right here.
  if (i.option.WriteChanSize <= 0) {
    auto ec = co_await i.DirectFlush();
    if (ec) {
      auto err = FromCode(ec);
      i.CloseWith(self, err);
      co_return err;
    }
    co_return Error();
  }
  WMsg msg{kMsgFlush, {}, {}};
  // The flush takes its place behind earlier writes, so its acknowledgement also means those were
  // written. It waits for room in a full queue, even where Write would return an error.
  i.queued.fetch_add(1, std::memory_order_acq_rel);
  WQueue* q = i.Queue();
  StartWriteTask(self, &i);
  auto [ec] = co_await q->ch.async_send(error_code(), std::move(msg), kTuple);
  if (ec) {
    i.queued.fetch_sub(1, std::memory_order_acq_rel);
    co_return ErrClosedAlready;
  }
  StartWriteTask(self, &i);
  auto [ec2] = co_await q->flushed.async_receive(kTuple);
  // Receiving fails once the queue is closed, so a flush that waits when the connection ends does
  // not hang.
  if (ec2) co_return ErrClosedAlready;
  co_return Error();
}

Error Connection::Close() {
  vorniklog::Debugf("[{}] Close.", impl_->key);
  // Closing again has no effect, as CloseWith acts once; the cause given is empty, marking a
  // requested close.
  impl_->CloseWith(shared_from_this(), Error());
  return {};
}

// Waits for the close and returns its cause, empty after a plain Close. The cause is sent once and
// goes to one receiver, so Done and TryDone compete for it.
asio::awaitable<Error> Connection::Done() {
  auto self = shared_from_this();
  auto [ec, cause] = co_await impl_->done->async_receive(kTuple);
  co_return cause;
}

// No value means the connection is still open or the cause was already taken. A value holding an
// empty Error means it was closed on request.
std::optional<Error> Connection::TryDone() {
  std::optional<Error> out;
  impl_->done->try_receive([&](error_code ec, Error cause) {
    if (!ec) out = std::move(cause);
  });
  return out;
}

bool Connection::IsClosed() const { return impl_->closed.Load(); }

Stat Connection::GetStat() const { return Stat{impl_->read_sum.Load(), impl_->wrote_sum.Load()}; }
std::string Connection::LocalAddr() const { return impl_->stream->Local(); }
std::string Connection::RemoteAddr() const { return impl_->stream->Remote(); }
asio::any_io_executor Connection::GetExecutor() const { return impl_->stream->executor(); }

// Sets both limits at once; no value removes them. A read under way keeps its old limit, and a
// timeout option replaces the deadline when the next operation begins.
Error Connection::SetDeadline(std::optional<TimePoint> t) {
  impl_->read_deadline = t;
  impl_->write_deadline = t;
  return {};
}
Error Connection::SetReadDeadline(std::optional<TimePoint> t) {
  impl_->read_deadline = t;
  return {};
}
Error Connection::SetWriteDeadline(std::optional<TimePoint> t) {
  impl_->write_deadline = t;
  return {};
}

Error Connection::SetReadBuffer(int bytes) {
  auto& i = *impl_;
  // Buffer sizes are set for TCP only; other streams are refused and left as they are.
  if (!i.stream->IsTcp()) return ErrNotTcp;
  if (auto ec = i.stream->SetRecvBuf(bytes)) {
    i.stream->Close();
    return FromCode(ec);
  }
  return {};
}
Error Connection::SetWriteBuffer(int bytes) {
  auto& i = *impl_;
  if (!i.stream->IsTcp()) return ErrNotTcp;
  if (auto ec = i.stream->SetSendBuf(bytes)) {
    i.stream->Close();
    return FromCode(ec);
  }
  return {};
}

void Connection::ModReadTimeoutMs(int64_t ms) {
  // A timeout can be switched on later but not changed once it is above 0: from 0 to 5000 works, a
  // second call throws.
  if (impl_->option.ReadTimeoutMs > 0) throw MisuseError();
  impl_->option.ReadTimeoutMs = ms;
}
void Connection::ModWriteTimeoutMs(int64_t ms) {
  if (impl_->option.WriteTimeoutMs > 0) throw MisuseError();
  impl_->option.WriteTimeoutMs = ms;
}
void Connection::ModWriteBufSize(int64_t n) {
  if (impl_->option.WriteBufSize > 0) throw MisuseError();
  impl_->option.WriteBufSize = n;
  // A size of 0 or less gives 4096 bytes. From here on small writes wait until the buffer fills or
  // a flush comes, and TryWritevNow no longer writes.
  impl_->wbuf.assign(static_cast<size_t>(n <= 0 ? 4096 : n), 0);
  impl_->wlen = 0;
}
void Connection::DropReadBuffer() {
  auto& i = *impl_;
  // Unread bytes would be lost with the buffer, so it is kept and nothing changes while there are
  // any.
  if (i.rpos != i.rend) return;
  i.rpos = i.rend = 0;
  i.option.ReadBufSize = 0;
  // The swap releases the memory. Reads then go straight to the stream, ReadLine throws, and a
  // line returned earlier must no longer be used.
  std::vector<uint8_t>().swap(i.rbuf);
}
void Connection::ModWriteChanSize(int64_t n) {
  // The queue is built with its size on the first queued write, so a size in force cannot be
  // changed. Going from 0 to a positive size moves later writes from the direct way to the queue.
  if (impl_->option.WriteChanSize > 0) throw MisuseError();
  if (n == 0) return;
  impl_->option.WriteChanSize = n;
}

}  // namespace connection
