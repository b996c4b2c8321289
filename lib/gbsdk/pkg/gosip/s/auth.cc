#include "lib/gbsdk/pkg/gosip/s/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace sip {

namespace {

std::string Hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  unsigned char b[32];
  if (bytes > sizeof b || RAND_bytes(b, static_cast<int>(bytes)) != 1) throw std::runtime_error("random source failed");
  return Hex(b, bytes);
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string MD5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n);
}

std::string NewNonce() { return RandomHex(16); }

namespace {

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The next key=value pair at or after pos: a run of word characters, '=', an optional quote,
// then the value up to the next quote or comma (which may not be empty), then an optional
// closing quote. One pass over the text, so the value's length costs no stack.
bool NextParam(std::string_view v, size_t& pos, std::string_view& key, std::string_view& val) {
  while (pos < v.size()) {
    if (!IsWord(v[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < v.size() && IsWord(v[end])) ++end;
    if (end >= v.size() || v[end] != '=') {
      pos = end;
      continue;
    }
    size_t start = end + 1;
    if (start < v.size() && v[start] == '"') ++start;
    size_t stop = start;
    while (stop < v.size() && v[stop] != '"' && v[stop] != ',') ++stop;
    if (stop == start) {
      pos = end;
      continue;
    }
    key = v.substr(pos, end - pos);
    val = v.substr(start, stop - start);
    pos = stop < v.size() && v[stop] == '"' ? stop + 1 : stop;
    return true;
  }
  return false;
}

}  // namespace

Authorization Authorization::AuthFromValue(std::string_view value) {
  Authorization a;
  size_t pos = 0;
  std::string_view k, v;
  while (NextParam(value, pos, k, v)) {
    std::string key(k), val(v);
    if (key == "nc") a.nc = val;
    else if (key == "uri") a.uri = val;
    else if (key == "nonce") a.nonce = val;
    else if (key == "realm") a.realm = val;
    else if (key == "cnonce") a.cnonce = val;
    else if (key == "response") a.response = val;
    else if (key == "username") a.username = val;
    else if (key == "algorithm") a.algorithm = val;
    else if (key == "qop") {
      size_t start = 0;
      while (start <= val.size()) {
        auto comma = val.find(',', start);
        auto piece = Trim(val.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (piece == "auth" || piece == "auth-int") {
          a.qop = "auth";
          break;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      a.other[key] = val;
    }
    a.Data[key] = std::move(val);
  }
  return a;
}

static std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Authorization::String() const {
  std::string out = "Digest username=\"" + username + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" +
                    uri + "\",response=\"" + response + "\",algorithm=" + algorithm;
  if (qop == "auth") out += ",qop=" + Quote(qop) + ",nc=" + nc + ",cnonce=" + Quote(cnonce);
  return out;
}

std::string Authorization::compute(const std::string& ncv, const std::string& cn) const {
  auto ha1 = MD5Hex(username + ":" + realm + ":" + password);
  auto ha2 = MD5Hex(method + ":" + uri);
  if (qop == "auth") return MD5Hex(ha1 + ":" + nonce + ":" + ncv + ":" + cn + ":" + qop + ":" + ha2);
  return MD5Hex(ha1 + ":" + nonce + ":" + ha2);
}

std::string Authorization::Resp(std::string cn) {
  ++nonceCount;
  if (qop == "auth") {
    if (nc.empty()) {
      char b[16];
      std::snprintf(b, sizeof b, "%08x", nonceCount);
      nc = b;
    }
    cnonce = cn.empty() ? RandomHex(8) : cn;
  }
  return compute(nc, cnonce);
}

std::string Authorization::ServerResp(std::string cn) const {
  if (cn.empty()) cn = RandomHex(8);
  return compute(nc, cn);
}

bool DigestMatches(Authorization a, const std::string& password, const std::string& method) {
  if (a.qop == "auth" && a.cnonce.empty()) return false;
  if (a.qop == "auth" && a.nc.empty()) a.nc = "00000001";
  a.password = password;
  a.method = method;
  const auto want = a.ServerResp(a.cnonce);
  return want.size() == a.response.size() && CRYPTO_memcmp(want.data(), a.response.data(), want.size()) == 0;
}

void NonceBook::Issue(const std::string& device, std::string nonce, Time now) {
  std::lock_guard l(mu_);
  if (byDevice_.size() >= max_ && !byDevice_.count(device)) byDevice_.erase(byDevice_.begin());
  byDevice_[device] = {std::move(nonce), now};
}

bool NonceBook::Take(const std::string& device, const std::string& nonce, Time now) {
  std::lock_guard l(mu_);
  auto it = byDevice_.find(device);
  if (it == byDevice_.end()) return false;
  const bool ok = !nonce.empty() && it->second.first.size() == nonce.size() &&
                  CRYPTO_memcmp(it->second.first.data(), nonce.data(), nonce.size()) == 0 &&
                  now - it->second.second <= life_ && now >= it->second.second;
  byDevice_.erase(it);
  return ok;
}

void NonceBook::Sweep(Time now) {
  std::lock_guard l(mu_);
  std::erase_if(byDevice_, [&](const auto& e) { return now - e.second.second > life_; });
}

size_t NonceBook::Size() const {
  std::lock_guard l(mu_);
  return byDevice_.size();
}

}  // namespace sip
