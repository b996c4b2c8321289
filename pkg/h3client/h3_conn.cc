/*
 * Runs one HTTP/3 connection, client or server, by joining ngtcp2 (QUIC), nghttp3 (HTTP/3) and
 * GnuTLS. It touches no socket: datagrams come in through OnPacket and leave through ev_.send.
 * StartClient or StartServer comes first; the end of the handshake sets up the HTTP/3 layer and
 * raises ev_.ready, after which Request can be used. Library callbacks run inside the packet read,
 * so while in_read_ is set, writing and closing wait until the read returns. After each round of
 * writes one timer is set to ngtcp2's next deadline. Nothing here locks, so calls and the timer
 * must not run at the same time.
 */
#include "pkg/h3client/h3_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>

namespace h3client {

namespace asio = boost::asio;

namespace {

// Credit granted to the peer: at most 256 KiB not yet consumed on one stream and 1 MiB over the
// connection, which is four full streams. Consume gives it back.
constexpr uint64_t kStreamWindow = 256 << 10;  // per stream and direction
constexpr uint64_t kConnWindow = 1 << 20;
// Announced to the peer in SetupH3 and enforced again in recv_header, so a peer that ignores the
// setting cannot grow in_ without bound.
constexpr std::size_t kMaxFieldSection = 64 << 10;
// QUIC requires TLS 1.3 and has no use for its middlebox compatibility mode, so older versions and
// that mode are both switched off.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr std::string_view kAlpn = "h3";

// ngtcp2 needs timestamps that do not run backwards, hence the steady clock; ArmTimer compares its
// deadlines with this same clock.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void Rand(uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Connection IDs are binary and may contain zero bytes, so the length decides where the key ends.
std::string CidKey(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Borrows the buffer's bytes: the view is good only while nghttp3 holds the buffer, so recv_header
// copies it into strings.
std::string_view View(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Digits come out lowest first and are put in front: 0x10c yields c, 0, 1 and reads 0x10c. The do
// loop runs once even for 0, giving 0x0.
std::string Hex(uint64_t v) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + out;
}

std::string AlertName(uint64_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return n ? n : "alert " + std::to_string(alert);
}

// What the peer's CONNECTION_CLOSE said; its reason phrase in printable ASCII only, since
// the text ends up in answers and logs.
std::string PeerClose(const ngtcp2_connection_close_error& cc) {
  std::string reason;
  for (std::size_t i = 0; cc.reason && i < cc.reasonlen; ++i)
    reason += cc.reason[i] >= 0x20 && cc.reason[i] < 0x7f ? static_cast<char>(cc.reason[i]) : '?';
  bool transport = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
  // QUIC carries a TLS alert as 0x100 plus the alert number, so 0x12a is alert 42.
  if (transport && cc.error_code >= 0x100 && cc.error_code < 0x200)
    return "tls: the peer refused the handshake: " + AlertName(cc.error_code - 0x100);
  // Two codes mean an orderly end, one for each kind of close; the error number would tell the
  // reader nothing, so it is left out.
  if ((transport && cc.error_code == 0) ||
      (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && cc.error_code == NGHTTP3_H3_NO_ERROR))
    return "quic: connection closed by the peer";
  return "quic: connection closed by the peer with error " + Hex(cc.error_code) + (reason.empty() ? "" : ": " + reason);
}

H3Conn* Self(void* ud) { return static_cast<H3Conn*>(ud); }

}  // namespace

// The library callbacks; each one forwards to the connection it was registered with.
struct H3Conn::Cb {
  static ngtcp2_callbacks Quic(bool server) {
    ngtcp2_callbacks cb{};
    // Only the Initial packets are handled differently by the two sides, and a Retry is something
    // only a client receives.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { Rand(dest, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, std::size_t len, void* ud) {
      cid->datalen = len;
      Rand(cid->data, len);
      Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      // The owner learns of each new ID, so that it can match later datagrams to this connection;
      // remove_connection_id below takes the ID back.
      if (Self(ud)->ev_.cid) Self(ud)->ev_.cid(CidKey(cid->data, cid->datalen), true);
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      if (Self(ud)->ev_.cid) Self(ud)->ev_.cid(CidKey(cid->data, cid->datalen), false);
      return 0;
    };
    cb.handshake_completed = &HandshakeCompleted;
    cb.recv_stream_data = &RecvStreamData;
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* ud, void*) {
      auto* self = Self(ud);
      if (!self->h3_) return 0;
      // nghttp3 keeps track of sent bytes until they are acknowledged; this tells it how many more
      // it may let go.
      if (int rv = nghttp3_conn_add_ack_offset(self->h3_, sid, len); rv != 0) {
        self->H3Failed(rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
      auto* self = Self(ud);
      // Without the flag no application code came with the close, so code holds nothing to pass
      // on.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) {
        int rv = nghttp3_conn_close_stream(self->h3_, sid, code);
        // A stream nghttp3 does not know is no error here: it may close before any of its data
        // reached the HTTP/3 layer.
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
          self->H3Failed(rv);
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      }
      // Each finished request makes room for a new one; otherwise a client would be stuck after
      // the 100 streams granted in Defaults.
      if (self->server_ && ngtcp2_is_bidi_stream(sid)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
      return 0;
    };
    // Either way the peer stopped a direction: nghttp3 drops what it would still read.
    cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
      return StopReading(Self(ud), sid);
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) { return StopReading(Self(ud), sid); };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
      auto* self = Self(ud);
      // The counterpart of the block in WritePackets: new credit makes nghttp3 offer this stream's
      // data again.
      if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* ud) {
      auto* self = Self(ud);
      if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max);
      return 0;
    };
    return cb;
  }

  static nghttp3_callbacks Http() {
    nghttp3_callbacks cb{};
    cb.stream_close = [](nghttp3_conn*, int64_t sid, uint64_t, void* ud, void*) {
      auto* self = Self(ud);
      // Only now may the body go, since nghttp3 was given pointers into it. Both entries are gone
      // before the owner hears of the close.
      self->out_.erase(sid);
      self->in_.erase(sid);
      if (self->ev_.stream_closed) self->ev_.stream_closed(sid);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t* data, std::size_t len, void* ud, void*) {
      auto* self = Self(ud);
      if (self->ev_.data) self->ev_.data(sid, std::span<const uint8_t>(data, len));
      // Credit returns after the handler has seen the bytes. nghttp3_conn_read_stream leaves body
      // bytes out of its count, so RecvStreamData does not credit them twice.
      self->Consume(sid, len);
      return 0;
    };
    // Bytes nghttp3 had to hold back, for instance behind a header block still waiting for QPACK
    // state, are credited once it has processed them.
    cb.deferred_consume = [](nghttp3_conn*, int64_t sid, std::size_t n, void* ud, void*) {
      Self(ud)->Consume(sid, n);
      return 0;
    };
    cb.begin_headers = [](nghttp3_conn*, int64_t sid, void* ud, void*) {
      // A stream can carry several header blocks, such as an interim 1xx before the final
      // response; each starts with an empty list and a zero count.
      Self(ud)->in_[sid] = Incoming{};
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void*) {
      auto* self = Self(ud);
      auto& in = self->in_[sid];
      std::string_view n = View(name), v = View(value);
      // HTTP/3 counts 32 bytes on top of each field's name and value: content-type with text/plain
      // costs 12 + 10 + 32 = 54. Many tiny fields thus reach the limit too.
      in.bytes += n.size() + v.size() + 32;
      if (in.bytes > kMaxFieldSection) {
        self->why_ = "http3: header section too large";
        return NGHTTP3_ERR_CALLBACK_FAILURE;
      }
      in.fields.emplace_back(std::string(n), std::string(v));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t sid, int, void* ud, void*) {
      auto* self = Self(ud);
      // Taken out of in_ before the event, so the handler owns the fields and may call Respond at
      // once; the writing waits for the end of the read.
      Fields f = std::move(self->in_[sid].fields);
      self->in_.erase(sid);
      if (self->ev_.headers) self->ev_.headers(sid, std::move(f));
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
      ngtcp2_conn_shutdown_stream_read(Self(ud)->conn_, sid, code);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t sid, void* ud, void*) {
      if (Self(ud)->ev_.end) Self(ud)->ev_.end(sid);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
      ngtcp2_conn_shutdown_stream_write(Self(ud)->conn_, sid, code);
      return 0;
    };
    return cb;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* self = Self(ud);
    gnutls_datum_t p{};
    // Only the client checks here: on the server InitTls makes ALPN mandatory, so GnuTLS itself
    // refuses a mismatch.
    if (!self->server_ && (gnutls_alpn_get_selected_protocol(self->tls_, &p) != 0 ||
                           std::string_view(reinterpret_cast<const char*>(p.data), p.size) != kAlpn)) {
      self->why_ = "tls: the server did not agree on HTTP/3 (ALPN h3)";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Must come before ready, whose handler may call Request, which fails without h3_.
    if (auto err = self->SetupH3(); !err.empty()) {
      self->why_ = err;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (self->ev_.ready) self->ev_.ready();
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, std::size_t len,
                            void* ud, void*) {
    auto* self = Self(ud);
    // A server may see a request before its side of the handshake is complete.
    if (auto err = self->SetupH3(); !err.empty()) {
      self->why_ = err;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The result counts what nghttp3 used up itself, such as frame headers; that part is credited
    // below, the body in recv_data.
    auto n = nghttp3_conn_read_stream(self->h3_, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
    if (n < 0) {
      self->H3Failed(static_cast<int>(n));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->Consume(sid, static_cast<std::size_t>(n));
    return 0;
  }

  static int StopReading(H3Conn* self, int64_t sid) {
    if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // The whole body at once; it stays in out_ until the stream is over.
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t sid, nghttp3_vec* vec, std::size_t veccnt, uint32_t* pflags,
                                void* ud, void*) {
    auto* self = Self(ud);
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    auto it = self->out_.find(sid);
    // nghttp3 sends straight from this string, so it is handed out once and must not change
    // afterwards. A further call returns 0 and, with the EOF flag set, adds nothing.
    if (it == self->out_.end() || it->second.given || veccnt == 0) return 0;
    it->second.given = true;
    vec[0].base = reinterpret_cast<uint8_t*>(it->second.body.data());
    vec[0].len = it->second.body.size();
    return 1;
  }
};

H3Conn::H3Conn(asio::any_io_executor ex, udp::endpoint local, udp::endpoint remote, Events ev)
    : ex_(ex), local_(local), remote_(remote), ev_(std::move(ev)), timer_(ex) {}

// Each handle may still be null when a start failed half way. conn_ goes before tls_, which it was
// given as its native handle.
H3Conn::~H3Conn() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

namespace {

std::pair<ngtcp2_settings, ngtcp2_transport_params> Defaults(bool server) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // A client takes no streams from the server but its three control streams.
  params.initial_max_streams_bidi = server ? 100 : 0;
  // Control, QPACK encoder and QPACK decoder stream; SetupH3 asks the same number of the peer.
  params.initial_max_streams_uni = 3;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  // After 30 s without traffic ngtcp2 reports an idle close, which Why puts into words.
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  return {settings, params};
}

}  // namespace

// Returns an empty string or the reason for failure. Flush sends the first handshake packet; what
// goes wrong from there on arrives through ev_.closed instead.
std::string H3Conn::StartClient(gnutls_certificate_credentials_t cred, const std::string& host, bool sni) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  Rand(dcid.data, dcid.datalen);
  Rand(scid.data, scid.datalen);
  auto [settings, params] = Defaults(false);
  ngtcp2_callbacks cb = Cb::Quic(false);
  ngtcp2_path_storage ps;
  Path(ps);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                      this))
    return std::string("quic: ") + ngtcp2_strerror(rv);
  if (auto err = InitTls(cred, host, sni); !err.empty()) return err;
  Flush();
  return {};
}

