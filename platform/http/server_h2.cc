// HTTP/2 connections over nghttp2 (cleartext with prior knowledge or after Upgrade: h2c, and
// over TLS after ALPN). nghttp2 frames, we own the socket.
#include <nghttp2/nghttp2.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/server_impl.h"
#include "platform/http/taken_h1.h"

namespace http {

namespace beast = boost::beast;

namespace {

// Shared by an HTTP/2 stream whose answer was taken and its taker: the taker waits on the
// timers (never re-armed; a cancel wakes whoever waits), the connection wakes it.
struct H2Tap {
  // Both timers are set to the far end of time, so a wait on them returns only through a cancel.
  explicit H2Tap(const asio::any_io_executor& ex) : read_wake(ex), write_wake(ex) {
    read_wake.expires_at(asio::steady_timer::time_point::max());
    write_wake.expires_at(asio::steady_timer::time_point::max());
  }
  // The closed flag is set before the cancels, so a waiter that wakes up can tell the end of the
  // stream from a cancelled wait.
  void End() {
    closed = true;
    read_wake.cancel();
    write_wake.cancel();
  }
  asio::steady_timer read_wake;   // woken when the stream ends
  asio::steady_timer write_wake;  // woken when the stream ends or its backlog went down
  bool closed = false;
};

// Most bytes a taken answer may have waiting for its client before the taker waits.
constexpr std::size_t kMaxPendingTaken = 1 << 20;

// State of one stream, from its request header to its close. Bytes of resp_body before off were
// already handed to nghttp2; what lies from off onward still waits.
struct H2Stream {
  std::shared_ptr<Request> req = std::make_shared<Request>();
  // Shared with the request, so a handler that is still running can read it after the stream's
  // entry is erased.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::size_t header_bytes = 0;
  bool dispatched = false;
  bool has_length = false;
  std::string resp_body;
  std::size_t off = 0;
  bool streaming = false;  // the header went out through a Flush
  // Starts as true so that a complete answer ends as soon as resp_body is used up. A streaming or
  // taken answer must set it to false before its header is submitted, or ReadBody would end the
  // stream on the first empty buffer.
  bool finished = true;    // no more body will come
  std::shared_ptr<H2Tap> tap;  // set once the answer was taken
  bool wrote = false;          // the taker wrote body bytes
};

// Most bytes a streaming answer may have waiting for a slow client.
constexpr std::size_t kMaxPendingStream = 4 << 20;

// Shifts ASCII capitals only ('D' is 68, 68 + 32 = 100 is 'd') and leaves other bytes alone,
// whatever the locale. HTTP/2 wants field names in lower case.
std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

// Once started, the connection's state is touched only on its socket's executor and has no locks.
// Handler threads get in by posting to that executor, mostly with a weak pointer that may find the
// connection gone.
template <class Stream>
class H2Conn final : public ConnBase, public std::enable_shared_from_this<H2Conn<Stream>> {
 public:
  H2Conn(std::shared_ptr<Server::Impl> srv, Stream s, std::string initial)
      : srv_(std::move(srv)),
        stream_(std::move(s)),
        initial_(std::move(initial)),
        idle_timer_(Lowest().get_executor()),
        write_timer_(Lowest().get_executor()) {}
  // Handlers may outlive the connection, so they are told through the done flags before the
  // streams go. Unregister is skipped while id_ is 0, as after a failed Init.
  ~H2Conn() override {
    for (auto& [id, st] : streams_) st->done->store(true);
    if (session_) nghttp2_session_del(session_);
    if (id_) srv_->Unregister(id_);
  }

  // Prepares the session before anything runs on the loop. The SETTINGS frame is only queued here;
  // the first Flush in Run sends it.
  bool Init(std::shared_ptr<Request> upgrade, const std::string& settings) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    // The session keeps its own copy of the callbacks, so the table can be freed on success and
    // failure alike.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const auto& o = srv_->opts;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, 0x7fffffff))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    // After an h2c Upgrade the HTTP/1.1 request becomes stream 1, already ended by the client. No
    // HEADERS frame arrives for it, so OnBeginHeaders never creates its entry and it is added by
    // hand; Run dispatches it later.
    if (upgrade) {
      rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size(),
                                    upgrade->method == "HEAD", nullptr);
      if (rv != 0) return false;
      auto st = std::make_unique<H2Stream>();
      st->req = std::move(upgrade);
      streams_.emplace(1, std::move(st));
      pending_upgrade_ = true;
    }
    return true;
  }

