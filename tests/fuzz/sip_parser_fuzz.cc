// SIP messages parsed; a valid one is rendered and parsed again to a valid message with the
// same start line, Call-ID and body; the stream framer never frames past its input.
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
  // run.sh's max_len above covers every message the transports admit
  Check(sip::Limits{}.maxMessage <= 65507);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto f = sip::FrameStream(in); f && *f) Check((*f)->skip + (*f)->length <= size);
  auto r = sip::ParseMessage(in);
  if (!r.ok()) {
    Check(!r.msg || r.status == 0 || r.status == 400 || r.status == 505);
    return 0;
  }
  auto text = r.msg->String();
  auto again = sip::ParseMessage(text);
  Check(again.ok());
  Check(again.msg->StartLine() == r.msg->StartLine());
  Check(again.msg->GetCallID()->Value == r.msg->GetCallID()->Value);
  Check(again.msg->Body() == r.msg->Body());
  return 0;
}
