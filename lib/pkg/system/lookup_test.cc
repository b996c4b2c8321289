// The two outside lookups against loopback stand-ins: the public-address service over HTTPS
// with its certificate checked against a test CA, and the location service over HTTP with its
// GB18030 reply and a refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "lib/pkg/system/system.h"

namespace sys {
namespace {

namespace fs = std::filesystem;

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x = nullptr;
  ~Cert() {
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

void Ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A CA when issuer is null, else a server certificate for san ("IP:127.0.0.1").
void Make(Cert& c, const Cert* issuer, const char* cn, const char* san) {
  c.key = EVP_EC_gen("P-256");
  c.x = X509_new();
  X509_set_version(c.x, 2);
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c.x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.x), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.x), 3600);
  X509_set_pubkey(c.x, c.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer->x : c.x;
  X509_set_issuer_name(c.x, X509_get_subject_name(signer));
  if (!issuer) {
    Ext(c.x, signer, NID_basic_constraints, "critical,CA:TRUE");
    Ext(c.x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    Ext(c.x, signer, NID_subject_alt_name, san);
  }
  X509_sign(c.x, issuer ? issuer->key : c.key, EVP_sha256());
}

fs::path WritePem(const Cert& c, const std::string& name) {
  fs::path p = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".pem");
  FILE* f = fopen(p.c_str(), "w");
  PEM_write_X509(f, c.x);
  fclose(f);
  return p;
}

// One listener on the loopback answering every connection the same way: the canned reply, or
// nothing at all until the stand-in stops. The request lines it got are kept.
class StandIn {
 public:
  StandIn(std::string reply, const Cert* tls = nullptr) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->x);
      SSL_CTX_use_PrivateKey(ctx_, tls->key);
    }
    th_ = std::thread([this] { Loop(); });
  }
  ~StandIn() {
    stop_ = true;
    th_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string FirstLine() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 50) > 0) return true;
    return false;
  }
  void Loop() {
    while (Wait(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {  // the client refused our certificate
        SSL_free(ssl);
        return;
      }
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && Wait(c)) {
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(c, buf, sizeof buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      first_ = req.substr(0, req.find("\r\n"));
    }
    if (reply_.empty()) {
      while (!stop_) Wait(c);  // a service that never answers
    } else if (ssl) {
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    } else {
      (void)::write(c, reply_.data(), reply_.size());
    }
    if (ssl) SSL_free(ssl);
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string first_;
  std::thread th_;
};

std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The public-address service: its certificate must chain to a trusted CA and name the
// address asked; its reply's data.addr is taken whatever the status; a silent service ends
// the lookup at its time limit.
TEST(SysLookups, PublicAddressOverCheckedHttps) {
  Cert ca, other, good, wrongHost, untrusted;
  Make(ca, nullptr, "lookup test CA", nullptr);
  Make(other, nullptr, "another CA", nullptr);
  Make(good, &ca, "127.0.0.1", "IP:127.0.0.1");
  Make(wrongHost, &ca, "elsewhere.test", "DNS:elsewhere.test");
  Make(untrusted, &other, "127.0.0.1", "IP:127.0.0.1");
  fs::path caFile = WritePem(ca, "lookup_ca");
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);  // the test CA is the only trusted one
  const std::string body = R"({"code":0,"msg":"ok","data":{"addr":"203.0.113.7","country":"x"}})";
  struct Case {
    const char* name;
    const Cert* cert;
    std::string reply;
    std::string want;  // "": an error
  } cases[] = {
      {"trusted", &good, Reply("200 OK", body), "203.0.113.7"},
      {"not 200, the reply still read", &good, Reply("503 Service Unavailable", body), "203.0.113.7"},
      {"not JSON", &good, Reply("200 OK", "<html>"), ""},
      {"another CA", &untrusted, Reply("200 OK", body), ""},
      {"another host's certificate", &wrongHost, Reply("200 OK", body), ""},
      {"never answers (5 s limit)", &good, "", ""},
  };
  for (const auto& c : cases) {
    StandIn s(c.reply, c.cert);
    SetServices({s.Host(), ""});
    auto got = ExternalIP();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << *got;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
      EXPECT_EQ(s.FirstLine(), "GET /client/v1/Ip/getInfoNew HTTP/1.1") << c.name;
    }
  }
  SetServices({});
  ::unsetenv("SSL_CERT_FILE");
  fs::remove(caFile);
}

// The location service: its GB18030 reply filled in, a refusal told by its status line.
TEST(SysLookups, LocationOverHttp) {
  // {"ip":"8.8.4.4","pro":"北京市","addr":"北京市 电信"} in GB18030
  const std::string gb = "{\"ip\":\"8.8.4.4\",\"pro\":\"\xB1\xB1\xBE\xA9\xCA\xD0\",\"addr\":\"\xB1\xB1\xBE\xA9\xCA\xD0 "
                         "\xB5\xE7\xD0\xC5\"}";
  {
    StandIn s(Reply("200 OK", gb));
    SetServices({"", s.Host()});
    Info info;
    ASSERT_TRUE(IP2Info("8.8.4.4", info));
    EXPECT_EQ(s.FirstLine(), "GET /ipJson.jsp?json=true&ip=8.8.4.4 HTTP/1.1");
    EXPECT_EQ(info.Pro, "北京市");
    EXPECT_EQ(info.Addr, "北京市 电信");
  }
  {
    StandIn s(Reply("404 Not Found", gb));
    SetServices({"", s.Host()});
    Info info;
    info.City = "stale";
    auto r = IP2Info("8.8.4.4", info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "404 Not Found");
    EXPECT_EQ(info.City, "");
  }
  SetServices({});
}

}  // namespace
}  // namespace sys
