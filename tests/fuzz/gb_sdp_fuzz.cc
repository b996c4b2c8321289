// GB28181 session descriptions decoded; a decoded one (with at most one t= line) is written and
// decoded again to the same SSRC, media count and first media port.
// fuzz-sources: lib/gbsdk/pkg/sdp/decoder.cc lib/gbsdk/pkg/sdp/encoder.cc
// fuzz-deps: gb_sdp
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/gbsdk/pkg/sdp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = sdp::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  // The writer puts several t= lines, and z= after t=, where the decoder's order check refuses
  // them; only descriptions without those come back.
  if (!m || m->Timing.size() > 1 || (!m->Timing.empty() && !m->TZAdjustments.empty())) return 0;
  auto again = sdp::Decode(sdp::Encode(*m));
  if (!again) std::abort();
  if (again->SSRC != m->SSRC || again->Medias.size() != m->Medias.size()) std::abort();
  if (!m->Medias.empty() && again->Medias[0].Description.Port != m->Medias[0].Description.Port) std::abort();
  return 0;
}
