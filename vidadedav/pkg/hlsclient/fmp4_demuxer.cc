/*
 * Reads fragmented MP4: an init segment becomes a table of tracks, and each media segment is then
 * walked against that table, handing samples one by one to a callback. Parsing works on views into
 * the caller's buffer, with a generic box walker underneath and each reader checking lengths
 * before it touches fields. Sample defaults flow from the init segment's trex into the fragment's
 * tfhd and from there into the trun, each level overriding the one before. Samples come out as
 * length-prefixed NAL units for H.264 and H.265; a separate step turns them into Annex B using the
 * track's parameter sets. Errors are returned as strings.
 */
#include "vidadedav/pkg/hlsclient/fmp4_demuxer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace hlsclient {

namespace {

using Bytes = std::span<const uint8_t>;
using Fail = std::unexpected<std::string>;

// The Be readers do no bounds check of their own; the caller must have made sure that the bytes
// from o onward exist.
uint32_t Be16(Bytes b, size_t o) { return (uint32_t{b[o]} << 8) | b[o + 1]; }
uint32_t Be32(Bytes b, size_t o) { return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) | b[o + 3]; }
uint64_t Be64(Bytes b, size_t o) { return (uint64_t{Be32(b, o)} << 32) | Be32(b, o + 4); }

// The body is a view into the walked buffer, not a copy, so a Box is valid only as long as that
// buffer. DemuxFmp4Segment needs start because moof-relative data offsets count from the header,
// not from the body.
struct Box {
  uint32_t type = 0;
  size_t start = 0;  // of the header, in the buffer walked
  Bytes body;
};

// Being constexpr lets the codes serve as case labels. The array of five is four letters plus the
// terminating zero, and the uint8_t casts keep a negative char from spreading its sign bits.
constexpr uint32_t Fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Walks the boxes of b; false (and a reason) when a header does not fit.
template <class Visit>
std::expected<void, std::string> EachBox(Bytes b, Visit&& visit) {
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 8) return Fail("fmp4: truncated box header");
    uint64_t size = Be32(b, i);
    uint32_t type = Be32(b, i + 4);
    size_t hdr = 8;
    // A 32-bit size of 1 means that the real size follows as 64 bits, making the header 16 bytes
    // long; a size of 0 means that the box runs to the end of the buffer.
    if (size == 1) {
      if (b.size() - i < 16) return Fail("fmp4: truncated box header");
      size = Be64(b, i + 8);
      hdr = 16;
    } else if (size == 0) {
      size = b.size() - i;
    }
    // The lower bound guarantees that i moves forward on each round, so the walk ends. The upper
    // bound is compared with the remaining bytes rather than with i + size, which could overflow
    // for a huge 64-bit size.
    if (size < hdr || size > b.size() - i) return Fail("fmp4: box size out of bounds");
    Box box{type, i, b.subspan(i + hdr, static_cast<size_t>(size) - hdr)};
    i += static_cast<size_t>(size);
    // A visitor that returns false ends the walk with success, and the boxes behind it are not
    // checked. Visitors that stop because of an error must therefore keep that error in a variable
    // of their own.
    if (!visit(box)) break;
  }
  return {};
}

// Finds the first direct child of the given type. A malformed header before the match gives the
// same nullopt as an absent box, so callers report both as missing.
std::optional<Bytes> Child(Bytes b, uint32_t type) {
  std::optional<Bytes> out;
  auto r = EachBox(b, [&](const Box& x) {
    if (x.type != type) return true;
    out = x.body;
    return false;
  });
  if (!r) return std::nullopt;
  return out;
}