std::string H3Conn::StartServer(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred) {
  // Set before anything else, because InitTls and SetupH3 choose their side by it.
  server_ = true;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  auto [settings, params] = Defaults(true);
  // The client checks that this echoes the ID it first chose and breaks off the handshake if it
  // does not.
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = Cb::Quic(true);
  ngtcp2_path_storage ps;
  Path(ps);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps.path, hd.version, &cb, &settings, &params, nullptr, this))
    return std::string("quic: ") + ngtcp2_strerror(rv);
  if (auto err = InitTls(cred, {}, false); !err.empty()) return err;
  if (ev_.cid) {
    // The client addresses its first packets to an ID of its own choosing and moves to scid once
    // it has read an answer, so the owner needs both. The packet behind hd is not read here; it
    // still has to go through OnPacket.
    ev_.cid(CidKey(scid.data, scid.datalen), true);
    ev_.cid(CidKey(hd.dcid.data, hd.dcid.datalen), true);
  }
  return {};
}

std::string H3Conn::InitTls(gnutls_certificate_credentials_t cred, const std::string& host, bool sni) {
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  auto fail = [](const char* what, int rv) { return std::string("tls: ") + what + ": " + gnutls_strerror(rv); };
  if (int rv = gnutls_init(&tls_, flags); rv < 0) return fail("init", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv < 0) return fail("priority", rv);
  // Installs the hooks through which GnuTLS passes handshake data and keys to ngtcp2, in place of
  // a socket.
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_) : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return "tls: the QUIC session cannot be configured";
  if (int r = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred); r < 0) return fail("credentials", r);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())), static_cast<unsigned>(kAlpn.size())};
  if (int r = gnutls_alpn_set_protocols(tls_, &alpn, 1, server_ ? GNUTLS_ALPN_MANDATORY : 0); r < 0) return fail("alpn", r);
  if (!server_) {
    // The chain must lead to a trusted authority and name host (a DNS name or an address).
    if (sni) {
      // The server name extension takes DNS names, not addresses, so an address is connected to
      // without it; the check below runs either way.
      if (int r = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host.data(), host.size()); r < 0) return fail("server name", r);
    }
    // Checked during the handshake, so a bad certificate ends in NGTCP2_ERR_CRYPTO and TlsFailure.
    // GnuTLS keeps the pointer, not a copy: the caller's host must stay alive and unchanged until
    // the handshake is over.
    gnutls_session_set_verify_cert(tls_, host.c_str(), 0);
  }
  // The hooks start from the TLS session and find conn_ through ref_. It is a member so that it
  // lives as long as tls_, and it holds this, so the object must stay where it is.
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<H3Conn*>(r->user_data)->conn_; };
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

