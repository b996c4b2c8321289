// RTMP over QUIC on ngtcp2 and GnuTLS. One executor drives a UDP socket and every QUIC
// connection on it; stream bytes are buffered per stream, bounded by QUIC flow control
// (the peer may send only what the session has read plus the window).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>

#include "vidadedav/pkg/rtmp/quic_conn.h"
#include "vidadedav/pkg/rtmp/server.h"
#include "vidadedav/pkg/rtmp/server_tls.h"
#include "vidadedav/utils/connection/stream.h"

namespace rtmp {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {
// Makes an asio operation return its error_code inside a tuple instead of throwing it, so the
// receive loops and waits below can inspect an error and carry on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Length of the connection ids made on this side. Short-header QUIC packets carry an id but not
// its length, so Dispatch has to give the decoder this number. Ids of another length in InitServer
// would make later packets miss the routing map.
constexpr size_t kCidLen = 18;
constexpr uint64_t kStreamWindow = 1 << 20;       // per stream, both directions
// Room for eight full stream windows (8 MiB against 1 MiB), shared by every stream on the
// connection. Unread data on a few streams can therefore hold back the others.
constexpr uint64_t kConnWindow = 8 << 20;
constexpr uint64_t kMaxUnackedPerStream = 2 << 20;  // a writer waits beyond this
constexpr size_t kMaxConnections = 1024;
// QUIC runs only over TLS 1.3 and does not use its middlebox compatibility mode, so the string
// removes every version, adds 1.3 back and turns that mode off.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Nanoseconds on the monotonic clock. Each timestamp handed to ngtcp2, including initial_ts, must
// come from here, because ArmTimer subtracts this clock from the expiry ngtcp2 returns.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void Rand(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string EpText(const udp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Turns raw id bytes into a map key. The explicit length matters: ids are random binary data and
// may contain zero bytes.
std::string CidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Wakes the coroutines waiting on it (all on one executor, so a wake never races a check).
struct Waker {
  explicit Waker(asio::any_io_executor ex) : t(ex) {}
  asio::steady_timer t;
  bool cancelled = false;
  // A wake is not remembered when nobody waits. Callers must therefore set their condition before
  // waking, and waiters must test it before waiting and again in a loop afterwards.
  void Wake() { t.cancel(); }
  // Returns false when the slot's cancellation (a deadline) ended the wait.
  asio::awaitable<bool> Wait(asio::cancellation_slot sl) {
    if (sl.is_connected()) sl.assign([this](asio::cancellation_type) {
      cancelled = true;
      t.cancel();
    });
    // The timer never expires by itself. The wait ends only when Wake or the cancellation slot
    // cancels it, and the cancelled flag tells these two apart. With an empty slot the result is
    // true.
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(kTuple);
    if (sl.is_connected()) sl.clear();
    bool ok = !cancelled;
    // Reset for the next wait, since the Waker is reused for the life of its stream or connection.
    cancelled = false;
    co_return ok;
  }
};
}  // namespace

class QuicCredentials {
 public:
  ~QuicCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
};

// Loads a PEM certificate and key. If the key pair cannot be loaded, the local shared_ptr goes
// away on return and its destructor frees the credentials already allocated.
std::pair<std::shared_ptr<QuicCredentials>, Error> LoadQuicCredentials(const std::string& certFile,
                                                                       const std::string& keyFile) {
  auto c = std::make_shared<QuicCredentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv < 0) return {nullptr, Error::New(gnutls_strerror(rv))};
  if (int rv = gnutls_certificate_set_x509_key_file(c->cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM); rv < 0)
    return {nullptr, Error::New(fmt::format("load key pair failed: {}", gnutls_strerror(rv)))};
  return {c, {}};
}