// An MPEG-4 descriptor's tag and body (esds).
std::optional<std::pair<uint8_t, Bytes>> Descriptor(Bytes b, size_t& i) {
  // On success i is left just behind the body, ready for a following descriptor.
  if (i >= b.size()) return std::nullopt;
  uint8_t tag = b[i++];
  size_t len = 0;
  // The length comes in up to four bytes of seven bits each, the high bit saying that another
  // follows: 0x81 0x05 gives (1 << 7) | 5 = 133.
  for (int k = 0; k < 4; ++k) {
    if (i >= b.size()) return std::nullopt;
    uint8_t c = b[i++];
    len = (len << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  if (len > b.size() - i) return std::nullopt;
  Bytes body = b.subspan(i, len);
  i += len;
  return std::make_pair(tag, body);
}

// The AudioSpecificConfig inside an esds full box.
std::optional<Bytes> AscOfEsds(Bytes esds) {
  if (esds.size() < 4) return std::nullopt;
  size_t i = 4;
  auto es = Descriptor(esds, i);
  if (!es || es->first != 0x03 || es->second.size() < 3) return std::nullopt;
  Bytes e = es->second;
  uint8_t flags = e[2];
  // Skips the ES_ID and flags, then the optional fields the flags announce. j may end up past the
  // end of e; Descriptor checks its start and returns nullopt then.
  size_t j = 3;
  if (flags & 0x80) j += 2;                        // dependsOn_ES_ID
  if (flags & 0x40) j += 1 + (j < e.size() ? e[j] : 0);  // URL
  if (flags & 0x20) j += 2;                        // OCR_ES_Id
  auto dc = Descriptor(e, j);
  if (!dc || dc->first != 0x04 || dc->second.size() < 13) return std::nullopt;
  // The decoder config descriptor has 13 bytes of fixed fields before the nested descriptor that
  // holds the AudioSpecificConfig.
  size_t k = 13;
  auto ds = Descriptor(dc->second, k);
  if (!ds || ds->first != 0x05 || ds->second.size() < 2) return std::nullopt;
  return ds->second;
}

// The parameter sets of an avcC or hvcC record through the sequence-header readers.
std::optional<std::vector<uint8_t>> ParamSetsOf(Fmp4Codec c, Bytes record) {
  // The sequence-header readers expect five bytes ahead of the configuration record, so a matching
  // prefix is put in front of it.
  std::vector<uint8_t> hdr = c == Fmp4Codec::H264 ? std::vector<uint8_t>{0x17, 0, 0, 0, 0}
                                                  : std::vector<uint8_t>{0x1C, 0, 0, 0, 0};
  hdr.insert(hdr.end(), record.begin(), record.end());
  auto r = c == Fmp4Codec::H264 ? avc::SpsPpsSeqHeader2Annexb(hdr) : hevc::VpsSpsPpsSeqHeader2Annexb(hdr);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The first sample entry of an stsd body.
std::expected<void, std::string> ReadSampleEntry(Bytes stsd, Fmp4Track& t) {
  // Skips version, flags and the entry count. The count is not consulted: the walk stops at the
  // first entry, and finding none is an error.
  if (stsd.size() < 8) return Fail("fmp4: short stsd");
  std::optional<Box> entry;
  auto r = EachBox(stsd.subspan(8), [&](const Box& b) {
    entry = b;
    return false;
  });
  if (!r) return r;
  if (!entry) return Fail("fmp4: empty stsd");
  Bytes e = entry->body;
  switch (entry->type) {
    case Fourcc("avc1"):
    case Fourcc("avc3"):
    case Fourcc("hvc1"):
    case Fourcc("hev1"): {
      bool isAvc = entry->type == Fourcc("avc1") || entry->type == Fourcc("avc3");
      Fmp4Codec c = isAvc ? Fmp4Codec::H264 : Fmp4Codec::H265;
      if (e.size() < 78) return Fail("fmp4: short visual sample entry");
      auto rec = Child(e.subspan(78), Fourcc(isAvc ? "avcC" : "hvcC"));
      // The low two bits of this byte hold the NAL length size minus one: 0xFF gives 3 + 1 = 4. A
      // size of 3 is refused, leaving 1, 2 or 4.
      size_t lenAt = isAvc ? 4 : 21;
      if (!rec || rec->size() <= lenAt) return Fail("fmp4: missing decoder configuration");
      int ls = ((*rec)[lenAt] & 3) + 1;
      if (ls == 3) return Fail("fmp4: bad NAL unit length size");
      // Parameter sets may also travel in band only (avc3, hev1): an empty list is fine then.
      auto ps = ParamSetsOf(c, *rec);
      t.Codec = c;
      t.NaluLengthSize = ls;
      if (ps) t.ParamSets = std::move(*ps);
      return {};
    }
    case Fourcc("mp4a"): {
      if (e.size() < 28) return Fail("fmp4: short audio sample entry");
      uint16_t version = static_cast<uint16_t>(Be16(e, 8));
      // The fixed part before the child boxes depends on the entry version: 28 bytes normally, 16
      // more for version 1 and 36 more for version 2.
      size_t skip = version == 1 ? 44 : version == 2 ? 64 : 28;
      if (e.size() < skip) return Fail("fmp4: short audio sample entry");
      auto esds = Child(e.subspan(skip), Fourcc("esds"));
      if (!esds) return Fail("fmp4: missing esds");
      auto asc = AscOfEsds(*esds);
      if (!asc) return Fail("fmp4: bad esds");
      if (auto err = t.Asc.Unpack(*asc)) return Fail("fmp4: bad AudioSpecificConfig");
      t.Codec = Fmp4Codec::Aac;
      return {};
    }
    // These codecs, and unknown ones, succeed with just the codec set, so a track of another kind
    // does not make the whole init segment fail.
    case Fourcc("av01"): t.Codec = Fmp4Codec::Av1; return {};
    case Fourcc("Opus"): t.Codec = Fmp4Codec::Opus; return {};
    default: t.Codec = Fmp4Codec::Unknown; return {};
  }
}

std::expected<void, std::string> ReadTrak(Bytes trak, Fmp4Track& t) {
  auto tkhd = Child(trak, Fourcc("tkhd"));
  if (!tkhd || tkhd->empty()) return Fail("fmp4: missing tkhd");
  // Version 1 stores the two timestamps before the id as 64 bits: 4 + 8 + 8 = 20 instead of 4 + 4
  // + 4 = 12. The mdhd timescale below shifts in the same way.
  size_t idAt = (*tkhd)[0] == 1 ? 20 : 12;
  if (tkhd->size() < idAt + 4) return Fail("fmp4: short tkhd");
  t.Id = Be32(*tkhd, idAt);
  auto mdia = Child(trak, Fourcc("mdia"));
  if (!mdia) return Fail("fmp4: missing mdia");
  auto mdhd = Child(*mdia, Fourcc("mdhd"));
  if (!mdhd || mdhd->empty()) return Fail("fmp4: missing mdhd");
  size_t tsAt = (*mdhd)[0] == 1 ? 20 : 12;
  if (mdhd->size() < tsAt + 4) return Fail("fmp4: short mdhd");
  t.Timescale = Be32(*mdhd, tsAt);
  if (t.Timescale == 0) return Fail("fmp4: zero timescale");
  auto minf = Child(*mdia, Fourcc("minf"));
  auto stbl = minf ? Child(*minf, Fourcc("stbl")) : std::nullopt;
  auto stsd = stbl ? Child(*stbl, Fourcc("stsd")) : std::nullopt;
  if (!stsd) return Fail("fmp4: missing stsd");
  return ReadSampleEntry(*stsd, t);
}

}  // namespace

const Fmp4Track* Fmp4Init::Find(uint32_t id) const {
  for (const auto& t : Tracks)
    if (t.Id == id) return &t;
  return nullptr;
}

std::expected<Fmp4Init, std::string> ParseFmp4Init(Bytes init) {
  std::optional<Bytes> moov;
  auto r = EachBox(init, [&](const Box& b) {
    if (b.type == Fourcc("moov")) moov = b.body;
    return !moov;
  });
  if (!r) return Fail(r.error());
  if (!moov) return Fail("fmp4: no moov");
  Fmp4Init out;
  // Carries an error out of the visitor, since EachBox reports a stopped walk as success; both r
  // and fault have to be checked afterwards.
  std::string fault;
  r = EachBox(*moov, [&](const Box& b) {
    if (b.type != Fourcc("trak")) return true;
    if (out.Tracks.size() >= 16) {
      fault = "fmp4: too many tracks";
      return false;
    }
    Fmp4Track t;
    if (auto tr = ReadTrak(b.body, t); !tr) {
      fault = tr.error();
      return false;
    }
    out.Tracks.push_back(std::move(t));
    return true;
  });
  if (!r) return Fail(r.error());
  if (!fault.empty()) return Fail(fault);
  if (out.Tracks.empty()) return Fail("fmp4: no track");
  // A second walk over moov, made once the tracks are known, so mvex may stand before or after the
  // trak boxes. Tracks without a trex keep the defaults of Fmp4Track.
  if (auto mvex = Child(*moov, Fourcc("mvex"))) {
    auto tr = EachBox(*mvex, [&](const Box& b) {
      if (b.type != Fourcc("trex") || b.body.size() < 24) return true;
      for (auto& t : out.Tracks) {
        if (t.Id != Be32(b.body, 4)) continue;
        t.DefaultDuration = Be32(b.body, 12);
        t.DefaultSize = Be32(b.body, 16);
        t.DefaultFlags = Be32(b.body, 20);
      }
      return true;
    });
    if (!tr) return Fail(tr.error());
  }
  return out;
}

namespace {

constexpr uint32_t kNonSync = 0x10000;

// Running state of one traf. Duration, size and flags stay fixed once tfhd is read, while dts and
// next advance with each sample run, so several truns continue one another.
struct TrafState {
  const Fmp4Track* track = nullptr;
  uint64_t base = 0;  // offset in the segment the data offsets count from
  uint32_t duration = 0, size = 0, flags = 0;
  int64_t dts = 0;
  uint64_t next = 0;  // where a trun without a data offset starts
};

// One trun: its samples at st.next onward (or at its data offset), times from st.dts.
std::expected<void, std::string> ReadTrun(Bytes trun, Bytes seg, TrafState& st, size_t& count,
                                          const std::function<void(const Fmp4Sample&)>& onSample) {
  if (trun.size() < 8) return Fail("fmp4: short trun");
  uint8_t version = trun[0];
  uint32_t fl = Be32(trun, 0) & 0xFFFFFF;
  uint32_t n = Be32(trun, 4);
  size_t i = 8;
  uint64_t pos = st.next;
  if (fl & 0x1) {
    if (trun.size() < i + 4) return Fail("fmp4: short trun");
    // The offset is signed. Sign extension followed by unsigned addition lets it step back: base
    // 1000 with offset -8 gives 992. A result below zero wraps to a huge value, which the bounds
    // check in the sample loop rejects.
    pos = st.base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Be32(trun, i))));
    i += 4;
  }
  std::optional<uint32_t> firstFlags;
  if (fl & 0x4) {
    if (trun.size() < i + 4) return Fail("fmp4: short trun");
    firstFlags = Be32(trun, i);
    i += 4;
  }
  // Bytes per sample record, four for each optional field present: flags 0x100 and 0x200 together
  // give 8.
  size_t per = 4 * (((fl & 0x100) != 0) + ((fl & 0x200) != 0) + ((fl & 0x400) != 0) + ((fl & 0x800) != 0));
  // Dividing avoids the overflow n * per could have, and this one check covers the unchecked Be32
  // reads in the loop. With no per-sample fields the box size does not limit n, so the cap on the
  // next line has to.
  if (per > 0 && n > (trun.size() - i) / per) return Fail("fmp4: trun sample count beyond its box");
  if (n > kMaxFmp4Samples - std::min(count, kMaxFmp4Samples)) return Fail("fmp4: too many samples");
  count += n;
  for (uint32_t k = 0; k < n; ++k) {
    // Flags are chosen in order: the sample's own if present, then the first-sample flags for k ==
    // 0, then the track fragment's default.
    uint32_t dur = st.duration, size = st.size, flags = (k == 0 && firstFlags) ? *firstFlags : st.flags;
    int64_t cto = 0;
    if (fl & 0x100) dur = Be32(trun, i), i += 4;
    if (fl & 0x200) size = Be32(trun, i), i += 4;
    if (fl & 0x400) flags = Be32(trun, i), i += 4;
    if (fl & 0x800) {
      uint32_t v = Be32(trun, i);
      // Version 0 offsets are unsigned, later ones signed: 0xFFFFFFFF is 4294967295 in version 0
      // and -1 in version 1, which puts Pts before Dts.
      cto = version == 0 ? int64_t{v} : int64_t{static_cast<int32_t>(v)};
      i += 4;
    }
    // pos is tested first so that the subtraction cannot wrap.
    if (pos > seg.size() || size > seg.size() - pos) return Fail("fmp4: sample data beyond the segment");
    Fmp4Sample s;
    s.Track = st.track;
    s.Dts = st.dts;
    s.Pts = st.dts + cto;
    s.Sync = st.track->Codec == Fmp4Codec::Aac || st.track->Codec == Fmp4Codec::Opus || !(flags & kNonSync);
    // Data points into the segment buffer, so a callback that keeps the sample longer than the
    // buffer must copy it. Samples handed out before a later error are not taken back.
    s.Data = seg.subspan(static_cast<size_t>(pos), size);
    onSample(s);
    pos += size;
    st.dts += dur;
  }
  st.next = pos;
  return {};
}

