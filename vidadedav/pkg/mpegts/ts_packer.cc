/*
 * Builds MPEG-2 transport stream packets: PAT and PMT tables on one side, media frames on the
 * other. PackPat and PackPmt fill a PsiSection, whose Pack writes the section and its CRC, and
 * PsiPacket wraps that in one padded packet with counter zero. ContinuityStamper later renumbers
 * such packets in place when they are repeated. Frame::Pack cuts one PES into packets, carrying
 * its counter in Cc from call to call, and takes the clock reference of key frames from FramePcr.
 * FileWriter passes finished bytes to an open file.
 */
#include "vidadedav/pkg/mpegts/ts_packer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/mpegts/crc32.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace mpegts {

namespace {

// PsiSection::Pack uses this both for the length fields and for the length byte of each
// descriptor, so a tag added here needs a matching branch in the writing loop. Other tags go out
// as a tag and a zero length, without a body.
size_t DescriptorBodyLength(const Descriptor& d) {
  switch (d.Tag) {
    case 0x05: return 4 + d.Registration.AdditionalIdentificationInfo.size();
    case 0x7F: return 1 + d.Extension.Unknown.size();
    default: return 0;
  }
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// 13-bit PID or 12-bit length behind reserved bits that are all ones.
void PutReserved16(std::vector<uint8_t>& out, int reservedBits, uint16_t v) {
  // With 3 reserved bits the mask is 0xE000, so PID 0x100 becomes 0xE100; with 4 bits it is
  // 0xF000. The value must already fit the remaining bits, as it is only ORed in.
  uint16_t ones = static_cast<uint16_t>(((1u << reservedBits) - 1) << (16 - reservedBits));
  Put16(out, static_cast<uint16_t>(ones | v));
}

}  // namespace

std::vector<uint8_t> PsiSection::Pack() const {
  // The length field comes before the data, so the size is worked out first and must match the
  // bytes written below.
  size_t dataLen = 0;
  if (tableId == 0) {
    dataLen = 4 * pat.size();
  } else {
    dataLen = 4;
    for (const auto& e : pmt) {
      dataLen += 5;
      for (const auto& d : e.Descriptors) dataLen += 2 + DescriptorBodyLength(d);
    }
  }
  // Counts what follows the length field: 5 header bytes, the data and 4 CRC bytes. A PAT with one
  // program gives 5 + 4 + 4 = 13. The reserve adds pointer_field, table_id and the two length
  // bytes.
  const size_t sectionLength = 5 + dataLen + 4;
  std::vector<uint8_t> out;
  out.reserve(sectionLength + 4);
  out.push_back(pointerField);
  out.push_back(tableId);
  // section_syntax_indicator, '0', reserved '11', section_length (12)
  Put16(out, static_cast<uint16_t>((sectionSyntaxIndicator & 1) << 15 | 0x3000 | (sectionLength & 0x0FFF)));
  Put16(out, tableIdExtension);
  out.push_back(static_cast<uint8_t>(0xC0 | (versionNumber & 0x1F) << 1 | (currentNextIndicator & 1)));
  out.push_back(sectionNumber);
  out.push_back(lastSectionNumber);
  if (tableId == 0) {
    for (const auto& p : pat) {
      Put16(out, p.pn);
      PutReserved16(out, 3, p.pmpid & 0x1FFF);
    }
  } else {
    PutReserved16(out, 3, pcrPid & 0x1FFF);
    PutReserved16(out, 4, 0);  // program_info_length
    for (const auto& e : pmt) {
      out.push_back(e.StreamType);
      PutReserved16(out, 3, e.Pid & 0x1FFF);
      size_t esInfo = 0;
      for (const auto& d : e.Descriptors) esInfo += 2 + DescriptorBodyLength(d);
      PutReserved16(out, 4, static_cast<uint16_t>(esInfo & 0x0FFF));
      for (const auto& d : e.Descriptors) {
        out.push_back(d.Tag);
        out.push_back(static_cast<uint8_t>(DescriptorBodyLength(d)));
        if (d.Tag == 0x05) {
          uint32_t f = d.Registration.FormatIdentifier;
          for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(f >> s));
          const auto& add = d.Registration.AdditionalIdentificationInfo;
          out.insert(out.end(), add.begin(), add.end());
        } else if (d.Tag == 0x7F) {
          out.push_back(d.Extension.Tag);
          out.insert(out.end(), d.Extension.Unknown.begin(), d.Extension.Unknown.end());
        }
      }
    }
  }
  // The CRC runs from table_id to the last data byte. It leaves out pointer_field, which belongs
  // to the packet payload and not to the section.
  uint32_t crc = Crc32Mpeg2(std::span<const uint8_t>(out).subspan(1));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  return out;
}

