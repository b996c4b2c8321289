// The wrapper through which every TCP-based protocol session reads and writes its socket:
// optional buffered reading and writing, per-operation time-outs, an optional bounded write
// queue drained by a task of its own (blocks are queued by reference, never copied), byte
// counters, and one close whose cause is reported once through Done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace connection {

namespace asio = boost::asio;

extern const vornikerrors::Error ErrClosedAlready;   // "vornik.connection: connection closed already"
extern const vornikerrors::Error ErrWriteChanFull;   // "vornik.connection: write channel full"
extern const vornikerrors::Error ErrNotTcp;          // "vornik.connection: not tcp"
inline constexpr const char* kWrongWay = "vornik.connection: using in a wrong way";

// Misuse of the wrapper (a programming error) throws this.
class MisuseError : public std::logic_error {
 public:
  MisuseError() : std::logic_error(kWrongWay) {}
};

enum WriteChanFullBehavior : int64_t {
  WriteChanFullBehaviorReturnError = 1,
  WriteChanFullBehaviorBlock = 2,
};

struct Option {
  int64_t ReadBufSize = 0;
  int64_t WriteBufSize = 0;
  int64_t ReadTimeoutMs = 0;
  int64_t WriteTimeoutMs = 0;
  int64_t WriteChanSize = 0;
  int64_t WriteChanFullBehavior = WriteChanFullBehaviorReturnError;
  int64_t SocketReadBufSize = 0;
  int64_t SocketWriteBufSize = 0;
};
using ModOption = std::function<void(Option&)>;

struct Stat {
  uint64_t ReadBytesSum = 0;
  uint64_t WroteBytesSum = 0;
};