std::expected<void, std::string> ReadTraf(const Fmp4Init& init, Bytes traf, Bytes seg, size_t moofStart,
                                          uint64_t& prevEnd, bool first, size_t& count,
                                          const std::function<void(const Fmp4Sample&)>& onSample) {
  auto tfhd = Child(traf, Fourcc("tfhd"));
  if (!tfhd || tfhd->size() < 8) return Fail("fmp4: missing tfhd");
  uint32_t fl = Be32(*tfhd, 0) & 0xFFFFFF;
  const Fmp4Track* track = init.Find(Be32(*tfhd, 4));
  // Samples of a track the init segment does not list are skipped without an error.
  if (!track) return {};
  TrafState st;
  st.track = track;
  st.duration = track->DefaultDuration;
  st.size = track->DefaultSize;
  st.flags = track->DefaultFlags;
  size_t i = 8;
  auto take = [&](size_t n) -> std::optional<size_t> {
    if (tfhd->size() < i + n) return std::nullopt;
    size_t at = i;
    i += n;
    return at;
  };
  // The base is the explicit offset if given, else the moof start when the flag asks for it or
  // this is the first traf, else the end of the previous traf's data.
  if (fl & 0x1) {
    auto at = take(8);
    if (!at) return Fail("fmp4: short tfhd");
    st.base = Be64(*tfhd, *at);
  } else if ((fl & 0x20000) || first) {
    st.base = moofStart;
  } else {
    st.base = prevEnd;
  }
  // The optional tfhd fields are packed in flag order, so the unused sample description index must
  // still be consumed, or the three defaults below would be read four bytes too early.
  if (fl & 0x2 && !take(4)) return Fail("fmp4: short tfhd");
  for (auto [bit, field] : {std::pair{0x8u, &st.duration}, {0x10u, &st.size}, {0x20u, &st.flags}}) {
    if (!(fl & bit)) continue;
    auto at = take(4);
    if (!at) return Fail("fmp4: short tfhd");
    *field = Be32(*tfhd, *at);
  }
  if (auto tfdt = Child(traf, Fourcc("tfdt"))) {
    if (tfdt->size() < 8) return Fail("fmp4: short tfdt");
    if ((*tfdt)[0] == 1) {
      if (tfdt->size() < 12) return Fail("fmp4: short tfdt");
      // Dropping the top bit keeps the 64-bit decode time non-negative as int64_t. Without a tfdt
      // box the fragment starts at 0.
      st.dts = static_cast<int64_t>(Be64(*tfdt, 4) & 0x7FFFFFFFFFFFFFFFull);
    } else {
      st.dts = Be32(*tfdt, 4);
    }
  }
  st.next = st.base;
  std::expected<void, std::string> res;
  auto walk = EachBox(traf, [&](const Box& b) {
    if (b.type != Fourcc("trun")) return true;
    res = ReadTrun(b.body, seg, st, count, onSample);
    return res.has_value();
  });
  if (!walk) return walk;
  prevEnd = st.next;
  return res;
}

}  // namespace