// State of one stream, shared by the core, which fills and drains it from ngtcp2 callbacks, and
// the QuicStream handed to the user. Either may let go first: once ngtcp2 closes the stream the
// core forgets it, yet bytes left in rbuf stay readable.
struct QuicStreamState {
  QuicStreamState(asio::any_io_executor ex, int64_t sid) : id(sid), rwake(ex), wwake(ex) {}
  int64_t id;
  std::vector<uint8_t> rbuf;
  size_t rpos = 0;
  // fin and reset come from the peer, closed means that ngtcp2 or the whole connection has
  // finished with the stream, and localClosed means that this side has closed it. A closed stream
  // must not be passed to ngtcp2 again.
  bool fin = false, reset = false, closed = false, localClosed = false;
  std::deque<std::vector<uint8_t>> sendq;  // unacknowledged chunks; their bytes stay put until acked
  // Absolute stream offsets with sendBase <= sentOffset <= totalOffset: the first byte still held
  // in sendq, the next byte to give to ngtcp2, and the end of what was queued. With 1000, 1200 and
  // 1800, 800 bytes are held, 200 of them already sent.
  uint64_t sendBase = 0, sentOffset = 0, totalOffset = 0;
  // blocked lasts for one WritePackets run: it keeps the loop from picking a stream again after
  // ngtcp2 refused its data.
  bool finSent = false, blocked = false;
  Waker rwake, wwake;
  // A locally closed stream still counts as pending with no bytes left, until its FIN has gone
  // out.
  bool HasPending() const { return sentOffset < totalOffset || (localClosed && !finSent && !closed); }
};

// Joins an ngtcp2 connection to a GnuTLS session. Input arrives through OnPacket, ngtcp2 callbacks
// move it into stream state and wake the waiting coroutines, and WritePackets turns queued data
// and protocol frames into datagrams. It must be owned by a shared_ptr, and InitServer or
// InitClient must succeed before packets are fed in.
class QuicConnCore final : public QuicConnection, public std::enable_shared_from_this<QuicConnCore> {
 public:
  QuicConnCore(asio::any_io_executor ex, udp::endpoint local, udp::endpoint remote, QuicSendFn send, QuicCidFn cid)
      : handshakeWake(ex), ex_(ex), local_(local), remote_(remote), send_(std::move(send)), cidFn_(std::move(cid)),
        timer_(ex), acceptWake_(ex) {}
  ~QuicConnCore() override {
    // The ngtcp2 connection goes first because it holds the TLS session as its native handle.
    // Either pointer may still be null when initialisation stopped early.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  // Builds the server side from the header of the client's first packet. The client's source id
  // becomes the destination id of our packets, and a fresh random id becomes our own.
  Error InitServer(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    Rand(scid.data, scid.datalen);
    auto [settings, params] = Defaults();
    // The client compares this transport parameter with the destination id it first sent and
    // aborts the handshake on a mismatch.
    params.original_dcid = hd.dcid;
    ngtcp2_callbacks cb = Callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_path_storage ps;
    Path(ps);
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps.path, hd.version, &cb, &settings, &params, nullptr, this))
      return Error::New(fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
    if (auto err = InitTls(true, cred, {kQuicAlpnRtmp, kQuicAlpnQuic})) return err;
    AddCid(CidKey(scid.data, scid.datalen));
    // The client keeps addressing the id it invented until it has seen ours, so both must lead to
    // this connection.
    AddCid(CidKey(hd.dcid.data, hd.dcid.datalen));
    return {};
  }