std::string H3Conn::SetupH3() {
  // Called on handshake completion and for every piece of stream data; all but the first
  // successful call end here.
  if (h3_) return {};
  if (ngtcp2_conn_get_streams_uni_left(conn_) < 3) return "http3: the peer allows too few unidirectional streams";
  nghttp3_callbacks cb = Cb::Http();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSection;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this)
                   : nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
  if (rv != 0) {
    // Keeps the destructor and the other h3_ checks from taking a failed object for a live one.
    h3_ = nullptr;
    return std::string("http3: ") + nghttp3_strerror(rv);
  }
  if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, ngtcp2_conn_get_local_transport_params(conn_)->initial_max_streams_bidi);
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0)
    return "http3: the control streams cannot be opened";
  // Binding only queues the settings; they leave with the next WritePackets.
  if (nghttp3_conn_bind_control_stream(h3_, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
    return "http3: the control streams cannot be bound";
  return {};
}

void H3Conn::OnPacket(std::span<const uint8_t> pkt) {
  if (closed_) return;
  auto self = shared_from_this();  // an event may drop the owner's reference
  ngtcp2_path_storage ps;
  Path(ps);
  ngtcp2_pkt_info pi{};
  // Handlers run inside this call and may use Request, Respond or Close. ngtcp2 must not be asked
  // to write from within its callbacks, so the count makes Flush and Close hold back.
  ++in_read_;
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), Now());
  --in_read_;
  // An error outranks a Close asked for during the read. Otherwise the last call sends
  // acknowledgements and whatever the handlers queued.
  if (rv != 0) return Fail(rv);
  if (close_wanted_) return Close();
  WritePackets();
}