  void Start() {
    id_ = srv_->Register(this->shared_from_this());
    asio::co_spawn(Lowest().get_executor(), Run(this->shared_from_this()), LogEscaped);
  }

  // Streams already accepted may finish: the GOAWAY names the last one, and going_away_ makes
  // OnBeginHeaders refuse newer ones. The connection closes from Flush once the session wants
  // neither to read nor to write.
  void BeginShutdown() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->going_away_ = true;
      // Taken answers run forever otherwise: they end after what was written.
      for (auto& [id, st] : self->streams_)
        if (st->tap) self->EndTaken(id);
      self->Flush();
    });
  }
  void ForceClose() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  // May be called repeatedly; the first call does the work. Closing the socket makes the pending
  // read in Run fail, which ends that coroutine. The session and the streams stay until the
  // destructor, so a late Respond still finds valid state and stops at closed_.
  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, st] : streams_) {
      st->done->store(true);
      if (st->tap) st->tap->End();
    }
    boost::system::error_code ec;
    idle_timer_.cancel();
    write_timer_.cancel();
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  // Setting a new expiry cancels the earlier wait, whose handler then sees an error and does
  // nothing. A wait that runs out checks again that no stream is open, since one may have begun
  // meanwhile.
  void ArmIdle() {
    idle_timer_.expires_after(srv_->opts.h2_idle_timeout);
    idle_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      if (self->streams_.empty()) {
        // Queues a GOAWAY; when that is written, the Flush that follows finds the session done and
        // closes the socket.
        nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
        self->Flush();
      }
    });
  }

  static asio::awaitable<void> Run(std::shared_ptr<H2Conn> self) {
    // The upgraded request goes first, then the bytes that the HTTP/1.1 side had read past it, and
    // only then new reads from the socket.
    if (self->pending_upgrade_) {
      self->pending_upgrade_ = false;
      self->Dispatch(1);
    }
    if (!self->initial_.empty()) {
      std::string init = std::move(self->initial_);
      if (!self->Feed(init.data(), init.size())) {
        self->Close();
        co_return;
      }
    }
    self->Flush();
    if (self->streams_.empty()) self->ArmIdle();
    std::array<char, 16384> buf;
    while (!self->closed_) {
      auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!self->Feed(buf.data(), n)) break;
      self->Flush();
    }
    self->Close();
  }

  // Runs the callbacks below for each frame in the bytes. False means an error that the session
  // cannot go on from, and Run then closes the connection.
  bool Feed(const char* data, std::size_t n) {
    // A handler that runs on the loop can answer from inside OnFrameRecv and so reach Flush, but
    // nghttp2 must not be asked to send from within its own callbacks. The flag turns that Flush
    // into a no-op; Run flushes after Feed returns.
    in_recv_ = true;
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    in_recv_ = false;
    return rv >= 0;
  }

  // Gathers what the session has to send and starts one write. While a write is under way further
  // calls return at once, because wbuf_ is being read by it; the write's completion calls Flush
  // again and picks up whatever was queued.
  void Flush() {
    if (writing_ || closed_ || in_recv_) return;
    wbuf_.clear();
    // The size is checked before each piece, so a batch can end a little over the mark. With DATA
    // frames of 16384 bytes plus a 9-byte header, three make 49179 and a fourth is added, giving
    // 65572.
    while (wbuf_.size() < 65536) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close();
        return;
      }
      if (n == 0) break;
      // The pointer from nghttp2 is good only until its next send call, hence the copy.
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (wbuf_.empty()) {
      // Nothing to send and nothing expected: the session is over, for example after a GOAWAY with
      // no stream left.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
      return;
    }
    writing_ = true;
    // The time-out covers one batch, not a whole answer. The timer holds a weak pointer, while the
    // write itself keeps the connection alive.
    if (srv_->opts.write_timeout.count() > 0) {
      write_timer_.expires_after(srv_->opts.write_timeout);
      write_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->Close();
      });
    }
    asio::async_write(stream_, asio::buffer(wbuf_), [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      // Must be cleared before the Flush below, which would otherwise return without sending the
      // rest.
      self->writing_ = false;
      self->write_timer_.cancel();
      if (ec) {
        self->Close();
        return;
      }
      self->Flush();
    });
  }

  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Starts the handler for a request that has fully arrived. The dispatched mark keeps it from
  // running twice and makes OnHeader and OnData ignore anything later for this stream.
  void Dispatch(std::int32_t id) {
    H2Stream* st = Find(id);
    if (!st || st->dispatched) return;
    st->dispatched = true;
    idle_timer_.cancel();
    auto& req = *st->req;
    const auto& o = srv_->opts;
    auto q = req.target.find('?');
    req.path = Unescape(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.proto = "HTTP/2.0";
    boost::system::error_code pe;
    auto peer = Lowest().socket().remote_endpoint(pe);
    if (!pe) FillRemote(req, peer);
    req.tls = std::is_same_v<Stream, TlsStream>;
    // The time to answer counts from here, when the request is complete, so a slow upload does not
    // use it up.
    if (o.write_timeout.count() > 0) req.deadline = std::chrono::steady_clock::now() + o.write_timeout;
    req.done = st->done;
    auto w = std::make_shared<BufferedWriter>();
    const bool on_loop = srv_->OnLoop(req);
    // Only handlers on the pool get a blocking Flush. On the loop it would wait for a task that
    // the same loop has to run, and never return.
    if (!on_loop) {
      w->on_flush = [weak = this->weak_from_this(), id, ex = Lowest().get_executor()](BufferedWriter& bw) {
        auto part = std::make_shared<BufferedWriter>();
        part->status = bw.status;
        if (!bw.streaming) part->header = bw.header;
        part->body = std::move(bw.body);
        part->streaming = !bw.streaming;  // here: "send the header first"
        bw.body.clear();
        bw.streaming = true;
        auto sent = std::make_shared<Sent>();
        auto done = sent->p.get_future();
        asio::post(ex, [weak, id, part, sent] {
          if (auto self = weak.lock()) sent->Set(self->StreamPart(id, *part));
        });
        // Leaves the posted task as the only holder of the promise. If the loop drops the task, or
        // the connection is gone, the promise dies with it and the wait below ends instead of
        // lasting forever.
        sent.reset();
        return done.get();
      };
    }
    w->on_take_stream = [weak = this->weak_from_this(), id, ex = Lowest().get_executor(), on_loop](BufferedWriter& bw) {
      using R = std::expected<std::shared_ptr<TakenStream>, std::error_code>;
      return RunOnLoop<R>(ex, on_loop, [weak, id, &bw]() -> R {
        auto self = weak.lock();
        if (!self) return std::unexpected(std::make_error_code(std::errc::not_connected));
        return self->Take(id, bw);
      }, std::unexpected(std::make_error_code(std::errc::not_connected)));
    };
    // The callback holds the connection and the writer, so both live until the answer is handed
    // over, even if the socket closes first.
    srv_->RunHandler(Lowest().get_executor(), st->req, w, [self = this->shared_from_this(), id, w] { self->Respond(id, *w); },
                     on_loop);
  }

 public:
  // The taken answer's operations, on the loop.
  std::expected<std::shared_ptr<TakenStream>, std::error_code> Take(std::int32_t id, BufferedWriter& w);
  // Queues the bytes for the stream; false once the stream or the connection ended.
  bool TakenWrite(std::int32_t id, std::span<const asio::const_buffer> b) {
    H2Stream* st = Find(id);
    if (!st || closed_ || !st->tap || st->tap->closed || st->finished) return false;
    // Drops sent bytes only when they are more than half of the buffer, so that moving the rest
    // stays cheap. With off 70000 and size 100000 the buffer shrinks to 30000 and off to 0; with
    // size 200000 it is left as it is.
    if (st->off > 65536 && st->off * 2 > st->resp_body.size()) {
      st->resp_body.erase(0, st->off);
      st->off = 0;
    }
    for (const auto& x : b) st->resp_body.append(static_cast<const char*>(x.data()), x.size());
    st->wrote = true;
    // Wakes a body provider that had returned "deferred". If it was not deferred the call fails
    // without effect, which is why the result is ignored.
    nghttp2_session_resume_data(session_, id);
    Flush();
    return true;
  }
  // Bytes not yet handed to nghttp2; 0 also when the stream is gone, so a taker does not wait for
  // it.
  std::size_t TakenPending(std::int32_t id) {
    H2Stream* st = Find(id);
    return st ? st->resp_body.size() - st->off : 0;
  }
  // The end of a taken answer: after what was written, or a reset when nothing was.
  void EndTaken(std::int32_t id) {
    H2Stream* st = Find(id);
    if (!st || closed_ || st->finished) return;
    st->finished = true;
    // Resuming lets ReadBody send what is left and flag the end, with an empty DATA frame if all
    // was sent. With no byte written the client gets a reset, so it does not take an empty body
    // for a complete answer.
    if (st->wrote) {
      nghttp2_session_resume_data(session_, id);
    } else {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    Flush();
  }
  std::string RemoteText() {
    boost::system::error_code ec;
    auto ep = Lowest().socket().remote_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }
  std::string LocalText() {
    boost::system::error_code ec;
    auto ep = Lowest().socket().local_endpoint(ec);
    return ec ? std::string() : EpText(ep);
  }
  asio::any_io_executor Executor() { return Lowest().get_executor(); }

 private:
  static std::string EpText(const tcp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }

  // One Flush of a streaming answer: the header the first time, then the body so far.
  bool StreamPart(std::int32_t id, BufferedWriter& part) {
    H2Stream* st = Find(id);
    if (!st || closed_) return false;
    if (part.streaming) {
      st->finished = false;
      SubmitHead(id, *st, part, true);
    }
    st->resp_body.append(part.body);
    // The handler is not slowed down here: a client that leaves more than 4 MiB waiting has its
    // stream reset, and the handler's Flush returns false.
    if (st->resp_body.size() - st->off > kMaxPendingStream) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      Flush();
      return false;
    }
    nghttp2_session_resume_data(session_, id);
    Flush();
    return true;
  }

  // Called when the handler is done. The stream may be gone by then, for example because the
  // client reset it, and the answer is then dropped.
  void Respond(std::int32_t id, BufferedWriter& w) {
    H2Stream* st = Find(id);
    if (!st || closed_ || st->tap) return;  // a taken answer is its taker's
    // The header is already out, so only the last bytes are added. Setting finished lets ReadBody
    // flag the end after them.
    if (w.streaming) {
      if (w.failed) return;
      st->resp_body.append(w.body);
      st->finished = true;
      nghttp2_session_resume_data(session_, id);
      Flush();
      return;
    }
    if (st->req->deadline && std::chrono::steady_clock::now() > *st->req->deadline) {
      // Past the write time-out: the answer is cut off.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      Flush();
      return;
    }
    SniffContentType(w);
    bool with_body = BodyAllowed(w.status) && st->req->method != "HEAD" && !w.body.empty();
    // For HEAD the body stays in w, where SubmitHead reads its size.
    if (with_body) st->resp_body = std::move(w.body);
    SubmitHead(id, *st, w, false, with_body);
    // The GOAWAY is queued after the answer and names this stream as processed, so the answer
    // still goes out whole.
    if (w.close_after) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    Flush();
  }

  // Submits the header; streaming answers carry no content-length and a body provider that
  // waits for more. with_body: a complete body is in st.resp_body.
  void SubmitHead(std::int32_t id, H2Stream& st_ref, BufferedWriter& w, bool streaming, bool with_body = false) {
    H2Stream* st = &st_ref;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(w.status));
    for (const auto& [k, v] : w.header.All()) {
      std::string n = Lower(k);
      // Fields about the connection are forbidden in HTTP/2 and would make the answer malformed.
      // The handler's content-length is dropped too, as the real one is added below.
      if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade" ||
          n == "proxy-connection" || n == "content-length")
        continue;
      fields.emplace_back(std::move(n), v);
    }
    if (!w.header.Has("Date")) fields.emplace_back("date", HttpDateNow());
    bool body_ok = BodyAllowed(w.status);
    // A HEAD answer announces the length its GET would have (the body was written, not kept).
    if (body_ok && !streaming)
      fields.emplace_back("content-length", std::to_string(with_body ? st->resp_body.size() : w.body.size()));
    // From here on with_body means "has a provider". Without one the header itself ends the
    // stream.
    if (streaming) with_body = body_ok && st->req->method != "HEAD";
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // The entries point into fields, which must not change after this. No no-copy flag is set, so
    // nghttp2 copies names and values and fields may go when the method returns.
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    if (with_body) {
      // The stream lives on the heap behind a unique_ptr, so this address stays good while the map
      // gains and loses other entries.
      prd.source.ptr = st;
      prd.read_callback = ReadBody;
    }
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    // Copies the next piece of the body for one DATA frame. With 20000 bytes, off at 16384 and
    // room for 16384, n is 3616; off reaches 20000 and, if finished is set, the frame ends the
    // stream.
    auto* st = static_cast<H2Stream*>(src->ptr);
    std::size_t n = std::min(length, st->resp_body.size() - st->off);
    // All queued bytes are out but more may come. Returning 0 here would not pause the stream, so
    // it is deferred until someone resumes it.
    if (n == 0 && !st->finished) {
      st->resp_body.clear();
      st->off = 0;
      return NGHTTP2_ERR_DEFERRED;  // resumed by the next Flush
    }
    std::memcpy(buf, st->resp_body.data() + st->off, n);
    st->off += n;
    // A taker starts to wait at 1 MiB and is woken below 512 KiB. The gap keeps it from being
    // woken for every frame.
    if (st->tap && st->resp_body.size() - st->off < kMaxPendingTaken / 2) st->tap->write_wake.cancel();
    if (st->off == st->resp_body.size() && st->finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // This result resets just the new stream; the others on the connection go on.
    if (self->going_away_ || self->srv_->shutting_down) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    self->streams_.emplace(f->hd.stream_id, std::make_unique<H2Stream>());
    self->idle_timer_.cancel();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = self->Find(f->hd.stream_id);
    if (!st || st->dispatched) return 0;
    // Counts as HTTP/2 defines the header list size, with 32 bytes added per field: a 6-byte name
    // and a 10-byte value count as 48. This matches the limit announced in Init.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->srv_->opts.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = *st->req;
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.host = v;
    else if (n.starts_with(':')) return 0;
    else {
      // The :authority field wins; host fills in only when none was given.
      if (n == "host" && r.host.empty()) r.host = v;
      if (n == "content-length") {
        r.content_length = std::strtoll(std::string(v).c_str(), nullptr, 10);
        st->has_length = true;
        // A declared length over the limit marks the request before its body arrives, so OnData
        // keeps none of it.
        if (static_cast<std::uint64_t>(r.content_length) > self->srv_->opts.max_body_bytes) r.body_too_large = true;
      }
      r.header.Add(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = self->Find(id);
    if (!st || st->dispatched) return 0;
    auto& r = *st->req;
    if (r.body_too_large) return 0;
    // Catches bodies without a declared length. With a limit of 1000 and 900 bytes held, 200 more
    // free the buffer and set the mark; the stream goes on, and the handler still gets the request
    // with body_too_large set.
    if (r.body.size() + len > self->srv_->opts.max_body_bytes) {
      r.body_too_large = true;
      r.body.clear();
      r.body.shrink_to_fit();
      return 0;
    }
    r.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->has_length)
      st->req->content_length = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) ? 0 : -1;
    // The flag may come on HEADERS (no body, or trailers) or on the last DATA frame. The handler
    // starts only now, so it always has the whole body.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      if (st->req->body_too_large) st->req->body.clear();
      self->Dispatch(f->hd.stream_id);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      // Tells the handler and the taker before the entry goes. The taker shares the tap, so it can
      // still read closed afterwards.
      it->second->done->store(true);
      if (it->second->tap) it->second->tap->End();
      self->streams_.erase(it);
    }
    if (self->streams_.empty() && !self->closed_) self->ArmIdle();
    return 0;
  }

  std::shared_ptr<Server::Impl> srv_;
  // Declared before the timers, whose initialisers take their executor from it.
  Stream stream_;
  std::string initial_;
  asio::steady_timer idle_timer_;
  asio::steady_timer write_timer_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  // Belongs to the running write while writing_ is set and must not be changed then.
  std::string wbuf_;
  std::uint64_t id_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool in_recv_ = false;
  bool going_away_ = false;
  bool pending_upgrade_ = false;
};

