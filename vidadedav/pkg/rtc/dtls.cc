#include "vidadedav/pkg/rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace rtc {

const Error ErrDtlsHandshake = Error::New("rtc: dtls handshake failed");
const Error ErrDtlsFingerprint = Error::New("rtc: dtls certificate does not match the fingerprint");
const Error ErrDtlsClosed = Error::New("rtc: dtls closed");

namespace {

std::string FingerprintOf(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1) return {};
  std::string s;
  for (unsigned i = 0; i < n; i++) s += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return s;
}

// A write-side BIO that keeps each write as one datagram: a flight is then sent as the
// records OpenSSL cut to the MTU, never glued together.
struct DgramOut {
  Datagrams* out = nullptr;
};

int OutWrite(BIO* b, const char* data, int len) {
  auto* d = static_cast<DgramOut*>(BIO_get_data(b));
  if (d && d->out && len > 0) d->out->emplace_back(data, data + len);
  return len;
}

long OutCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return 1200;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int OutCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* OutMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram out");
    BIO_meth_set_write(bm, OutWrite);
    BIO_meth_set_ctrl(bm, OutCtrl);
    BIO_meth_set_create(bm, OutCreate);
    return bm;
  }();
  return m;
}

int AcceptAnyCert(int, X509_STORE_CTX*) { return 1; }  // checked against the fingerprint instead

}  // namespace

std::shared_ptr<const DtlsCertificate> DtlsCertificate::Generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) {
    EVP_PKEY_free(key);
    X509_free(x);
    return nullptr;
  }
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ombrino"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) == 0) {
    EVP_PKEY_free(key);
    X509_free(x);
    return nullptr;
  }
  c->x509_ = x;
  c->key_ = key;
  c->fingerprint_ = FingerprintOf(x);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCert);
  SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80");
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA");
  SSL_CTX_set_read_ahead(ctx, 1);
  // Idle connections (all of them once SRTP runs) give their 16 kB record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  c->ctx_ = ctx;
  return c;
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::Shared() {
  static std::shared_ptr<const DtlsCertificate> c = Generate();
  return c;
}