// Usable from ev_.ready on. With no stream credit left it fails at once instead of waiting. A
// write error during the flush does not show in the result: the ID is still returned and
// ev_.closed has been raised.
std::expected<int64_t, std::string> H3Conn::Request(const Fields& fields, std::string body) {
  if (closed_ || !h3_) return std::unexpected("http3: connection not ready");
  int64_t sid;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr); rv != 0)
    return std::unexpected(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  if (auto err = Submit(sid, fields, std::move(body), true); !err.empty()) return std::unexpected(err);
  return sid;
}

// An empty result means the response was queued, not that it was delivered.
std::string H3Conn::Respond(int64_t sid, const Fields& fields, std::string body) {
  if (closed_ || !h3_) return "http3: connection closed";
  return Submit(sid, fields, std::move(body), false);
}

std::string H3Conn::Submit(int64_t sid, const Fields& fields, std::string body, bool request) {
  // The entries point into fields; with NGHTTP3_NV_FLAG_NONE nghttp3 copies names and values, so
  // fields need not outlive the call.
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields)
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  nghttp3_data_reader dr{&Cb::ReadBody};
  const nghttp3_data_reader* pdr = nullptr;
  if (!body.empty()) {
    // Stored before the submit, because ReadBody looks the body up by stream ID. An empty body
    // gets no reader, and the stream ends with its headers.
    out_[sid] = Outgoing{std::move(body)};
    pdr = &dr;
  }
  int rv = request ? nghttp3_conn_submit_request(h3_, sid, nva.data(), nva.size(), pdr, nullptr)
                   : nghttp3_conn_submit_response(h3_, sid, nva.data(), nva.size(), pdr);
  if (rv != 0) {
    out_.erase(sid);
    return std::string("http3: ") + nghttp3_strerror(rv);
  }
  Flush();
  return {};
}