// One HTTP/2 stream as a taken answer: writes queue DATA for it (waiting while a client
// lags by more than kMaxPendingTaken), a read ends when the stream does.
template <class Stream>
class H2TakenStream final : public TakenStream {
 public:
  // The addresses are read now, while on the loop, so Local and Remote touch no socket later. They
  // go through c_, which therefore has to be declared first.
  H2TakenStream(std::shared_ptr<H2Conn<Stream>> c, std::int32_t id, std::shared_ptr<H2Tap> tap)
      : c_(std::move(c)), id_(id), tap_(std::move(tap)), remote_(c_->RemoteText()), local_(c_->LocalText()) {}
  ~H2TakenStream() override { Close(); }

  asio::any_io_executor Executor() override { return c_->Executor(); }

  // Yields no bytes, as the request was complete before its handler ran. It waits for the end of
  // the stream and reports eof, or operation_aborted when the caller cancelled the wait.
  asio::awaitable<Result> ReadSome(asio::mutable_buffer, asio::cancellation_slot sl) override {
    if (!tap_->closed) co_await tap_->read_wake.async_wait(asio::bind_cancellation_slot(sl, asio::as_tuple(asio::use_awaitable)));
    if (tap_->closed) co_return Result{asio::error::eof, 0};
    co_return Result{asio::error::operation_aborted, 0};
  }

