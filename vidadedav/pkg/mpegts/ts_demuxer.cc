/*
 * Turns pushed bytes into timed frames. Feed cuts 188-byte packets from pend_ and packet routes
 * them by PID: tables go through psiPayload to section, stream data through pesPayload to
 * finishPes, which calls OnFrame. findPMT_ switches between two phases: until the first valid PMT,
 * stream packets are dropped; afterwards, tables are ignored and streams_ and pes_ keep their
 * entries. The PAT has to come first, since it supplies the PID of the PMT. Flush ends the input
 * and hands out what is still being gathered.
 */
#include "vidadedav/pkg/mpegts/ts_demuxer.h"

#include <cstring>

#include "vidadedav/pkg/mpegts/crc32.h"
#include "vidadedav/pkg/mpegts/ts_packer.h"

namespace mpegts {

namespace {

constexpr size_t kPacket = 188;
constexpr size_t kMaxSection = 1024;  // section_length is at most 1021 for PAT and PMT

// The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the shifts drop.
// For 21 00 05 BF 21 the groups are 0, 2 and 24464, so the result is 2 * 32768 + 24464 = 90000.
uint64_t ReadTs(const uint8_t* p) {
  return (uint64_t{p[0]} >> 1 & 0x7) << 30 | (uint64_t{p[1]} << 7 | p[2] >> 1) << 15 | (uint64_t{p[3]} << 7 | p[4] >> 1);
}

// Stream ids whose PES has no optional header.
bool PlainPes(uint8_t sid) {
  return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 || sid == 0xFF || sid == 0xF2 ||
         sid == 0xF8;
}

}  // namespace

void Demuxer::Feed(std::span<const uint8_t> data) {
  // Decisions depend only on the bytes, never on where the pieces end: sync is taken at a sync
  // byte only once the byte a packet later confirms it.
  pend_.insert(pend_.end(), data.begin(), data.end());
  const size_t n = pend_.size();
  size_t i = 0;
  while (n - i >= kPacket) {
    if (inSync_) {
      // Once in sync, a packet needs only its own sync byte, so the last one in a piece is not
      // held back.
      if (pend_[i] == kSyncByte) {
        packet(pend_.data() + i);
        i += kPacket;
        continue;
      }
      inSync_ = false;
    }
    const void* hit = std::memchr(pend_.data() + i, kSyncByte, n - i);
    if (hit == nullptr) {
      i = n;
      break;
    }
    size_t j = static_cast<const uint8_t*>(hit) - pend_.data();
    // The confirming byte is at j + 188, so at least 189 bytes from j on are needed.
    if (n - j <= kPacket) {
      i = j;  // wait for the confirming byte
      break;
    }
    if (pend_[j + kPacket] == kSyncByte) inSync_ = true;
    // A refused sync byte was chance data; the search goes on one byte later, as the real start
    // may lie within the next 188.
    i = inSync_ ? j : j + 1;
  }
  pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Demuxer::packet(const uint8_t* p) {
  if (p[1] & 0x80) return;  // transport_error_indicator
  const bool pusi = (p[1] & 0x40) != 0;
  const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  const uint8_t afc = (p[3] >> 4) & 0x3;
  const uint8_t cc = p[3] & 0x0F;
  size_t off = 4;
  if (afc & 0x2) {
    // 183 is the largest field that fits after the 4 header bytes and the length byte; it gives
    // off = 188, a packet without payload.
    if (p[4] > 183) return;
    off = 5 + p[4];
  }
  // Leaves before the counter check, because the continuity counter does not advance on packets
  // without payload.
  if (!(afc & 0x1) || off >= kPacket) return;
  std::span<const uint8_t> payload(p + off, kPacket - off);
  if (pid == 0x0000) {
    if (!findPMT_) psiPayload(pid, pusi, payload);
    return;
  }
  if (pid == pmtPid_ && !findPMT_) {
    psiPayload(pid, pusi, payload);
    return;
  }
  if (!findPMT_) return;
  Pes* pes = pesFor(pid);
  if (pes == nullptr) return;
  // 0xFF cannot be a 4-bit counter, so it marks a PID with no packet yet.
  if (pes->cc != 0xFF) {
    if (cc == pes->cc) return;  // a duplicate packet
    if (cc != ((pes->cc + 1) & 0x0F) && !pusi) {
      // Lost packets: the PES being gathered is corrupt.
      pes->started = false;
      pes->buf.clear();
    }
  }
  pes->cc = cc;
  pesPayload(pid, pusi, payload);
}

void Demuxer::psiPayload(uint16_t pid, bool pusi, std::span<const uint8_t> payload) {
  Section& s = pid == 0 ? pat_ : pmtSec_;
  if (pusi) {
    // The pointer field counts the bytes that still belong to the previous section; the new one
    // starts after them.
    size_t ptr = payload[0];
    if (1 + ptr > payload.size()) {
      s.started = false;
      return;
    }
    if (s.started) s.buf.insert(s.buf.end(), payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(ptr));
    // The tail of the previous section (if any) is complete or lost now.
    if (s.started && s.buf.size() >= 3) {
      size_t total = 3 + ((s.buf[1] & 0x0F) << 8 | s.buf[2]);
      if (s.buf.size() >= total) section(pid, std::span<const uint8_t>(s.buf).first(total));
    }
    s.buf.assign(payload.begin() + 1 + static_cast<std::ptrdiff_t>(ptr), payload.end());
    s.started = true;
  } else if (s.started) {
    if (s.buf.size() + payload.size() > kMaxSection + kPacket) {
      s.started = false;
      s.buf.clear();
      return;
    }
    s.buf.insert(s.buf.end(), payload.begin(), payload.end());
  } else {
    return;
  }
  // Complete sections at the front of the buffer; 0xFF after one is stuffing.
  while (s.started && s.buf.size() >= 3 && s.buf[0] != 0xFF) {
    size_t len = (s.buf[1] & 0x0F) << 8 | s.buf[2];
    // Checked before waiting for the rest, so a damaged length cannot keep the buffer collecting
    // for a section that never ends.
    if (len > kMaxSection - 3) {
      s.started = false;
      s.buf.clear();
      return;
    }
    size_t total = 3 + len;
    if (s.buf.size() < total) return;
    std::vector<uint8_t> sec(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(total));
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(total));
    section(pid, sec);
    if (findPMT_) return;
  }
  if (!s.buf.empty() && s.buf[0] == 0xFF) {
    // Nothing more is taken until a packet with a unit start begins a new section.
    s.started = false;
    s.buf.clear();
  }
}

void Demuxer::section(uint16_t pid, std::span<const uint8_t> sec) {
  // table_id, flags and length, extension, version, numbers ... CRC_32
  if (sec.size() < 12 || (sec[1] & 0x80) == 0) return;
  if (Crc32Mpeg2(sec) != 0) return;  // the CRC over a whole section including it is zero
  const size_t end = sec.size() - 4;
  if (pid == 0 && sec[0] == 0x00) {
    for (size_t i = 8; i + 4 <= end; i += 4) {
      uint16_t program = static_cast<uint16_t>(sec[i] << 8 | sec[i + 1]);
      uint16_t pmt = static_cast<uint16_t>((sec[i + 2] & 0x1F) << 8 | sec[i + 3]);
      // Program 0 points to the network table. The first other program is chosen, so the rest of a
      // multi-program stream is ignored.
      if (program != 0) {
        pmtPid_ = pmt;
        return;
      }
    }
    return;
  }
  if (pid != pmtPid_ || sec[0] != 0x02 || findPMT_) return;
  // Skips the 12 fixed bytes and the program descriptors. If that lands past the end, the loop
  // adds no streams.
  size_t i = 12 + ((sec[10] & 0x0F) << 8 | sec[11]);
  std::vector<PMTStream> streams;
  while (i + 5 <= end) {
    PMTStream s;
    s.StreamType = sec[i];
    s.ElementaryPID = static_cast<uint16_t>((sec[i + 1] & 0x1F) << 8 | sec[i + 2]);
    size_t info = (sec[i + 3] & 0x0F) << 8 | sec[i + 4];
    streams.push_back(s);
    i += 5 + info;
  }
  streams_ = std::move(streams);
  findPMT_ = true;
  for (const auto& s : streams_) {
    // A PID listed twice shares one buffer. pes_ is filled only here, so pointers from pesFor stay
    // valid afterwards.
    if (pesFor(s.ElementaryPID) == nullptr) pes_.emplace_back(s.ElementaryPID, Pes{});
  }
}

Demuxer::Pes* Demuxer::pesFor(uint16_t pid) {
  for (auto& [p, pes] : pes_)
    if (p == pid) return &pes;
  return nullptr;
}

void Demuxer::pesPayload(uint16_t pid, bool pusi, std::span<const uint8_t> payload) {
  // packet has already checked that this PID has an entry, so the pointer is not null.
  Pes& pes = *pesFor(pid);
  if (pusi) {
    // A PES with length 0 ends only here or in Flush.
    if (pes.started) finishPes(pid, pes);
    pes.buf.assign(payload.begin(), payload.end());
    pes.started = true;
  } else {
    if (!pes.started) return;
    if (pes.buf.size() + payload.size() > kMaxPesSize) {
      pes.started = false;
      pes.buf.clear();
      return;
    }
    pes.buf.insert(pes.buf.end(), payload.begin(), payload.end());
  }
  if (pes.buf.size() >= 6) {
    size_t len = pes.buf[4] << 8 | pes.buf[5];
    // A PES with a length goes out with its last byte, without waiting for the next start.
    if (len != 0 && pes.buf.size() >= 6 + len) finishPes(pid, pes);
  }
}

void Demuxer::finishPes(uint16_t pid, Pes& pes) {
  pes.started = false;
  std::span<const uint8_t> b(pes.buf);
  // PES without the optional header, or without a PTS, carry no time and are skipped.
  if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1 || PlainPes(b[3]) || (b[6] & 0xC0) != 0x80) return;
  const uint8_t flags = b[7] >> 6;
  const size_t hdl = b[8];
  // The header data must have room for the time stamps the flags announce: 5 bytes each.
  if (!(flags & 0x2) || hdl < (flags == 3 ? 10u : 5u) || 9 + hdl > b.size()) return;
  const int64_t pts = static_cast<int64_t>(ReadTs(b.data() + 9));
  const int64_t dts = flags == 3 ? static_cast<int64_t>(ReadTs(b.data() + 14)) : pts;
  size_t end = b.size();
  size_t len = b[4] << 8 | b[5];
  // Bytes beyond the stated length are cut off; the length never extends the data.
  if (len != 0 && 6 + len < end) end = 6 + len;
  if (9 + hdl > end) return;
  std::span<const uint8_t> data = b.subspan(9 + hdl, end - 9 - hdl);
  if (OnFrame) {
    for (const auto& s : streams_)
      if (s.ElementaryPID == pid) OnFrame(s.StreamType, pts, dts, data);
  }
  // Cleared only after the callbacks, because data points into this buffer.
  pes.buf.clear();
}

void Demuxer::Flush() {
  // At the end a last packet needs no confirmation.
  if (pend_.size() >= kPacket && pend_[0] == kSyncByte) packet(pend_.data());
  pend_.clear();
  for (auto& [pid, pes] : pes_)
    if (pes.started) finishPes(pid, pes);
}

}  // namespace mpegts
