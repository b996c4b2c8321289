/*
 * Converts between the RTMP AVC sequence header and bare parameter sets. The strict parser
 * computes fixed offsets and returns views, and the copying parser is built on it; the Annex-B
 * converter instead walks both arrays and accepts any counts. The builder writes the layout that
 * the strict parser expects, taking profile and level from the parsed SPS.
 */
#include "vidadedav/pkg/avc/seq_header.h"

#include <algorithm>

#include "vidadedav/pkg/avc/errors.h"
#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/utils/vornikbits/bit_reader.h"

namespace avc {

namespace {

constexpr uint8_t kTagHeader[5] = {0x17, 0x00, 0x00, 0x00, 0x00};

bool HasTagHeader(std::span<const uint8_t> p) {
  return p.size() >= 5 && std::equal(p.begin(), p.begin() + 5, kTagHeader);
}

// Does no bounds check: callers make sure that off + 1 is inside the payload.
uint32_t Be16(std::span<const uint8_t> p, size_t off) { return (uint32_t{p[off]} << 8) | p[off + 1]; }

void PutStartCode(std::vector<uint8_t>& out) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
}

}  // namespace

std::expected<SpsPpsView, Error> ParseSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> p) {
  // Thirteen bytes reach to the end of the SPS length: 5 of tag header, 6 of record up to the SPS
  // count, 2 of length.
  if (p.size() < 13) return std::unexpected(vornikerrors::Wrap(ErrShortBuffer));
  if (!HasTagHeader(p) || (p[10] & 0x1F) != 1) return std::unexpected(vornikerrors::Wrap(ErrAvc));
  size_t n = Be16(p, 11);
  // Covers the PPS count and length behind the SPS before they are read. With a 27-byte SPS the
  // count is at 40, the length at 41 and the PPS at 43.
  if (p.size() < 16 + n) return std::unexpected(vornikerrors::Wrap(ErrShortBuffer));
  if ((p[13 + n] & 0x1F) != 1) return std::unexpected(vornikerrors::Wrap(ErrAvc));
  size_t m = Be16(p, 14 + n);
  // Bytes behind the PPS are tolerated and ignored.
  if (p.size() < n + m + 16) return std::unexpected(vornikerrors::Wrap(ErrShortBuffer));
  return SpsPpsView{p.subspan(13, n), p.subspan(16 + n, m)};
}

std::expected<SpsPps, Error> ParseSpsPpsFromSeqHeader(std::span<const uint8_t> p) {
  auto v = ParseSpsPpsFromSeqHeaderWithoutMalloc(p);
  if (!v) return std::unexpected(v.error());
  return SpsPps{{v->Sps.begin(), v->Sps.end()}, {v->Pps.begin(), v->Pps.end()}};
}

std::expected<std::vector<uint8_t>, Error> SpsPpsSeqHeader2Annexb(std::span<const uint8_t> p) {
  if (p.size() < 5) return std::unexpected(vornikerrors::Wrap(ErrShortBuffer));
  if (!HasTagHeader(p)) return std::unexpected(vornikerrors::Wrap(ErrAvc));
  // Two passes over the arrays: first bounds and positions, then the copy.
  struct Range {
    size_t off, len;
  };
  std::vector<Range> sets;
  size_t i = 10;
  // The SPS and PPS arrays share one layout, a count byte and then length-prefixed sets. Running
  // out of bytes here gives ErrVornikBits, not ErrShortBuffer.
  for (int kind = 0; kind < 2; ++kind) {
    if (i + 1 > p.size()) return std::unexpected(vornikbits::ErrVornikBits);
    size_t count = p[i++] & 0x1F;
    for (size_t k = 0; k < count; ++k) {
      if (i + 2 > p.size()) return std::unexpected(vornikbits::ErrVornikBits);
      size_t len = Be16(p, i);
      i += 2;
      if (i + len > p.size()) return std::unexpected(vornikbits::ErrVornikBits);
      sets.push_back({i, len});
      i += len;
    }
  }
  std::vector<uint8_t> out;
  // Each set swaps a 2-byte length for a 4-byte start code. The 12 bytes that are not copied make
  // up for six sets; with more, the vector may grow.
  out.reserve(p.size());
  for (const auto& r : sets) {
    PutStartCode(out);
    out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(r.off), p.begin() + static_cast<ptrdiff_t>(r.off + r.len));
  }
  return out;
}

std::expected<std::vector<uint8_t>, Error> BuildSeqHeaderFromSpsPps(std::span<const uint8_t> sps,
                                                                    std::span<const uint8_t> pps) {
  SpsContext ctx;
  // Runs first because it supplies the profile and level written below; its error is passed on
  // unchanged.
  if (auto err = ParseSps(sps, ctx)) return std::unexpected(err);
  // The record's length fields are 16 bits: a longer set would come out corrupted.
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::unexpected(vornikerrors::Wrap(ErrAvc));
  std::vector<uint8_t> out;
  out.reserve(16 + sps.size() + pps.size());
  out.insert(out.end(), kTagHeader, kTagHeader + 5);
  out.push_back(0x01);
  out.push_back(ctx.Profile);
  out.push_back(0x00);
  out.push_back(ctx.Level);
  // The low two bits hold the length size minus one, so 3 means 4-byte NAL unit lengths. In the
  // next byte the low five bits are the SPS count, 1.
  out.push_back(0xFF);
  out.push_back(0xE1);
  out.push_back(static_cast<uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace avc