// A reference to immutable bytes kept alive by their owner: queueing a block shares the
// owner, never the payload. Any holder whose copy shares the bytes (shared vectors, the
// stream server's shared payloads) can be wrapped without copying them.
class Block {
 public:
  Block() = default;
  Block(std::shared_ptr<const void> owner, std::span<const uint8_t> data) : owner_(std::move(owner)), data_(data) {}
  Block(std::shared_ptr<const std::vector<uint8_t>> v) : owner_(v), data_(v ? std::span<const uint8_t>(*v) : std::span<const uint8_t>()) {}
  // Takes a holder by value (e.g. a reference-counted slice) and keeps it alive.
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Block> && requires(const H& h) {
      { h.data() } -> std::convertible_to<const uint8_t*>;
      h.size();
    })
  static Block Of(H holder) {
    auto p = std::make_shared<const H>(std::move(holder));
    std::span<const uint8_t> d(p->data(), p->size());
    return Block(std::move(p), d);
  }
  // A private copy (for small control messages).
  static Block Copy(std::span<const uint8_t> b);
  static Block Copy(std::string_view s) { return Copy({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

  // The bytes from off on, sharing the owner (what a partial write left).
  Block Tail(size_t off) const { return Block(owner_, data_.subspan(off)); }
  std::span<const uint8_t> span() const { return data_; }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> data_;
};

struct ReadResult {
  size_t n = 0;
  vornikerrors::Error err;
};
struct LineResult {
  std::span<const uint8_t> line;  // valid until the next read
  bool is_prefix = false;
  vornikerrors::Error err;
};

class Stream;  // the wrapped socket, type-erased (TCP or any stream socket)

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  asio::awaitable<ReadResult> Read(std::span<uint8_t> buf);
  asio::awaitable<ReadResult> ReadAtLeast(std::span<uint8_t> buf, size_t min);
  // Needs ReadBufSize above 0 (throws MisuseError otherwise).
  asio::awaitable<LineResult> ReadLine();
  // For a reader that mostly waits (a player's hang-up read): done gets the bytes that arrive
  // next (at most max, valid during the call) or the error that closed the connection, like
  // Read. While it waits it holds no coroutine frame and no buffer, only a small callback in
  // the reactor. One at a time; done runs on the connection's executor.
  using ReadSomeFn = std::function<void(std::span<const uint8_t>, vornikerrors::Error)>;
  void ReadSomeThen(size_t max, ReadSomeFn done);

  asio::awaitable<ReadResult> Write(Block b);
  asio::awaitable<ReadResult> Write(std::span<const uint8_t> b) { return Write(Block::Copy(b)); }
  asio::awaitable<ReadResult> Writev(std::vector<Block> bs);
  // The last write (a WebSocket close frame): queued behind what was written before it, and
  // what any writer writes after it is dropped as written, so nothing follows it on the wire
  // while the connection waits to be closed. Callers on other threads that passed their check
  // before it may still land ahead of it; writers on the connection's loop cannot.
  asio::awaitable<ReadResult> WritevLast(std::vector<Block> bs);
  // For a task on the connection's own loop that may wait for the socket (a player's writer):
  // written at once, without the write queue's hop, when nothing is queued or being written
  // and the loop is run by this one thread (see RunOwnLoop); otherwise queued behind that
  // like Writev.
  asio::awaitable<ReadResult> WritevNow(std::vector<Block> bs);
  // The same for a caller on the loop that must not wait at all: one gathered system write of
  // what the socket takes now. Empty when it cannot be tried (something is queued or being
  // written, a buffered writer, another thread or a loop with more than one, a stream that
  // cannot write without waiting); the caller then writes the usual way. A short count means
  // the socket is full. An error closed the connection.
  std::optional<ReadResult> TryWritevNow(std::span<const asio::const_buffer> bufs);
  // Right after a TryWritevNow that stopped inside a unit the peer must get whole (a frame, a
  // tag): nothing else is written until that caller hands the rest to WriteHeldRest, or gives
  // it up with DropHeldRest (the connection then closes: its stream would be cut).
  void HoldForRest();
  asio::awaitable<ReadResult> WriteHeldRest(std::vector<Block> bs);
  void DropHeldRest();
  asio::awaitable<vornikerrors::Error> Flush();

  // Always no error; safe from any thread.
  vornikerrors::Error Close();
  // Waits for the close cause (no error for an explicit Close). Taken once.
  asio::awaitable<vornikerrors::Error> Done();
  // The close cause if the connection closed and the cause was not taken yet.
  std::optional<vornikerrors::Error> TryDone();
  bool IsClosed() const;

  Stat GetStat() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  const std::string& UniqueKey() const { return unique_key_; }
  asio::any_io_executor GetExecutor() const;

  using TimePoint = std::chrono::steady_clock::time_point;
  vornikerrors::Error SetDeadline(std::optional<TimePoint> t);
  vornikerrors::Error SetReadDeadline(std::optional<TimePoint> t);
  vornikerrors::Error SetWriteDeadline(std::optional<TimePoint> t);
  vornikerrors::Error SetReadBuffer(int bytes);
  vornikerrors::Error SetWriteBuffer(int bytes);

  void ModReadTimeoutMs(int64_t ms);
  void ModWriteTimeoutMs(int64_t ms);
  void ModWriteBufSize(int64_t n);
  void ModWriteChanSize(int64_t n);
  // Gives the buffered reader's room back (0: reads go straight to the socket) once it holds
  // no unread bytes; with bytes left it changes nothing. On the connection's loop.
  void DropReadBuffer();

  struct Impl;

 private:
  friend std::shared_ptr<Connection> NewFromStream(std::unique_ptr<Stream>, const std::vector<ModOption>&);
  Connection();
  asio::awaitable<ReadResult> QueueWritev(std::vector<Block> bs);
  std::unique_ptr<Impl> impl_;
  std::string unique_key_;
};

std::shared_ptr<Connection> New(asio::ip::tcp::socket sock, std::initializer_list<ModOption> opts = {});
std::shared_ptr<Connection> New(asio::local::stream_protocol::socket sock, std::initializer_list<ModOption> opts = {});
std::shared_ptr<Connection> New(asio::ip::tcp::socket sock, const std::vector<ModOption>& opts);
std::shared_ptr<Connection> NewFromStream(std::unique_ptr<Stream> s, const std::vector<ModOption>& opts);
// A TCP socket as a stream, for callers that decorate it before wrapping.
std::unique_ptr<Stream> NewTcpStream(asio::ip::tcp::socket sock);
// Reads give the prefix first (bytes already taken from the stream by someone else, such as
// the rest of an HTTP request buffer), then go to s.
std::unique_ptr<Stream> WithPrefix(std::unique_ptr<Stream> s, std::string prefix);

// Write system calls made by every connection of the process (for the write-path benchmark).
uint64_t WriteSyscallCount();

// Runs ctx on the calling thread as its only runner, the way the stream server's loops run:
// connections on such a loop write at once from it (WritevNow, TryWritevNow). A loop run by
// more threads, or by ctx.run() alone, always goes through the write queue's task, the one
// writer that is safe there. Answers what ctx.run() answers; its exceptions pass through.
size_t RunOwnLoop(asio::io_context& ctx);

}  // namespace connection
