#include "vidadedav/pkg/storage/cloud/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace cloud {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0xF]);
  }
  return s;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string HexSha256(std::span<const uint8_t> data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  return Hex(d, sizeof d);
}

std::string UriEncodePath(std::string_view path) { return UriEncode(path, true); }

std::string UriEncode(std::string_view path, bool keepSlash) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xF]);
    }
  }
  return out;
}

std::string CredentialScope(const SignInput& in) {
  return in.amzDate.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

std::string SignedHeaderNames(const SignInput& in) {
  std::string names;
  for (const auto& [k, v] : in.headers) {
    if (!names.empty()) names += ';';
    names += k;
  }
  return names;
}

std::string SignatureV4(const SignInput& in) {
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [k, v] : in.headers) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += k;
  }
  std::string canonical = in.method + "\n" + in.canonicalUri + "\n" + in.canonicalQuery + "\n" + canonicalHeaders +
                          "\n" + signedHeaders + "\n" + in.payloadHash;
  std::string date = in.amzDate.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" +
                       HexSha256(std::span(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()));
  std::string k = Hmac("AWS4" + in.secretKey, date);
  k = Hmac(k, in.region);
  k = Hmac(k, in.service);
  k = Hmac(k, "aws4_request");
  std::string sig = Hmac(k, toSign);
  return Hex(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}

std::string SignV4(const SignInput& in) {
  return "AWS4-HMAC-SHA256 Credential=" + in.accessKey + "/" + CredentialScope(in) +
         ",SignedHeaders=" + SignedHeaderNames(in) + ",Signature=" + SignatureV4(in);
}

}  // namespace cloud