  Error InitClient(const std::vector<std::string>& alpn, gnutls_certificate_credentials_t cred) {
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    // The server has not chosen an id yet, so the first packets carry a random destination id.
    // Neither id is registered, because the client's socket serves a single connection.
    Rand(dcid.data, dcid.datalen);
    Rand(scid.data, scid.datalen);
    auto [settings, params] = Defaults();
    ngtcp2_callbacks cb = Callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_path_storage ps;
    Path(ps);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this))
      return Error::New(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
    return InitTls(false, cred, alpn);
  }

  // Feeds one datagram to ngtcp2, which runs the callbacks synchronously, then writes at once so
  // that acknowledgements, handshake data and window updates leave without waiting for the timer.
  void OnPacket(std::span<const uint8_t> pkt) {
    if (closed_) return;
    ngtcp2_path_storage ps;
    Path(ps);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), Now());
    if (rv != 0) {
      Fail(rv);
      return;
    }
    WritePackets();
  }

  // Sends all that ngtcp2 permits now, then arms the timer for the rest. Each pass offers data of
  // one pending stream, or none (sid -1), and ngtcp2 packs frames into buf until a datagram is
  // full. It must run after anything that may produce output: a packet, a read, a write, a close
  // or an expiry.
  void WritePackets() {
    if (closed_ || !conn_) return;
    // Windows may have grown since the last run, so every stream gets a new try.
    for (auto& [id, st] : streams_) st->blocked = false;
    std::array<uint8_t, 1500> buf;
    size_t max = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    ngtcp2_tstamp ts = Now();
    for (;;) {
      std::shared_ptr<QuicStreamState> st;
      for (auto& [id, s] : streams_)
        if (s->HasPending() && !s->blocked) {
          st = s;
          break;
        }
      std::array<ngtcp2_vec, 16> vecs;
      size_t nvec = 0;
      // MORE lets ngtcp2 keep a packet open for further frames. It then returns WRITE_MORE instead
      // of a length, and the same buf must be passed again until the packet is finished.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (st) {
        sid = st->id;
        uint64_t off = st->sendBase, covered = st->sentOffset;
        for (auto& c : st->sendq) {
          if (nvec == vecs.size()) break;
          // Skips what was already sent. With sendBase 1000, chunks of 500 and 300 bytes and
          // sentOffset 1200, the first chunk gives its last 300 bytes (start 200), the second all
          // 300, and covered ends at 1800.
          if (off + c.size() > st->sentOffset) {
            size_t start = st->sentOffset > off ? st->sentOffset - off : 0;
            vecs[nvec++] = ngtcp2_vec{c.data() + start, c.size() - start};
            covered = off + c.size();
          }
          off += c.size();
        }
        // FIN may be offered only when the vectors reach the end of the queue. If more than 16
        // chunks are waiting, covered stays below totalOffset and FIN is left to a later pass.
        // With nothing unsent, covered equals sentOffset and a bare FIN goes out.
        if (st->localClosed && covered == st->totalOffset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), max, &ndatalen, flags, sid, vecs.data(), nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Sets this stream aside for the rest of the run; without it the loop would select it
          // again forever. Other streams and plain protocol frames can still be written.
          if (st) st->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          Advance(st, ndatalen, flags);
          continue;
        }
        Fail(static_cast<int>(n));
        return;
      }
      Advance(st, ndatalen, flags);
      // Zero means nothing is left to send or congestion control or pacing forbids more. The
      // remaining data waits for an acknowledgement or the timer.
      if (n == 0) break;
      send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
    }
    // Informs the pacer once for the whole burst, with the same timestamp the packets were written
    // with, before the expiry is read in ArmTimer.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    ArmTimer();
  }

  // Fails when the peer's limit on open streams is used up. Opening sends nothing by itself: the
  // peer learns of the stream from the first data or FIN written on it.
  std::pair<std::shared_ptr<connection::Connection>, Error> OpenStream() {
    if (closed_) return {nullptr, Error::New("quic connection closed")};
    int64_t id;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr))
      return {nullptr, Error::New(fmt::format("open stream: {}", ngtcp2_strerror(rv)))};
    return {Wrap(NewStream(id)), {}};
  }

  asio::awaitable<std::pair<std::shared_ptr<connection::Connection>, Error>> AcceptStream() override {
    // Keeps the core alive while the coroutine is suspended, even if its other owners let go.
    auto self = shared_from_this();
    for (;;) {
      // Checked before closed_, so streams queued before the connection ended are still handed out
      // along with the data they had received.
      if (!accepted_.empty()) {
        auto st = accepted_.front();
        accepted_.pop_front();
        co_return std::pair{Wrap(st), Error{}};
      }
      if (closed_) co_return std::pair{std::shared_ptr<connection::Connection>(), Error::New("quic connection closed")};
      co_await acceptWake_.Wait({});
    }
  }
  std::string RemoteAddr() const override { return EpText(remote_); }
  std::string LocalAddr() const { return EpText(local_); }

  // Ends the connection with a CONNECTION_CLOSE to the peer.
  void Close() {
    if (closed_ || !conn_) return;
    // In the closing or draining period ngtcp2 must not be asked for a new close packet, so only
    // the local state is finished.
    if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
      std::array<uint8_t, 1500> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, Now());
      if (n > 0) send_(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
    }
    MarkClosed();
  }

  bool Closed() const { return closed_; }
  bool HandshakeDone() const { return handshakeDone_; }
  std::string Alpn() const {
    gnutls_datum_t p{};
    if (session_ && gnutls_alpn_get_selected_protocol(session_, &p) == 0) return std::string(reinterpret_cast<char*>(p.data), p.size);
    return {};
  }
  const std::set<std::string>& Cids() const { return cids_; }
  asio::any_io_executor Executor() const { return ex_; }

  std::function<void()> onHandshake;  // on the executor, once
  std::function<void()> onClosed;     // on the executor, once
  Waker handshakeWake;
  void SetCidFn(QuicCidFn fn) { cidFn_ = std::move(fn); }

  // The stream side, called by QuicStream.
  void StreamRead(QuicStreamState& st, size_t n) {
    if (closed_ || st.closed) return;
    // Consumed bytes are credited to both the stream and the connection window. Without both, the
    // peer would stall after 1 MiB on one stream or 8 MiB in total. WritePackets then sends the
    // updates.
    ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    WritePackets();
  }
  void StreamClose(QuicStreamState& st) {
    if (st.localClosed) return;
    // Queued data is not dropped: this flag lets WritePackets add a FIN after the last byte. The
    // peer is meanwhile asked to stop sending, and local readers and writers wake to see the flag.
    st.localClosed = true;
    if (!closed_ && !st.closed) ngtcp2_conn_shutdown_stream_read(conn_, st.id, 0);
    st.rwake.Wake();
    st.wwake.Wake();
    WritePackets();
  }

 private:
  std::pair<ngtcp2_settings, ngtcp2_transport_params> Defaults() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // A peer that never finishes the handshake is dropped, like an RTMPS one.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(kTlsHandshakeTimeoutMs) * 1000000;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 100;
    // The peer may open no unidirectional streams; sessions run only on bidirectional ones.
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    return {settings, params};
  }

  ngtcp2_callbacks Callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Rand(dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
      cid->datalen = cidlen;
      Rand(cid->data, cidlen);
      Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      // Registers the new id at once, since the peer may use it as soon as it receives it.
      static_cast<QuicConnCore*>(ud)->AddCid(CidKey(cid->data, cid->datalen));
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      static_cast<QuicConnCore*>(ud)->RemoveCid(CidKey(cid->data, cid->datalen));
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      auto* self = static_cast<QuicConnCore*>(ud);
      self->handshakeDone_ = true;
      self->handshakeWake.Wake();
      // Posted because ngtcp2 is still inside a packet read here, and its connection must not be
      // re-entered from a callback. The function is copied, so the posted call does not depend on
      // the core being alive.
      if (self->onHandshake) asio::post(self->ex_, [fn = self->onHandshake] { fn(); });
      return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
      auto* self = static_cast<QuicConnCore*>(ud);
      // Only bidirectional streams the peer opened carry sessions.
      if (!ngtcp2_is_bidi_stream(id)) return 0;
      self->accepted_.push_back(self->NewStream(id));
      self->acceptWake_.Wake();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                             void*) {
      auto* self = static_cast<QuicConnCore*>(ud);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      auto& st = *it->second;
      if (st.localClosed) {
        // Nobody reads any more: give the window back at once.
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
      }
      // The read prefix is dropped only once the reader has caught up, which avoids moving bytes
      // after every partial read. For example, rpos 4096 in a 4096-byte buffer resets both to
      // zero.
      if (st.rpos == st.rbuf.size()) {
        st.rbuf.clear();
        st.rpos = 0;
      }
      st.rbuf.insert(st.rbuf.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.fin = true;
      st.rwake.Wake();
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
      auto* self = static_cast<QuicConnCore*>(ud);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      auto& st = *it->second;
      uint64_t acked = offset + len;
      // Chunks are released whole. With sendBase 0 and chunks of 1000 and 500 bytes, an
      // acknowledgement up to 1200 frees the first and moves sendBase to 1000; the second must
      // stay until 1500, since ngtcp2 may still retransmit from it.
      while (!st.sendq.empty() && st.sendBase + st.sendq.front().size() <= acked) {
        st.sendBase += st.sendq.front().size();
        st.sendq.pop_front();
      }
      st.wwake.Wake();
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicConnCore*>(ud);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      it->second->closed = true;
      it->second->rwake.Wake();
      it->second->wwake.Wake();
      self->streams_.erase(it);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicConnCore*>(ud);
      if (auto it = self->streams_.find(id); it != self->streams_.end()) {
        it->second->reset = true;
        it->second->rwake.Wake();
      }
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicConnCore*>(ud);
      // Writing from inside an ngtcp2 callback is not allowed, so the retry with the larger window
      // is posted. The weak pointer keeps a queued retry from extending the connection's life.
      asio::post(self->ex_, [w = self->weak_from_this()] {
        if (auto s = w.lock()) s->WritePackets();
      });
      return 0;
    };
    return cb;
  }

  // Requires conn_ to exist already, because the last step ties the session to it.
  Error InitTls(bool server, gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn) {
    // QUIC leaves out the TLS EndOfEarlyData message, hence the last flag.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rv = gnutls_init(&session_, flags); rv < 0) return Error::New(gnutls_strerror(rv));
    if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv < 0) return Error::New(gnutls_strerror(rv));
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                    : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (rv != 0) return Error::New("configure quic tls session failed");
    if (int r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred); r < 0) return Error::New(gnutls_strerror(r));
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpn) protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    // The server refuses a peer that offers none of its protocols.
    if (int r = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                          server ? GNUTLS_ALPN_MANDATORY : 0); r < 0)
      return Error::New(gnutls_strerror(r));
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<QuicConnCore*>(r->user_data)->conn_; };
    connRef_.user_data = this;
    // GnuTLS callbacks find the ngtcp2 connection through this pointer to a member, so the core
    // must keep its address for the session's whole life.
    gnutls_session_set_ptr(session_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
  }

  void Path(ngtcp2_path_storage& ps) {
    ngtcp2_path_storage_init(&ps, local_.data(), static_cast<ngtcp2_socklen>(local_.size()), remote_.data(),
                             static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
  }

  // Books what ngtcp2 accepted. A negative ndatalen means that no stream frame was written, while
  // zero is valid for a bare FIN. FIN counts as sent only if the accepted bytes reach totalOffset,
  // as ngtcp2 may take just part of the offered data.
  void Advance(const std::shared_ptr<QuicStreamState>& st, ngtcp2_ssize ndatalen, uint32_t flags) {
    if (!st || ndatalen < 0) return;
    st->sentOffset += static_cast<uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sentOffset == st->totalOffset) st->finSent = true;
  }

  void ArmTimer() {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
      timer_.cancel();
      return;
    }
    ngtcp2_tstamp now = Now();
    auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and
    // returns, so one live wait remains. A deadline already past gives a zero wait.
    timer_.expires_after(wait);
    timer_.async_wait([w = weak_from_this()](error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed_) return;
      int rv = ngtcp2_conn_handle_expiry(self->conn_, Now());
      if (rv != 0) {
        self->Fail(rv);
        return;
      }
      self->WritePackets();
    });
  }

  // When the peer has closed or the idle timeout has passed, no packet may follow and the state is
  // just marked closed. Other errors go through Close, which tries to tell the peer.
  void Fail(int rv) {
    if (closed_) return;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_IDLE_CLOSE) MarkClosed();
    else Close();
  }

  void MarkClosed() {
    if (closed_) return;
    // Set before the wakes, because each woken coroutine tests it to decide whether to give up.
    closed_ = true;
    timer_.cancel();
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->rwake.Wake();
      st->wwake.Wake();
    }
    for (auto& st : accepted_) st->closed = true;
    acceptWake_.Wake();
    handshakeWake.Wake();
    // Runs after the current call has unwound. The listener's handler drops its references to this
    // core, which could otherwise destroy it in the middle of a method.
    if (onClosed) asio::post(ex_, [fn = onClosed] { fn(); });
  }

  void AddCid(const std::string& c) {
    cids_.insert(c);
    if (cidFn_) cidFn_(c, true);
  }
  void RemoveCid(const std::string& c) {
    cids_.erase(c);
    if (cidFn_) cidFn_(c, false);
  }

  std::shared_ptr<QuicStreamState> NewStream(int64_t id) {
    auto st = std::make_shared<QuicStreamState>(ex_, id);
    streams_[id] = st;
    return st;
  }
  std::shared_ptr<connection::Connection> Wrap(std::shared_ptr<QuicStreamState> st);

  asio::any_io_executor ex_;
  udp::endpoint local_, remote_;
  QuicSendFn send_;
  QuicCidFn cidFn_;
  asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> accepted_;
  Waker acceptWake_;
  std::set<std::string> cids_;
  bool closed_ = false, handshakeDone_ = false;
};