namespace {
std::vector<uint8_t> PsiPacket(uint8_t b1, uint8_t b2, const PsiSection& s) {
  // Bytes behind the section stay 0xFF, the stuffing value for PSI packets. The section has to fit
  // in 184 bytes, because the copy below stops there.
  std::vector<uint8_t> pkt(kTsPacketSize, 0xFF);
  pkt[0] = kSyncByte;
  pkt[1] = b1;
  pkt[2] = b2;
  pkt[3] = 0x10;
  std::vector<uint8_t> sec = s.Pack();
  std::memcpy(pkt.data() + 4, sec.data(), std::min(sec.size(), kTsPacketSize - 4));
  return pkt;
}
}  // namespace

std::vector<uint8_t> PackPat() {
  PsiSection s;
  s.tableId = 0;
  s.tableIdExtension = 1;  // transport_stream_id
  s.pat.push_back({1, kPidPmt});
  // 0x40 marks the start of a section on PID 0.
  return PsiPacket(0x40, 0x00, s);
}

// A result of 0 makes PackPmt leave the track out of the table.
uint8_t VideoStreamType(int id) {
  switch (id) {
    case 7: return kStreamTypeH264;
    case 12: return kStreamTypeH265;
    default: return 0;
  }
}

uint8_t AudioStreamType(int id) {
  switch (id) {
    case 10: return kStreamTypeAac;
    case 13: return kStreamTypeOpus;
    case 50: return kStreamTypeEac3;
    default: return 0;
  }
}

std::vector<uint8_t> PackPmt(int videoCodecId, int audioCodecId) {
  PsiSection s;
  s.tableId = 2;
  s.tableIdExtension = 1;  // program_number
  s.pcrPid = kPidVideo;
  if (uint8_t vt = VideoStreamType(videoCodecId)) s.pmt.push_back({vt, kPidVideo, 0, {}});
  if (uint8_t at = AudioStreamType(audioCodecId)) {
    PmtProgramElement e{at, kPidAudio, 0, {}};
    // Stream type 0x06 only says private data, so players recognise Opus by these descriptors.
    // They add (2 + 4) + (2 + 2) = 10 bytes of ES info.
    if (audioCodecId == 13) {
      Descriptor reg;
      reg.Length = 4;
      reg.Tag = 0x05;
      reg.Registration.FormatIdentifier = 0x4F707573;  // "Opus"
      Descriptor ext;
      ext.Length = 2;
      ext.Tag = 0x7F;
      ext.Extension.Tag = 0x80;
      ext.Extension.Unknown = {0x02};  // channel configuration
      e.Descriptors = {reg, ext};
    }
    s.pmt.push_back(std::move(e));
  }
  // 0x50 0x01 is the start flag 0x40 together with PID 0x1001. The bytes are spelled out here, so
  // they must change along with kPidPmt, which the PAT announces.
  return PsiPacket(0x50, 0x01, s);
}

