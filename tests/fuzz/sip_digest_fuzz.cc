// Digest values of SIP registration: an Authorization value as the registrar reads and checks
// it, a WWW-Authenticate challenge as the client answers it; the client's answer, read back by
// the registrar, matches for the same password. Values up to the message size limit.
// fuzz-sources: lib/gbsdk/pkg/gosip/s/auth.cc
// fuzz-libs: -lcrypto
// fuzz-deps: gb_sip_msg
// fuzz-max-len: 65507
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/gbsdk/pkg/gosip/s/auth.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
bool Plain(const std::string& s) { return s.find_first_of("\",") == std::string::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = sip::Authorization::AuthFromValue(in);
  Check(a.qop.empty() || a.qop == "auth");
  for (const auto& [k, v] : a.Data) Check(!k.empty() && !v.empty() && Plain(v));
  (void)sip::DigestMatches(a, "pw", "REGISTER");

  auto c = sip::Authorization::AuthFromValue(in);
  c.password = "pw";
  c.method = "REGISTER";
  c.response = c.Resp("");
  if (Plain(c.username) && Plain(c.realm) && Plain(c.nonce) && Plain(c.uri) && Plain(c.nc) &&
      Plain(c.algorithm)) {
    auto back = sip::Authorization::AuthFromValue(c.String());
    Check(sip::DigestMatches(back, "pw", "REGISTER"));
  }
  return 0;
}