void H3Conn::Close() {
  if (closed_) return;
  // Called from a handler: OnPacket closes once the read is over.
  if (in_read_) {
    close_wanted_ = true;
    return;
  }
  // In the closing or draining period the close has already been sent or received, so there is
  // nothing left to tell the peer.
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, Now());
    if (n > 0 && ev_.send) ev_.send(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  // ev_.closed is not raised: whoever calls Close already knows. That event is for ends the owner
  // did not ask for.
  MarkClosed();
}

void H3Conn::Flush() {
  if (!in_read_) WritePackets();
}

void H3Conn::WritePackets() {
  if (closed_ || !conn_) return;
  std::array<uint8_t, 1500> buf;
  std::size_t max = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  ngtcp2_tstamp ts = Now();
  for (;;) {
    // With -1 ngtcp2 writes packets without stream data, so acknowledgements, handshake and probes
    // still go out when nghttp3 has nothing to offer or the connection credit is used up.
    int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec;
    nghttp3_ssize nvec = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
      nvec = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec.data(), vec.size());
      if (nvec < 0) {
        H3Failed(static_cast<int>(nvec));
        return Fail(NGTCP2_ERR_CALLBACK_FAILURE);
      }
    }
    // MORE lets ngtcp2 put data of several streams into one packet; it answers WRITE_MORE while
    // buf still has room, and the next round goes on filling it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), max, &ndatalen, flags, sid,
                                       reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(nvec), ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Takes the stream out of nghttp3's turn until its credit grows; without this the loop
          // would be offered the same stream forever.
          nghttp3_conn_block_stream(h3_, sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, sid);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // Not a failure: ndatalen bytes went into the unfinished packet, and nghttp3 must move
          // past them or it would offer them again.
          if (int rv = nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)); rv != 0) {
            H3Failed(rv);
            return Fail(NGTCP2_ERR_CALLBACK_FAILURE);
          }
          continue;
      }
      return Fail(static_cast<int>(n));
    }
    // -1 means no stream data went in. 0 does count: it can be a bare end of stream, which nghttp3
    // has to learn was written.
    if (ndatalen >= 0 && h3_) {
      if (int rv = nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)); rv != 0) {
        H3Failed(rv);
        return Fail(NGTCP2_ERR_CALLBACK_FAILURE);
      }
    }
    if (n == 0) break;  // nothing more, or the congestion window is full
    if (ev_.send) ev_.send(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  // Paced once the handshake has measured the path: before that ngtcp2 paces by its
  // 333 ms first guess and holds the request back for tens of milliseconds.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  ArmTimer();
}

