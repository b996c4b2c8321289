// The box walker of merged downloads: plain C++ over stdio files.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "lib/recording/cloud/fmp4.h"

namespace cloud {

namespace {

constexpr uint64_t kMaxSmallBox = 64u << 20;  // tfhd, tfdt, trun, moov: read whole
constexpr size_t kCopyChunk = 1 << 20;

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

uint32_t Type(const char* t) { return Be32(reinterpret_cast<const uint8_t*>(t)); }

struct BoxHeader {
  uint32_t type = 0;
  uint64_t size = 0;    // whole box
  uint64_t header = 0;  // 8 or 16
};

std::string TypeText(uint32_t t) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(t >> (24 - 8 * i));
  return s;
}

std::expected<void, std::string> ReadAt(std::FILE* f, uint64_t at, void* p, size_t n) {
  if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (n && std::fread(p, 1, n, f) != n) return std::unexpected(fmt::format("short read at {}", at));
  return {};
}

std::expected<BoxHeader, std::string> ReadHeader(std::FILE* f, uint64_t at, uint64_t end) {
  if (end - at < 8) return std::unexpected(fmt::format("truncated box at {}", at));
  uint8_t b[16];
  if (auto r = ReadAt(f, at, b, 8); !r) return std::unexpected(r.error());
  BoxHeader h{Be32(b + 4), Be32(b), 8};
  if (h.size == 1) {
    if (end - at < 16) return std::unexpected(fmt::format("truncated box at {}", at));
    if (auto r = ReadAt(f, at + 8, b + 8, 8); !r) return std::unexpected(r.error());
    h.size = Be64(b + 8);
    h.header = 16;
  } else if (h.size == 0) {
    h.size = end - at;  // to the end of its parent
  }
  if (h.size < h.header || h.size > end - at)
    return std::unexpected(fmt::format("box {} at {} has a bad size {}", TypeText(h.type), at, h.size));
  return h;
}

}  // namespace

struct Fmp4::State {
  struct Track {
    uint64_t sum = 0;           // decode time where its next fragment starts
    uint64_t lastDuration = 0;  // sample durations of its latest traf
    bool started = false;
  };
  bool firstMoov = false;
  bool firstFtyp = false;
  std::map<uint32_t, Track> tracks;
  std::map<uint32_t, uint32_t> trexDuration;  // track id: default sample duration
  uint32_t curTrack = 0;
  uint32_t tfhdDuration = 0;  // default sample duration of the current traf, 0 when none
  std::vector<char> copyBuf;  // kept from part to part
};

Fmp4::Fmp4(std::FILE* out) : wr_(out), st_(std::make_shared<State>()) {}

std::expected<void, std::string> Fmp4::Put(const void* p, size_t n) {
  if (n && std::fwrite(p, 1, n, wr_) != n) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
  written_ += n;
  return {};
}

