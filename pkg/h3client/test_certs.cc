/*
 * Builds a two-level chain in memory and saves it as PEM: a self-signed authority and one server
 * certificate, each on a fresh P-256 key. Key and Cert own the GnuTLS handles and free them when
 * MakeCerts leaves, while Check turns the first refusal into an exception. A certificate is filled
 * in completely before it is signed, since the signature covers its fields, and exported after
 * that. The authority's private key is not written out, so it is gone once the call returns.
 */
#include "pkg/h3client/test_certs.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace h3client::testing {
namespace {

void Check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

struct Key {
  Key() {
    Check(gnutls_x509_privkey_init(&k), "privkey init");
    // GNUTLS_CURVE_TO_BITS packs a curve into the argument that otherwise holds a key size.
    Check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), "generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
  gnutls_x509_privkey_t k = nullptr;
};

// Fills in what both certificates share and leaves it unsigned, so that MakeCerts can still add
// extensions.
struct Cert {
  Cert(const Key& key, const std::string& cn, unsigned char serial) {
    Check(gnutls_x509_crt_init(&c), "crt init");
    Check(gnutls_x509_crt_set_version(c, 3), "version");
    // Both certificates have the same issuer, so their serials must differ: MakeCerts passes 1 and
    // 2.
    Check(gnutls_x509_crt_set_serial(c, &serial, 1), "serial");
    std::time_t now = std::time(nullptr);
    // Starting a minute back lets a peer whose clock is slightly behind accept the certificate.
    Check(gnutls_x509_crt_set_activation_time(c, now - 60), "activation");
    Check(gnutls_x509_crt_set_expiration_time(c, now + 3600), "expiration");
    Check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size())), "dn");
    Check(gnutls_x509_crt_set_key(c, key.k), "key");
    unsigned char id[64];
    std::size_t n = sizeof id;
    Check(gnutls_x509_crt_get_key_id(c, 0, id, &n), "key id");
    Check(gnutls_x509_crt_set_subject_key_id(c, id, n), "subject key id");
  }
  ~Cert() { gnutls_x509_crt_deinit(c); }
  gnutls_x509_crt_t c = nullptr;
};

// Takes over the buffer the export allocated and frees it, so the caller can reuse its datum.
void Write(const std::string& path, gnutls_datum_t d) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
}

}  // namespace

CertFiles MakeCerts(const std::string& dir, const std::vector<std::string>& names) {
  CertFiles f{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  Key ca_key, key;
  Cert ca(ca_key, "ombrino test authority", 1);
  // The 1 marks an authority; -1 sets no limit on the chain length.
  Check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1), "ca constraints");
  Check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  Check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "ca sign");

  Cert leaf(key, names.empty() ? "server" : names.front(), 2);
  Check(gnutls_x509_crt_set_basic_constraints(leaf.c, 0, -1), "constraints");
  Check(gnutls_x509_crt_set_key_usage(leaf.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  Check(gnutls_x509_crt_set_key_purpose_oid(leaf.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& name : names) {
    unsigned char ip[16];
    if (::inet_pton(AF_INET, name.c_str(), ip) == 1)
      Check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND), "ip name");
    else if (::inet_pton(AF_INET6, name.c_str(), ip) == 1)
      Check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_IPADDRESS, ip, 16, GNUTLS_FSAN_APPEND), "ip name");
    else
      Check(gnutls_x509_crt_set_subject_alt_name(leaf.c, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                                 GNUTLS_FSAN_APPEND),
            "dns name");
  }
  unsigned char id[64];
  std::size_t n = sizeof id;
  // Derived the same way as the authority's subject key id, so the two match and link the leaf to
  // its issuer.
  Check(gnutls_x509_crt_get_key_id(ca.c, 0, id, &n), "ca key id");
  Check(gnutls_x509_crt_set_authority_key_id(leaf.c, id, n), "authority key id");
  Check(gnutls_x509_crt_sign2(leaf.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign");

  gnutls_datum_t d{};
  Check(gnutls_x509_crt_export2(ca.c, GNUTLS_X509_FMT_PEM, &d), "export ca");
  Write(f.ca, d);
  Check(gnutls_x509_crt_export2(leaf.c, GNUTLS_X509_FMT_PEM, &d), "export cert");
  Write(f.cert, d);
  Check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d), "export key");
  Write(f.key, d);
  return f;
}

}  // namespace h3client::testing