DtlsCertificate::~DtlsCertificate() {
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

struct DtlsSession::Impl {
  std::shared_ptr<const DtlsCertificate> cert;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  DgramOut out;
  ~Impl() { SSL_free(ssl); }
};

DtlsSession::DtlsSession(std::shared_ptr<const DtlsCertificate> cert, std::string peerFingerprint, bool server)
    : impl_(std::make_unique<Impl>()), peerFingerprint_(std::move(peerFingerprint)), server_(server) {
  impl_->cert = std::move(cert);
  auto* ctx = impl_->cert ? static_cast<SSL_CTX*>(impl_->cert->CtxPtr()) : nullptr;
  if (!ctx || !(impl_->ssl = SSL_new(ctx))) {
    closed_ = true;
    return;
  }
  impl_->in = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl_->in, -1);
  BIO* outBio = BIO_new(OutMethod());
  BIO_set_data(outBio, &impl_->out);
  SSL_set_bio(impl_->ssl, impl_->in, outBio);
  SSL_set_options(impl_->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(impl_->ssl, 1200);
  DTLS_set_link_mtu(impl_->ssl, 1200);
  if (server_)
    SSL_set_accept_state(impl_->ssl);
  else
    SSL_set_connect_state(impl_->ssl);
}

DtlsSession::~DtlsSession() = default;


Error DtlsSession::Start(Datagrams& out) {
  if (closed_) return ErrDtlsClosed;
  if (server_) return {};
  return Advance(out, nullptr);
}

Error DtlsSession::Finish() {
  X509* peer = SSL_get1_peer_certificate(impl_->ssl);
  std::string fp = peer ? FingerprintOf(peer) : std::string();
  X509_free(peer);
  if (fp.empty() || fp != peerFingerprint_) return ErrDtlsFingerprint;
  SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(impl_->ssl);
  if (!prof || prof->id != SRTP_AES128_CM_SHA1_80) return ErrDtlsHandshake;
  uint8_t km[60];
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(impl_->ssl, km, sizeof km, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return ErrDtlsHandshake;
  // client key, server key, client salt, server salt (RFC 5764 section 4.2)
  std::array<uint8_t, 30> client{}, serverKeys{};
  std::memcpy(client.data(), km, 16);
  std::memcpy(serverKeys.data(), km + 16, 16);
  std::memcpy(client.data() + 16, km + 32, 14);
  std::memcpy(serverKeys.data() + 16, km + 46, 14);
  keys_.local = server_ ? serverKeys : client;
  keys_.remote = server_ ? client : serverKeys;
  OPENSSL_cleanse(km, sizeof km);
  connected_ = true;
  return {};
}

Error DtlsSession::Advance(Datagrams& out, Datagrams* appData) {
  impl_->out.out = &out;
  Error err;
  if (!connected_) {
    int r = SSL_do_handshake(impl_->ssl);
    if (r == 1) {
      err = Finish();
    } else {
      int e = SSL_get_error(impl_->ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) err = ErrDtlsHandshake;
    }
  }
  if (!err && connected_) {
    uint8_t buf[kMaxRecord];
    for (;;) {
      int n = SSL_read(impl_->ssl, buf, sizeof buf);
      if (n > 0) {
        if (appData) appData->emplace_back(buf, buf + n);
        continue;
      }
      int e = SSL_get_error(impl_->ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        closed_ = true;
        err = ErrDtlsClosed;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        err = ErrDtlsClosed;
        closed_ = true;
      }
      break;
    }
  }
  ERR_clear_error();
  impl_->out.out = nullptr;
  if (err && !connected_) closed_ = true;
  // A media session's DTLS is idle from here on (SRTP carries the media): its record buffers
  // (about 64 kB, which DTLS keeps despite SSL_MODE_RELEASE_BUFFERS) go back until a write.
  if (connected_ && !closed_ && !appData && SSL_free_buffers(impl_->ssl) == 1) buffersFreed_ = true;
  return err;
}

void DtlsSession::restoreBuffers() {
  if (!buffersFreed_) return;
  buffersFreed_ = false;
  // The DTLS write path needs the buffers set up, which a read does (nothing is waiting:
  // every record fed was read).
  uint8_t b;
  SSL_read(impl_->ssl, &b, 1);
  ERR_clear_error();
}

Error DtlsSession::Feed(std::span<const uint8_t> in, Datagrams& out, Datagrams* appData) {
  if (closed_) return ErrDtlsClosed;
  if (in.empty() || in.size() > kMaxRecord) return {};  // not a record of ours: dropped
  BIO_write(impl_->in, in.data(), static_cast<int>(in.size()));
  return Advance(out, appData);
}

Error DtlsSession::Send(std::span<const uint8_t> data, Datagrams& out) {
  if (closed_ || !connected_) return ErrDtlsClosed;
  restoreBuffers();
  impl_->out.out = &out;
  int n = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
  impl_->out.out = nullptr;
  ERR_clear_error();
  return n == static_cast<int>(data.size()) ? Error{} : ErrDtlsClosed;
}

void DtlsSession::Shutdown(Datagrams& out) {
  if (closed_ || !connected_) return;
  restoreBuffers();
  impl_->out.out = &out;
  SSL_shutdown(impl_->ssl);
  impl_->out.out = nullptr;
  ERR_clear_error();
  closed_ = true;
}

std::optional<std::chrono::milliseconds> DtlsSession::TimerDelay() const {
  if (connected_ || closed_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

Error DtlsSession::OnTimer(Datagrams& out) {
  if (connected_ || closed_) return {};
  impl_->out.out = &out;
  int r = DTLSv1_handle_timeout(impl_->ssl);
  impl_->out.out = nullptr;
  ERR_clear_error();
  if (r < 0) {
    closed_ = true;
    return ErrDtlsHandshake;
  }
  return {};
}

}  // namespace rtc