std::expected<void, std::string> Fmp4::Copy(std::FILE* part, uint64_t at, uint64_t size) {
  // Media data goes from file to file inside the kernel where it can (page cache to page
  // cache, no copy through this process); by read and write otherwise.
  if (std::fflush(wr_) == 0) {
    off_t in = static_cast<off_t>(at), out = ftello(wr_);
    while (size > 0 && out >= 0) {
      ssize_t n = ::copy_file_range(::fileno(part), &in, ::fileno(wr_), &out, static_cast<size_t>(size), 0);
      if (n <= 0) break;
      size -= static_cast<uint64_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    if (out >= 0 && fseeko(wr_, out, SEEK_SET) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    at = static_cast<uint64_t>(in);
  }
  if (size == 0) return {};
  if (fseeko(part, static_cast<off_t>(at), SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<char>& buf = st_->copyBuf;
  buf.resize(static_cast<size_t>(std::min<uint64_t>(size, kCopyChunk)));
  while (size > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
    if (std::fread(buf.data(), 1, n, part) != n) return std::unexpected(fmt::format("short read at {}", at));
    if (auto r = Put(buf.data(), n); !r) return r;
    size -= n;
  }
  return {};
}

// trex boxes of moov/mvex: the default durations truns without their own fall back to.
std::expected<void, std::string> Fmp4::ReadMoovDefaults(std::FILE* part, uint64_t from, uint64_t to) {
  for (uint64_t at = from; at < to;) {
    auto h = ReadHeader(part, at, to);
    if (!h) return std::unexpected(h.error());
    if (h->type == Type("mvex")) {
      if (auto r = ReadMoovDefaults(part, at + h->header, at + h->size); !r) return r;
    } else if (h->type == Type("trex") && h->size - h->header >= 24) {
      uint8_t b[24];
      if (auto r = ReadAt(part, at + h->header, b, sizeof b); !r) return r;
      st_->trexDuration[Be32(b + 4)] = Be32(b + 12);
    }
    at += h->size;
  }
  return {};
}

// depth: 0 the part's top level, 1 inside a moof, 2 inside its traf. Boxes nest no deeper
// than that, so a crafted part cannot recurse without end.
std::expected<void, std::string> Fmp4::Walk(std::FILE* part, uint64_t from, uint64_t to, int depth) {
  const bool inMoof = depth > 0;
  State& st = *st_;
  for (uint64_t at = from; at < to;) {
    auto hr = ReadHeader(part, at, to);
    if (!hr) return std::unexpected(hr.error());
    const BoxHeader h = *hr;
    const uint64_t body = at + h.header, payload = h.size - h.header;
    if (!inMoof && h.type == Type("ftyp")) {
      if (!st.firstFtyp) {
        st.firstFtyp = true;
        if (auto r = Copy(part, at, h.size); !r) return r;
      }
    } else if (!inMoof && h.type == Type("moov")) {
      if (auto r = ReadMoovDefaults(part, body, at + h.size); !r) return r;
      if (!st.firstMoov) {
        st.firstMoov = true;
        if (auto r = Copy(part, at, h.size); !r) return r;
      }
    } else if ((depth == 0 && h.type == Type("moof")) || (depth == 1 && h.type == Type("traf"))) {
      // Rewritten child by child; the size is the same, so data offsets stay valid.
      off_t start = ftello(wr_);
      uint8_t hdr[8];
      PutBe32(hdr, 0);
      PutBe32(hdr + 4, h.type);
      if (auto r = Put(hdr, 8); !r) return r;
      if (h.type == Type("traf")) st.curTrack = 0, st.tfhdDuration = 0;
      if (auto r = Walk(part, body, at + h.size, depth + 1); !r) return r;
      off_t end = ftello(wr_);
      uint64_t size = static_cast<uint64_t>(end - start);
      if (size > 0xFFFFFFFFu) return std::unexpected(std::string("moof too large"));
      PutBe32(hdr, static_cast<uint32_t>(size));
      if (fseeko(wr_, start, SEEK_SET) != 0 || std::fwrite(hdr, 1, 4, wr_) != 4 || fseeko(wr_, end, SEEK_SET) != 0)
        return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    } else if (depth == 2 && (h.type == Type("tfhd") || h.type == Type("tfdt") || h.type == Type("trun"))) {
      if (payload > kMaxSmallBox) return std::unexpected(fmt::format("{} box too large", TypeText(h.type)));
      std::vector<uint8_t> b(static_cast<size_t>(h.size));
      if (auto r = ReadAt(part, at, b.data(), b.size()); !r) return r;
      uint8_t* p = b.data() + h.header;
      if (h.type == Type("tfhd")) {
        if (payload < 8) return std::unexpected(std::string("invalid tfhd box"));
        uint32_t flags = Be32(p) & 0xFFFFFF;
        st.curTrack = Be32(p + 4);
        size_t off = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0);
        st.tfhdDuration = 0;
        if (flags & 0x8) {
          if (payload < off + 4) return std::unexpected(std::string("invalid tfhd box"));
          st.tfhdDuration = Be32(p + off);
        }
      } else if (h.type == Type("tfdt")) {
        // Each track runs on from its own previous fragment: tracks keep their own timescale.
        if (payload < 8) return std::unexpected(std::string(kErrTfdt));
        auto& t = st.tracks[st.curTrack];
        if (t.started) t.sum += t.lastDuration;
        t.started = true;
        t.lastDuration = 0;
        uint8_t version = p[0];
        if (version == 1) {
          if (payload < 12) return std::unexpected(std::string(kErrTfdt));
          PutBe64(p + 4, t.sum);
        } else if (version == 0) {
          if (t.sum > 0xFFFFFFFFu) return std::unexpected(std::string(kErrTfdt));
          PutBe32(p + 4, static_cast<uint32_t>(t.sum));
        } else {
          return std::unexpected(std::string(kErrTfdt));
        }
      } else {
        if (payload < 8) return std::unexpected(std::string("invalid trun box"));
        uint32_t flags = Be32(p) & 0xFFFFFF;
        uint64_t count = Be32(p + 4);
        size_t off = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        size_t entry = (flags & 0x100 ? 4 : 0) + (flags & 0x200 ? 4 : 0) + (flags & 0x400 ? 4 : 0) +
                       (flags & 0x800 ? 4 : 0);
        if (off > payload || (entry && count > (payload - off) / entry))
          return std::unexpected(std::string("invalid trun box"));
        uint64_t total = 0;
        if (flags & 0x100) {
          for (uint64_t i = 0; i < count; ++i) total += Be32(p + off + i * entry);
        } else {
          uint32_t d = st.tfhdDuration;
          if (!d)
            if (auto it = st.trexDuration.find(st.curTrack); it != st.trexDuration.end()) d = it->second;
          total = count * d;
        }
        st.tracks[st.curTrack].lastDuration += total;
      }
      if (auto r = Put(b.data(), b.size()); !r) return r;
    } else {
      if (auto r = Copy(part, at, h.size); !r) return r;
    }
    at += h.size;
  }
  return {};
}

std::expected<void, std::string> Fmp4::ProcessMP4(std::FILE* part) {
  if (fseeko(part, 0, SEEK_END) != 0) return std::unexpected(std::string(std::strerror(errno)));
  off_t size = ftello(part);
  if (size < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (fseeko(wr_, 0, SEEK_END) != 0) return std::unexpected(std::string(std::strerror(errno)));
  auto r = Walk(part, 0, static_cast<uint64_t>(size), 0);
  if (r && std::fflush(wr_) != 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
  return r;
}

}  // namespace cloud