namespace {

// One QUIC stream under the connection wrapper; closing it ends only this stream.
class QuicStream final : public connection::Stream {
 public:
  QuicStream(std::shared_ptr<QuicConnCore> core, std::shared_ptr<QuicStreamState> st) : core_(std::move(core)), st_(std::move(st)) {}
  // The last holder of a connection may be on another thread: the stream ends on its own executor.
  ~QuicStream() override {
    // The posted call owns copies of both pointers, so core and stream state outlive this object
    // until the close has run.
    if (!st_->localClosed) asio::post(core_->Executor(), [core = core_, st = st_] { core->StreamClose(*st); });
  }
  asio::any_io_executor executor() override { return core_->Executor(); }
  // Serves buffered bytes first and looks at the end conditions only when the buffer is empty, so
  // data that arrived before a FIN, reset or close is not lost. After each wake it starts over,
  // since a wake does not say what happened.
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b, asio::cancellation_slot sl) override {
    auto st = st_;
    auto core = core_;
    for (;;) {
      if (st->rpos < st->rbuf.size()) {
        size_t n = std::min(b.size(), st->rbuf.size() - st->rpos);
        std::memcpy(b.data(), st->rbuf.data() + st->rpos, n);
        st->rpos += n;
        core->StreamRead(*st, n);
        co_return std::tuple{error_code(), n};
      }
      if (st->fin) co_return std::tuple{error_code(asio::error::eof), size_t(0)};
      if (st->reset || st->closed || st->localClosed || core->Closed())
        co_return std::tuple{error_code(asio::error::connection_reset), size_t(0)};
      if (!co_await st->rwake.Wait(sl)) co_return std::tuple{error_code(asio::error::operation_aborted), size_t(0)};
    }
  }
  // Returns once the data is queued, not when it is delivered. The caller's buffers are copied
  // because ngtcp2 refers to the bytes until they are acknowledged, long after this call has
  // ended.
  asio::awaitable<std::tuple<error_code, size_t>> WriteSome(std::span<const asio::const_buffer> b,
                                                            asio::cancellation_slot sl) override {
    auto st = st_;
    auto core = core_;
    for (;;) {
      if (st->closed || st->localClosed || core->Closed()) co_return std::tuple{error_code(asio::error::broken_pipe), size_t(0)};
      // Tested before the new data is added, so one write may exceed the limit: with 2097151 bytes
      // outstanding, a write of any size is still taken whole, and the next one waits for
      // acknowledgements.
      if (st->totalOffset - st->sendBase < kMaxUnackedPerStream) break;
      if (!co_await st->wwake.Wait(sl)) co_return std::tuple{error_code(asio::error::operation_aborted), size_t(0)};
    }
    size_t total = 0;
    for (auto& x : b) total += x.size();
    std::vector<uint8_t> chunk(total);
    asio::buffer_copy(asio::buffer(chunk), b);
    st->sendq.push_back(std::move(chunk));
    st->totalOffset += total;
    core->WritePackets();
    co_return std::tuple{error_code(), total};
  }
  // Closes in place, unlike the destructor, so it must be called on the connection's executor.
  void Close() override {
    if (!st_->localClosed) core_->StreamClose(*st_);
  }
  bool IsTcp() const override { return false; }
  error_code SetRecvBuf(int) override { return {}; }
  error_code SetSendBuf(int) override { return {}; }
  std::string Local() const override { return core_->LocalAddr(); }
  std::string Remote() const override { return core_->RemoteAddr(); }