void ContinuityStamper::Stamp(std::span<uint8_t> packets) {
  // An incomplete packet at the end is left untouched, and a packet without the sync byte is
  // skipped without using up a counter value.
  for (size_t off = 0; off + kTsPacketSize <= packets.size(); off += kTsPacketSize) {
    uint8_t* p = packets.data() + off;
    if (p[0] != kSyncByte) continue;
    const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    auto it = std::find_if(next_.begin(), next_.end(), [pid](const auto& e) { return e.first == pid; });
    // The first packet seen on a PID sets the starting value, so its own counter is kept. The
    // insertion returns a fresh iterator, which the lines below rely on.
    if (it == next_.end()) it = next_.insert(next_.end(), {pid, static_cast<uint8_t>(p[3] & 0x0F)});
    // Only packets with a payload advance the counter.
    const bool payload = (p[3] & 0x10) != 0;
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (it->second & 0x0F));
    if (payload) it->second = static_cast<uint8_t>((it->second + 1) & 0x0F);
  }
}

uint64_t FramePcr(uint64_t pts, uint64_t dts) {
  // On the 33-bit clock, so that a time stamp that went below zero wraps like the PES times do.
  constexpr uint64_t kMask = (uint64_t{1} << 33) - 1;
  pts &= kMask;
  dts &= kMask;
  // Zero counts as "no DTS", tested after masking. A DTS of 3600 gives 1080000.
  if (dts != 0) return dts * 300;
  // PTS less 210 ticks, but a clock reference is never negative.
  return pts * 300 > 63000 ? pts * 300 - 63000 : 0;
}

namespace {

// Splits the 33 bits into 3, 15 and 15, each group closed by a marker bit of 1. For 90000 with
// prefix 2 the groups are 0, 2 and 0x5F90, giving 21 00 05 BF 21.
void WriteTs(uint8_t* p, uint8_t prefix, uint64_t t) {
  t &= (uint64_t{1} << 33) - 1;
  p[0] = static_cast<uint8_t>(prefix << 4 | ((t >> 30) & 0x7) << 1 | 1);
  uint16_t mid = static_cast<uint16_t>(((t >> 15) & 0x7FFF) << 1 | 1);
  p[1] = static_cast<uint8_t>(mid >> 8);
  p[2] = static_cast<uint8_t>(mid);
  uint16_t lo = static_cast<uint16_t>((t & 0x7FFF) << 1 | 1);
  p[3] = static_cast<uint8_t>(lo >> 8);
  p[4] = static_cast<uint8_t>(lo);
}

void WritePcr(uint8_t* p, uint64_t pcr) {
  // The field holds a 33-bit base at 90 kHz and a 9-bit remainder at 27 MHz. Results of FramePcr
  // are multiples of 300, so their remainder is 0.
  uint64_t base = (pcr / 300) & ((uint64_t{1} << 33) - 1);
  uint64_t ext = pcr % 300;
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>((base & 1) << 7 | ((ext >> 8) & 1));
  p[5] = static_cast<uint8_t>(ext);
}

}  // namespace