  asio::awaitable<Result> WriteSome(std::span<const asio::const_buffer> b, asio::cancellation_slot sl) override {
    // The limit is checked before the write and not against its size. With 900000 bytes waiting,
    // 300000 more are taken at once; the next call then waits at 1200000.
    if (!tap_->closed && c_->TakenPending(id_) >= kMaxPendingTaken) {
      co_await tap_->write_wake.async_wait(asio::bind_cancellation_slot(sl, asio::as_tuple(asio::use_awaitable)));
      // Still full: the wait was cancelled (a deadline).
      if (!tap_->closed && c_->TakenPending(id_) >= kMaxPendingTaken) co_return Result{asio::error::operation_aborted, 0};
    }
    std::size_t n = 0;
    for (const auto& x : b) n += x.size();
    // TakenWrite copies all the buffers, so success always reports their full size and the caller
    // may reuse them.
    if (tap_->closed || !c_->TakenWrite(id_, b)) co_return Result{asio::error::broken_pipe, 0};
    co_return Result{boost::system::error_code(), n};
  }

  void Close() override {
    // Runs at once when already on the loop, otherwise it is posted. The copies of c_ and id_ let
    // it run after this object is destroyed, and a second call finds the stream finished.
    asio::dispatch(c_->Executor(), [c = c_, id = id_] { c->EndTaken(id); });
  }
  std::string Local() const override { return local_; }
  std::string Remote() const override { return remote_; }
  bool RawHead() const override { return false; }