 private:
  std::shared_ptr<QuicConnCore> core_;
  std::shared_ptr<QuicStreamState> st_;
};

}  // namespace

// Each wrapped stream holds a reference to the core, so the connection object stays alive while
// any of its streams is in use, even after the listener has dropped it.
std::shared_ptr<connection::Connection> QuicConnCore::Wrap(std::shared_ptr<QuicStreamState> st) {
  return connection::NewFromStream(std::make_unique<QuicStream>(shared_from_this(), std::move(st)),
                                   {[](connection::Option& o) { o.ReadBufSize = 4096; }});
}

namespace {

// Sends one datagram without waiting; QUIC recovers a datagram the kernel refused.
void SendTo(udp::socket& sock, std::span<const uint8_t> b, const udp::endpoint& to) {
  error_code ec;
  sock.send_to(asio::buffer(b.data(), b.size()), to, 0, ec);
}

class ListenerImpl final : public QuicListener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(asio::any_io_executor ex, std::shared_ptr<QuicCredentials> cred) : sock_(ex), cred_(std::move(cred)), wake_(ex) {}

  Error Open(const udp::endpoint& ep) {
    error_code ec;
    sock_.open(ep.protocol(), ec);
    if (!ec) sock_.bind(ep, ec);
    // Sends happen directly on the executor, so a full socket buffer must give an error instead of
    // stalling every connection.
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return Error::New(fmt::format("listen udp {}: {}", EpText(ep), ec.message()));
    // Read back after the bind: if port 0 was requested, this holds the port actually assigned.
    local_ = sock_.local_endpoint(ec);
    return {};
  }
  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The loop holds a reference, so the listener lives until Close ends it.
  void StartReading() { asio::co_spawn(sock_.get_executor(), ReadLoop(shared_from_this()), asio::detached); }

  asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, Error>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      if (!ready_.empty()) {
        auto c = ready_.front();
        ready_.pop_front();
        // A connection may have ended between its handshake and this call; such entries are
        // skipped.
        if (!c->Closed()) co_return std::pair{std::shared_ptr<QuicConnection>(c), Error{}};
        continue;
      }
      if (closed_) co_return std::pair{std::shared_ptr<QuicConnection>(), Error::New("quic listener closed")};
      co_await wake_.Wait({});
    }
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // A connection appears in conns_ once per id. The set reduces that to one entry each and keeps
    // the cores alive while the map is cleared. The socket closes last so the close packets can
    // still leave.
    std::set<std::shared_ptr<QuicConnCore>> all;
    for (auto& [cid, c] : conns_) all.insert(c);
    for (auto& c : all) c->Close();
    conns_.clear();
    error_code ec;
    sock_.close(ec);
    wake_.Wake();
  }
  std::string LocalAddr() const override { return EpText(local_); }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<ListenerImpl> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await self->sock_.async_receive_from(asio::buffer(buf), from, kTuple);
      if (self->closed_) co_return;
      if (ec) continue;
      self->Dispatch(std::span<const uint8_t>(buf.data(), n), from);
    }
  }

  // Routes a datagram by its destination id. An unknown id can only start a connection, so
  // anything ngtcp2_accept does not recognise as a valid first packet is dropped without a reply.
  void Dispatch(std::span<const uint8_t> pkt, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen) != 0) return;
    if (auto it = conns_.find(CidKey(vc.dcid, vc.dcidlen)); it != conns_.end()) {
      it->second->OnPacket(pkt);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    if (conns_.size() >= kMaxConnections) return;
    std::weak_ptr<ListenerImpl> wl = weak_from_this();
    auto core = std::make_shared<QuicConnCore>(
        sock_.get_executor(), local_, from,
        [wl](std::span<const uint8_t> b, const udp::endpoint& to) {
          if (auto l = wl.lock()) SendTo(l->sock_, b, to);
        },
        nullptr);
    if (auto err = core->InitServer(hd, cred_->cred)) {
      Log().Warnf("quic connection refused. remoteAddr={}, err={}", EpText(from), err.Text());
      return;
    }
    // The ids from InitServer are entered by hand, as no id callback is set yet: the one below
    // needs a weak pointer to the core, which exists only after construction.
    for (auto& c : core->Cids()) conns_[c] = core;
    std::weak_ptr<QuicConnCore> wc = core;
    core->onHandshake = [wl, wc] {
      auto l = wl.lock();
      auto c = wc.lock();
      if (!l || !c) return;
      l->ready_.push_back(c);
      l->wake_.Wake();
    };
    QuicConnCore* raw = core.get();
    // The raw pointer is only compared, never dereferenced, so it does no harm if the core is
    // already gone. All entries are scanned because several ids may map to it.
    core->onClosed = [wl, raw] {
      auto l = wl.lock();
      if (!l) return;
      for (auto it = l->conns_.begin(); it != l->conns_.end();) {
        if (it->second.get() == raw) it = l->conns_.erase(it);
        else ++it;
      }
    };
    // Connection ids issued later are routed here too.
    core->SetCidFn([wl, wc](const std::string& cid, bool add) {
      auto l = wl.lock();
      auto c = wc.lock();
      if (!l || !c) return;
      if (add) l->conns_[cid] = c;
      else l->conns_.erase(cid);
    });
    // Comes last because handling the first packet may already issue ids or close the connection,
    // and the handlers above must be in place by then.
    core->OnPacket(pkt);
  }

  udp::socket sock_;
  udp::endpoint local_;
  std::shared_ptr<QuicCredentials> cred_;
  std::map<std::string, std::shared_ptr<QuicConnCore>> conns_;
  std::deque<std::shared_ptr<QuicConnCore>> ready_;
  Waker wake_;
  bool closed_ = false;
};

