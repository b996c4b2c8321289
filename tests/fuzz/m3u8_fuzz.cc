// Playlists parsed against a fixed address: whatever is taken is bounded and every address
// in it is a safe http(s) address that resolves to itself again.
// fuzz-sources: vidadedav/pkg/hlsclient/m3u8.cc
// fuzz-deps: vid_hlsclient
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vidadedav/pkg/hlsclient/m3u8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckUri(const std::string& base, const std::string& u) {
  Check(hlsclient::IsSafeHttpUrl(u));
  auto again = hlsclient::ResolveUrl(base, u);
  Check(again.has_value() && *again == u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string base = "http://127.0.0.1:8000/live/cam1/index.m3u8";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pl = hlsclient::ParsePlaylist(text, base);
  if (!pl) return 0;
  Check(pl->Segments.size() <= hlsclient::kMaxEntries && pl->Variants.size() <= hlsclient::kMaxEntries);
  Check(!(pl->Multivariant && !pl->Segments.empty()));
  for (const auto& s : pl->Segments) {
    CheckUri(base, s.Uri);
    Check(s.Duration >= 0);
  }
  for (const auto& v : pl->Variants) CheckUri(base, v.Uri);
  if (!pl->MapUri.empty()) CheckUri(base, pl->MapUri);
  return 0;
}
