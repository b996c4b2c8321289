// STUN datagrams as the shared ICE port receives them: parsed, checked as a connectivity
// check, and every answer we write parsed back with its integrity intact. The same bytes as
// an ICE-TCP stream, split as a socket may split it, go through the frame reader.
// fuzz-sources: vidadedav/pkg/rtc/stun.cc vidadedav/pkg/rtc/ice_lite.cc vidadedav/utils/vornikerrors/error.cc
// fuzz-libs: -lcrypto -lz
// fuzz-deps: vid_rtc_proto
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "vidadedav/pkg/rtc/ice_lite.h"
#include "vidadedav/pkg/rtc/stun.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Frames(std::span<const uint8_t> in) {
  if (in.empty()) return;
  size_t chunk = in[0] % 64 + 1;
  rtc::TcpFramer f;
  for (size_t off = 0; off < in.size(); off += chunk) {
    auto room = f.Space();
    size_t n = std::min({chunk, in.size() - off, room.size()});
    Check(n > 0);
    std::copy_n(in.begin() + static_cast<long>(off), n, room.begin());
    bool ok = f.Commit(n);
    while (auto fr = f.Next()) Check(!fr->empty() && fr->size() <= rtc::TcpFramer::kMaxFrame);
    if (!ok) return;
    if (n < chunk) off -= chunk - n;  // the rest of this chunk comes with the next read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Frames(in);
  auto m = rtc::ParseStun(in);
  if (!m) return 0;
  Check(m->attrs.size() <= rtc::kStunMaxAttrs);
  for (const auto& a : m->attrs) Check(a.value.data() >= data && a.value.data() + a.value.size() <= data + size);
  (void)m->CheckFingerprint();
  (void)rtc::DecodeXorAddress(*m);
  rtc::IceLiteAgent agent({"abcd1234", "passwordpasswordpassword"}, "");
  rtc::StunAddress from;
  from.ip[0] = 127;
  from.ip[3] = 1;
  from.port = 5000;
  auto r = agent.OnStun(*m, from);
  if (!r.reply.empty()) {
    auto back = rtc::ParseStun(r.reply);
    Check(back.has_value() && back->tid == m->tid && back->CheckFingerprint());
    if (r.passed) {
      Check(!back->CheckIntegrity("passwordpasswordpassword"));
      auto a = rtc::DecodeXorAddress(*back);
      Check(a && a->port == 5000);
    }
  }
  return 0;
}