std::expected<void, std::string> DemuxFmp4Segment(const Fmp4Init& init, Bytes segment,
                                                  const std::function<void(const Fmp4Sample&)>& onSample) {
  // Shared by all fragments, so the sample limit holds for the whole segment and not for each
  // trun.
  size_t count = 0;
  std::expected<void, std::string> res;
  auto walk = EachBox(segment, [&](const Box& moof) {
    if (moof.type != Fourcc("moof")) return true;
    uint64_t prevEnd = moof.start;
    bool first = true;
    auto inner = EachBox(moof.body, [&](const Box& traf) {
      if (traf.type != Fourcc("traf")) return true;
      res = ReadTraf(init, traf.body, segment, moof.start, prevEnd, first, count, onSample);
      first = false;
      return res.has_value();
    });
    // When the visitor stopped on a traf error, inner is a success and res already holds the
    // reason; a bad box header is reported by inner instead.
    if (!inner) res = inner;
    return res.has_value();
  });
  if (!walk) return walk;
  return res;
}

// Expects an H.264 or H.265 track, whose NaluLengthSize the init parser set to 1, 2 or 4. With
// size 4, 00 00 00 02 65 88 becomes 00 00 00 01 65 88.
std::expected<std::vector<uint8_t>, std::string> Fmp4SampleToAnnexb(const Fmp4Track& track, const Fmp4Sample& s) {
  Bytes d = s.Data;
  std::vector<uint8_t> out;
  out.reserve(d.size() + track.ParamSets.size() + 16);
  bool hasParams = false;
  size_t ls = static_cast<size_t>(track.NaluLengthSize);
  // First pass: bounds, and whether the unit carries its own parameter sets.
  for (size_t i = 0; i < d.size();) {
    if (d.size() - i < ls) return Fail("fmp4: truncated NAL unit length");
    size_t len = 0;
    for (size_t k = 0; k < ls; ++k) len = (len << 8) | d[i + k];
    i += ls;
    if (len > d.size() - i) return Fail("fmp4: NAL unit beyond its sample");
    if (len > 0) {
      // H.264 keeps the type in the low five bits, H.265 in six bits after the first: 0x67 gives 7
      // and 0x42 gives 33, the sequence parameter sets looked for here.
      uint8_t type = track.Codec == Fmp4Codec::H264 ? (d[i] & 0x1F) : ((d[i] >> 1) & 0x3F);
      if ((track.Codec == Fmp4Codec::H264 && type == 7) || (track.Codec == Fmp4Codec::H265 && type == 33))
        hasParams = true;
    }
    i += len;
  }
  // A decoder can start at a sync sample only with the parameter sets at hand, so the track's are
  // put first unless the sample brings its own. This is why the scan has to finish before any
  // output.
  if (s.Sync && !hasParams) out.insert(out.end(), track.ParamSets.begin(), track.ParamSets.end());
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  // Repeats the walk without bounds checks, which the first pass has made. Zero-length units are
  // dropped, as a start code with nothing behind it would carry no unit.
  for (size_t i = 0; i < d.size();) {
    size_t len = 0;
    for (size_t k = 0; k < ls; ++k) len = (len << 8) | d[i + k];
    i += ls;
    if (len > 0) {
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(i + len));
    }
    i += len;
  }
  return out;
}

}  // namespace hlsclient