std::vector<uint8_t> Frame::Pack() {
  std::vector<uint8_t> buf;
  if (Raw.empty()) return buf;
  // Twice the payload is always enough: every packet carries at least 160 payload bytes but
  // the last.
  size_t cap = std::max<size_t>(Raw.size() * 2, 1024);
  buf.resize(cap);
  size_t pos = 0;  // where the next packet starts in buf
  size_t left = Raw.size();
  const uint8_t* src = Raw.data();
  bool first = true;
  while (left > 0) {
    if (pos + kTsPacketSize > buf.size()) {
      vorniklog::Logger* l = log ? log : &vorniklog::DefaultLogger();
      l->Warnf("buffer too short. frame size={}, buf={}, packetPosAtBuf={}", Raw.size(), buf.size(), pos);
      buf.resize(pos + kTsPacketSize);
    }
    // Taken anew for each packet, since the resize above may move the buffer.
    uint8_t* p = buf.data() + pos;
    // Raised before use, so a frame starting with Cc 0 writes 1 first. Cc itself runs past 15 and
    // only its low four bits reach the packet.
    ++Cc;
    p[0] = kSyncByte;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((Pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(Pid);
    p[3] = static_cast<uint8_t>(0x10 | (Cc & 0x0F));
    size_t h = 4;
    const bool withPcr = first && Key;
    if (withPcr) {
      p[3] = static_cast<uint8_t>(0x30 | (Cc & 0x0F));
      // Length 7 covers the flags byte and six PCR bytes; 0x50 sets the random access and PCR
      // flags.
      p[4] = 7;
      p[5] = 0x50;
      WritePcr(p + 6, FramePcr(Pts, Dts));
      h = 12;
    }
    if (first) {
      const bool both = Dts != Pts;
      const size_t hdl = both ? 10 : 5;
      // The PES length also counts the two flag bytes and the header length byte. Totals above
      // 65535 do not fit and are written as 0, meaning unspecified: with one time stamp, 65527
      // payload bytes still fit and 65528 do not.
      size_t pesLen = Raw.size() + hdl + 3;
      if (pesLen > 0xFFFF) pesLen = 0;
      uint8_t* q = p + h;
      q[0] = 0;
      q[1] = 0;
      q[2] = 1;
      q[3] = Sid;
      q[4] = static_cast<uint8_t>(pesLen >> 8);
      q[5] = static_cast<uint8_t>(pesLen);
      q[6] = 0x80;
      q[7] = both ? 0xC0 : 0x80;
      q[8] = static_cast<uint8_t>(hdl);
      WriteTs(q + 9, both ? 0x3 : 0x2, Pts);
      if (both) WriteTs(q + 14, 0x1, Dts);
      h += 9 + hdl;
    }
    size_t room = kTsPacketSize - h;
    size_t n = std::min(room, left);
    // A packet cannot end early, so a short last piece is pushed to the end by widening the
    // adaptation field.
    if (n < room) {
      const size_t stuff = room - n;
      if (withPcr) {
        // Stuffing goes right behind the PCR; the PES header moves back.
        std::memmove(p + 12 + stuff, p + 12, h - 12);
        std::memset(p + 12, 0xFF, stuff);
        p[4] = static_cast<uint8_t>(7 + stuff);
      } else {
        p[3] = static_cast<uint8_t>(0x30 | (Cc & 0x0F));
        // The PES header must move before p[4] is written, because it starts there in a first
        // packet. For 10 audio bytes, stuff is 188 - 18 - 10 = 160: the header moves to offset
        // 164, the length becomes 159, then come one flags byte and 158 bytes of 0xFF. Later
        // packets have h = 4 and move nothing.
        std::memmove(p + 4 + stuff, p + 4, h - 4);
        p[4] = static_cast<uint8_t>(stuff - 1);
        // One spare byte is filled by the length byte alone, with value 0 and no flags byte.
        if (stuff >= 2) {
          p[5] = 0x00;
          std::memset(p + 6, 0xFF, stuff - 2);
        }
      }
      h += stuff;
    }
    std::memcpy(p + h, src, n);
    src += n;
    left -= n;
    pos += kTsPacketSize;
    first = false;
  }
  buf.resize(pos);
  return buf;
}

std::string Frame::DebugString() const {
  return fmt::format("sid={}, dts={}, pts={}, cc={}, key={}, len={}, payload={}", Sid, Dts, Pts, Cc, Key, Raw.size(),
                     base::HexDumpPrefix(Raw, 8));
}

std::string FileWriter::Create(const std::string& fileName) { return file_.Create(fileName); }

// Needs a successful Create first; otherwise the fixed error text is returned and file_ is not
// asked to write.
std::string FileWriter::Write(std::span<const uint8_t> b) {
  if (!file_.IsOpen()) return kErrFileNotExist;
  return file_.Write(b);
}

std::string FileWriter::Dispose() {
  if (!file_.IsOpen()) return kErrFileNotExist;
  return file_.Close();
}

}  // namespace mpegts
