// jemalloc's heap dump ("heap_v2/<period>", per-thread lines, MAPPED_LIBRARIES) rewritten in
// the sampled heap profile text of gperftools, which google-pprof reads: the same sample counts
// (pprof scales them by the period), one line per stack, the maps as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace profiler {

// allocatorFrame: true for an address inside the allocator (jemalloc's sampling code); the
// leading such frames of each stack are left out so the stack starts at the caller. "" when
// the dump is not jemalloc's heap_v2.
std::string PprofHeapFromJemalloc(std::string_view dump, const std::function<bool(uint64_t)>& allocatorFrame);

}  // namespace profiler
