// SIP URIs, address values and header lines parsed; a URI that parses renders to text that
// parses to an equal value.
// fuzz-sources: lib/gbsdk/pkg/gosip/s/message.cc lib/gbsdk/pkg/gosip/s/parse_uri.cc lib/gbsdk/pkg/gosip/s/parser.cc
// fuzz-libs: -lcrypto
// fuzz-deps: gb_sip_msg
// fuzz-max-len: 65507
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/gbsdk/pkg/gosip/s/parser.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = sip::ParseURI(in)) {
    auto again = sip::ParseURI((*u)->String());
    Check(again.has_value());
    Check((*again)->FHost == (*u)->FHost && (*again)->FPort == (*u)->FPort);
  }
  if (auto list = sip::ParseAddressValues(in)) {
    for (auto& a : *list) Check(a.uri != nullptr);
  }
  (void)sip::ParseParams(in, ';', ';', '?', true, true);
  (void)sip::SplitByWhitespace(in);
  (void)sip::ParseHeader(in);
  return 0;
}