 private:
  std::shared_ptr<H2Conn<Stream>> c_;
  std::int32_t id_;
  std::shared_ptr<H2Tap> tap_;
  std::string remote_, local_;
};

template <class Stream>
std::expected<std::shared_ptr<TakenStream>, std::error_code> H2Conn<Stream>::Take(std::int32_t id, BufferedWriter& w) {
  H2Stream* st = Find(id);
  // A HEAD answer has no body to write, so it cannot be taken; nor can a stream that is gone or
  // already taken.
  if (!st || closed_ || st->tap || st->streaming || st->req->method == "HEAD")
    return std::unexpected(std::make_error_code(std::errc::not_connected));
  st->tap = std::make_shared<H2Tap>(Lowest().get_executor());
  // Set before the header goes out, so that the still empty body makes ReadBody defer instead of
  // ending the stream.
  st->finished = false;
  SniffContentType(w);
  SubmitHead(id, *st, w, true);
  Flush();
  return std::make_shared<H2TakenStream<Stream>>(this->shared_from_this(), id, st->tap);
}

template <class Stream>
void Launch(std::shared_ptr<Server::Impl> srv, Stream s, std::string initial, std::shared_ptr<Request> upgrade,
            const std::string& settings) {
  auto c = std::make_shared<H2Conn<Stream>>(std::move(srv), std::move(s), std::move(initial));
  // On failure the last reference goes here, and the destructor frees the session and closes the
  // socket.
  if (!c->Init(std::move(upgrade), settings)) return;
  c->Start();
}

}  // namespace

void StartH2(std::shared_ptr<Server::Impl> srv, PlainStream s, std::string initial, std::shared_ptr<Request> upgrade,
             std::string settings) {
  Launch(std::move(srv), std::move(s), std::move(initial), std::move(upgrade), settings);
}

// Over TLS there is no Upgrade request, so the client opens the first stream itself.
void StartH2(std::shared_ptr<Server::Impl> srv, TlsStream s, std::string initial) {
  Launch(std::move(srv), std::move(s), std::move(initial), nullptr, {});
}

}  // namespace http
