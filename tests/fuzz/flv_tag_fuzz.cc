// FLV tag reader fed in pieces must give the tags the whole input gives; each tag packs back
// to the same bytes apart from the stream id and previous-tag-size fields.
// fuzz-sources: vidadedav/pkg/httpflv/flv.cc vidadedav/utils/vornikerrors/error.cc vidadedav/pkg/base/whole_file.cc
// fuzz-deps: vid_httpflv
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vidadedav/pkg/httpflv/flv.h"

namespace {
std::vector<httpflv::Tag> Run(std::span<const uint8_t> in, size_t piece, bool fileHeader) {
  std::vector<httpflv::Tag> out;
  httpflv::TagReader r(fileHeader, 1 << 20);
  for (size_t i = 0; i < in.size(); i += piece) {
    auto err = r.Feed(in.subspan(i, std::min(piece, in.size() - i)), [&](httpflv::Tag& t) -> httpflv::Error {
      out.push_back(std::move(t));
      return {};
    });
    if (err) break;
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  bool fh = data[0] & 1;
  auto a = Run(in, 1 + (data[0] >> 1), fh);
  auto b = Run(in, in.size() + 1, fh);
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Raw != b[i].Raw) std::abort();
    auto p = httpflv::PackHttpflvTag(a[i].Header.Type, a[i].Header.Timestamp, a[i].Payload());
    if (p.size() != a[i].Raw.size() || std::memcmp(p.data(), a[i].Raw.data(), 8) != 0 ||
        std::memcmp(p.data() + 11, a[i].Raw.data() + 11, a[i].Header.DataSize) != 0)
      std::abort();
    a[i].IsVideoKeyNalu();
    a[i].IsAacSeqHeader();
  }
  return 0;
}