void H3Conn::ArmTimer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2's way of saying that no deadline is pending.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  ngtcp2_tstamp now = Now();
  // A deadline already past fires at once; the test also keeps the unsigned difference from
  // wrapping. Setting a new time cancels the earlier wait, whose handler then returns on ec.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The weak pointer keeps a waiting timer from holding a connection its owner has dropped.
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->closed_) return;
    // Handles loss detection and timeouts; the write that follows sends what is due and arms the
    // timer again.
    if (int rv = ngtcp2_conn_handle_expiry(self->conn_, Now()); rv != 0) return self->Fail(rv);
    self->WritePackets();
  });
}

void H3Conn::Fail(int rv) {
  if (closed_) return;
  std::string why = Why(rv);
  // Draining, idle or timed out: the peer is gone or already told; else it hears why.
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT &&
      rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_CLOSING)
    SendClose(rv);
  // Closed before the event, so a handler that calls Close or Request returns at once and no
  // second report can follow.
  MarkClosed();
  if (ev_.closed) ev_.closed(why);
}

std::string H3Conn::Why(int rv) {
  // A text left by a callback comes first, since rv then says no more than that a callback failed.
  if (!why_.empty()) return why_;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      return PeerClose(cc);
    }
    case NGTCP2_ERR_IDLE_CLOSE: return "quic: idle timeout (no recent network activity)";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return "quic: handshake timed out";
    case NGTCP2_ERR_CRYPTO: return TlsFailure();
    default: return std::string("quic: ") + ngtcp2_strerror(rv);
  }
}

std::string H3Conn::TlsFailure() {
  if (!server_ && tls_) {
    // The verification status says what was wrong with the certificate, where the alert gives just
    // a general name, so it is asked first.
    if (unsigned status = gnutls_session_get_verify_cert_status(tls_); status != 0) {
      gnutls_datum_t out{};
      std::string text = "the certificate is not valid";
      // GnuTLS allocates the text, so it is copied and freed here; its sentences end in a space,
      // which is trimmed.
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text.assign(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        while (!text.empty() && text.back() == ' ') text.pop_back();
      }
      return "tls: failed to verify the server's certificate: " + text;
    }
  }
  return "tls: handshake failed: " + AlertName(ngtcp2_conn_get_tls_alert(conn_));
}

// Picks the code the peer will see: the TLS alert for a failed handshake, the HTTP/3 code when
// nghttp3 failed, and otherwise one ngtcp2 derives from rv.
void H3Conn::SendClose(int rv) {
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error cc;
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else if (h3_error_ != 0)
    ngtcp2_connection_close_error_set_application_error(&cc, nghttp3_err_infer_quic_app_error_code(h3_error_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, Now());
  if (n > 0 && ev_.send) ev_.send(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
}

void H3Conn::MarkClosed() {
  closed_ = true;
  timer_.cancel();
}

// Used for reading and at the start: both addresses are fixed for the life of the connection, so
// no change of path is followed.
void H3Conn::Path(ngtcp2_path_storage& ps) {
  ngtcp2_path_storage_init(&ps, local_.data(), static_cast<ngtcp2_socklen>(local_.size()), remote_.data(),
                           static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
}

// Received bytes count against both windows, so both are raised; with either left out the peer
// would stall once that window was used up. The update travels with the next packets written.
void H3Conn::Consume(int64_t sid, std::size_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void H3Conn::H3Failed(int rv) {
  h3_error_ = rv;
  // Keeps an earlier, more exact text, such as the one for a header section that is too large;
  // h3_error_ still takes the code for SendClose.
  if (why_.empty()) why_ = std::string("http3: ") + nghttp3_strerror(rv);
}

}  // namespace h3client