class ClientImpl final : public QuicClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(asio::any_io_executor ex) : sock_(ex) {}
  ~ClientImpl() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  std::pair<std::shared_ptr<connection::Connection>, Error> OpenStream() override { return core_->OpenStream(); }
  std::string NegotiatedAlpn() const override { return core_->Alpn(); }
  void Close() override {
    // Before the socket closes, so that the close packet can still be sent; closing the socket
    // then ends ReadLoop.
    core_->Close();
    error_code ec;
    sock_.close(ec);
  }

  udp::socket sock_;
  std::shared_ptr<QuicConnCore> core_;
  gnutls_certificate_credentials_t cred_ = nullptr;

  static asio::awaitable<void> ReadLoop(std::shared_ptr<ClientImpl> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await self->sock_.async_receive(asio::buffer(buf), kTuple);
      if (ec == asio::error::operation_aborted || !self->sock_.is_open() || self->core_->Closed()) co_return;
      // A connected UDP socket can report errors caused by earlier sends, such as a refused port.
      // They do not end the loop; the handshake or idle timeout decides.
      if (ec) continue;
      self->core_->OnPacket(std::span<const uint8_t>(buf.data(), n));
    }
  }
};

}  // namespace

std::pair<std::shared_ptr<QuicListener>, Error> QuicListener::Listen(asio::any_io_executor ex, const udp::endpoint& ep,
                                                                     std::shared_ptr<QuicCredentials> cred) {
  auto l = std::make_shared<ListenerImpl>(ex, std::move(cred));
  if (auto err = l->Open(ep)) return {nullptr, err};
  l->StartReading();
  return {l, {}};
}

asio::awaitable<std::pair<std::shared_ptr<QuicClient>, Error>> QuicClient::Dial(udp::endpoint remote, std::vector<std::string> alpn,
                                                                                 std::string caFile, int timeoutMs) {
  using R = std::pair<std::shared_ptr<QuicClient>, Error>;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<ClientImpl>(ex);
  error_code ec;
  c->sock_.open(remote.protocol(), ec);
  // Connecting fixes a concrete local address, which the QUIC path below needs, and makes the
  // kernel discard datagrams from other senders.
  if (!ec) c->sock_.connect(remote, ec);
  if (!ec) c->sock_.non_blocking(true, ec);
  if (ec) co_return R{nullptr, Error::New(fmt::format("dial udp {}: {}", EpText(remote), ec.message()))};
  gnutls_certificate_allocate_credentials(&c->cred_);
  if (!caFile.empty()) gnutls_certificate_set_x509_trust_file(c->cred_, caFile.c_str(), GNUTLS_X509_FMT_PEM);
  auto* sock = &c->sock_;
  c->core_ = std::make_shared<QuicConnCore>(
      ex, c->sock_.local_endpoint(ec), remote,
      [sock](std::span<const uint8_t> b, const udp::endpoint& to) { SendTo(*sock, b, to); }, nullptr);
  if (auto err = c->core_->InitClient(alpn, c->cred_)) co_return R{nullptr, err};
  asio::co_spawn(ex, ClientImpl::ReadLoop(c), asio::detached);
  // Sends the first handshake packet and arms the timer. Until then nothing would cause a write,
  // since the server speaks only when spoken to.
  c->core_->WritePackets();
  // The handshake within the time limit, else the dial fails.
  asio::steady_timer limit(ex, std::chrono::milliseconds(timeoutMs));
  // Shared with the timer handler, which may already be queued when this coroutine finishes and
  // would then write to a destroyed local.
  auto timedOut = std::make_shared<bool>(false);
  limit.async_wait([timedOut, core = c->core_](error_code e) {
    if (e) return;
    *timedOut = true;
    core->handshakeWake.Wake();
  });
  while (!c->core_->HandshakeDone() && !c->core_->Closed() && !*timedOut) co_await c->core_->handshakeWake.Wait({});
  limit.cancel();
  // Tests the handshake and not the timeout, so a handshake completed just as the limit fires
  // still counts as success.
  if (!c->core_->HandshakeDone()) {
    c->Close();
    co_return R{nullptr, Error::New(*timedOut ? "quic handshake timed out" : "quic handshake failed")};
  }
  co_return R{c, {}};
}

}  // namespace rtmp
