// Encoders (ISO/IEC 13818-1 program-stream layout) and text dumps of the element records.
#include <cinttypes>

#include "vidadedav/pkg/mpegps/ps_packet.h"
#include "vidadedav/pkg/mpegts/crc32.h"

namespace mpegps {

namespace {

// The Encode methods in this file each emit a whole number of bytes, so elements written one after
// another keep their start codes byte-aligned, as a parser scanning for 00 00 01 expects.
void PutStartCode(BitStreamWriter& bsw, uint8_t code) {
  bsw.PutByte(0x00);
  bsw.PutByte(0x00);
  bsw.PutByte(0x01);
  bsw.PutByte(code);
}

// A 33-bit time in its three parts, each followed by a marker bit.
void PutTime33(BitStreamWriter& bsw, uint64_t t) {
  // Splits the time 3/15/15, 36 bits with the markers, which also break up zero runs that could
  // mimic a start code. For 90000 the parts are 0, 2 and 24464 (2 * 32768 + 24464). Bits above the
  // 33rd are masked off, so 2^33 + 5 is written as 5.
  bsw.PutUint64((t >> 30) & 0x7, 3);
  bsw.PutUint8(1, 1);
  bsw.PutUint64((t >> 15) & 0x7FFF, 15);
  bsw.PutUint8(1, 1);
  bsw.PutUint64(t & 0x7FFF, 15);
  bsw.PutUint8(1, 1);
}

}  // namespace

// The fixed part is 14 bytes: the start code, then 80 bits from the 01 marker through the stuffing
// count. The layout is the MPEG-2 one whatever IsMpeg1 holds.
void PsPackHeader::Encode(BitStreamWriter& bsw) const {
  PutStartCode(bsw, 0xBA);
  bsw.PutUint8(0x1, 2);
  PutTime33(bsw, SystemClockReferenceBase);
  bsw.PutUint16(SystemClockReferenceExtension, 9);
  bsw.PutUint8(1, 1);
  bsw.PutUint32(ProgramMuxRate, 22);
  bsw.PutUint8(1, 1);
  bsw.PutUint8(1, 1);
  bsw.PutUint8(0x1F, 5);
  bsw.PutUint8(PackStuffingLength, 3);
  // The mask keeps the number of 0xFF bytes within 0 to 7, the range the 3-bit count can announce.
  bsw.PutRepetValue(0xFF, PackStuffingLength & 0x7);
}

// The length is not known up front, so a zero is written in its place and patched once the streams
// are out. It is derived from the bits written; the HeaderLength member is neither read nor
// updated.
void SystemHeader::Encode(BitStreamWriter& bsw) const {
  PutStartCode(bsw, 0xBB);
  const int lenAt = bsw.ByteOffset();
  bsw.PutUint16(0, 16);
  // The mark must come directly after the length field, because the length counts only the bytes
  // that follow it.
  bsw.Markdot();
  bsw.PutUint8(1, 1);
  bsw.PutUint32(RateBound, 22);
  bsw.PutUint8(1, 1);
  bsw.PutUint8(AudioBound, 6);
  bsw.PutUint8(FixedFlag, 1);
  bsw.PutUint8(CspsFlag, 1);
  bsw.PutUint8(SystemAudioLockFlag, 1);
  bsw.PutUint8(SystemVideoLockFlag, 1);
  bsw.PutUint8(1, 1);
  bsw.PutUint8(VideoBound, 5);
  bsw.PutUint8(PacketRateRestrictionFlag, 1);
  bsw.PutUint8(0x7F, 7);
  // Each entry takes 24 bits, so the body is always 6 bytes plus a multiple of 3.
  for (const auto& s : Streams) {
    bsw.PutUint8(s.StreamId, 8);
    bsw.PutUint8(0x3, 2);
    bsw.PutUint8(s.PStdBufferBoundScale, 1);
    bsw.PutUint16(s.PStdBufferSizeBound, 13);
  }
  // With two streams the distance is 96 bits, giving a length of 12 (6 + 2 * 3).
  bsw.SetUint16(static_cast<uint16_t>(bsw.DistanceFromMarkDot() / 8), static_cast<size_t>(lenAt));
}

// Not const, because ElementaryStreamMapLength is recomputed from StreamMap and stored.
// ProgramStreamMapLength is left as it was, so a dump after encoding still shows its earlier
// value.
void ProgramStreamMap::Encode(BitStreamWriter& bsw) {
  PutStartCode(bsw, 0xBC);
  const int lenAt = bsw.ByteOffset();
  bsw.PutUint16(0, 16);
  bsw.Markdot();
  bsw.PutUint8(CurrentNextIndicator, 1);
  bsw.PutUint8(0x3, 2);
  bsw.PutUint8(ProgramStreamMapVersion, 5);
  bsw.PutUint8(0x7F, 7);
  bsw.PutUint8(1, 1);
  bsw.PutUint16(0, 16);  // no program descriptors
  // Four bytes per entry: type, stream id and a zero descriptor length. The entry's own
  // ElementaryStreamInfoLength is not consulted, since no descriptors are written.
  ElementaryStreamMapLength = static_cast<uint16_t>(4 * StreamMap.size());
  bsw.PutUint16(ElementaryStreamMapLength, 16);
  for (const auto& e : StreamMap) {
    bsw.PutUint8(e.StreamType, 8);
    bsw.PutUint8(e.ElementaryStreamId, 8);
    bsw.PutUint16(0, 16);  // no descriptors
  }
  // The added 4 is the CRC, which belongs to the length but is not written yet. Two streams give 6
  // + 8 + 4 = 18.
  const int mapLen = bsw.DistanceFromMarkDot() / 8 + 4;
  // This patch has to precede the CRC, whose range includes the two length bytes.
  bsw.SetUint16(static_cast<uint16_t>(mapLen), static_cast<size_t>(lenAt));
  // The CRC covers the map-length bytes that end where it begins: from the 0x01 of the start code.
  std::span<const uint8_t> written = bsw.Bits();
  const size_t end = static_cast<size_t>(bsw.ByteOffset());
  // For two streams 20 bytes of this element are written by now and mapLen is 18, so the range
  // starts at its third byte. Counting back from the end keeps this right when other elements
  // precede the map in the writer.
  uint32_t crc = mpegts::Crc32Mpeg2(written.subspan(end - static_cast<size_t>(mapLen), static_cast<size_t>(mapLen)));
  bsw.PutUint32(crc, 32);
}

// Nothing is computed here: the caller must set PesPacketLength and PesHeaderDataLength to match
// the flags and payload. With only a PTS and 160 payload bytes, the header data length is 5 and
// the packet length 3 + 5 + 160 = 168.
void PesPacket::Encode(BitStreamWriter& bsw) const {
  bsw.PutByte(0x00);
  bsw.PutByte(0x00);
  bsw.PutByte(0x01);
  bsw.PutUint8(StreamId, 8);
  bsw.PutUint16(PesPacketLength, 16);
  bsw.PutUint8(0x2, 2);
  bsw.PutUint8(PesScramblingControl, 2);
  bsw.PutUint8(PesPriority, 1);
  bsw.PutUint8(DataAlignmentIndicator, 1);
  bsw.PutUint8(Copyright, 1);
  bsw.PutUint8(OriginalOrCopy, 1);
  bsw.PutUint8(PtsDtsFlags, 2);
  bsw.PutUint8(EscrFlag, 1);
  bsw.PutUint8(EsRateFlag, 1);
  bsw.PutUint8(DsmTrickModeFlag, 1);
  bsw.PutUint8(AdditionalCopyInfoFlag, 1);
  bsw.PutUint8(PesCrcFlag, 1);
  bsw.PutUint8(PesExtensionFlag, 1);
  bsw.PutUint8(PesHeaderDataLength, 8);
  // The 4-bit prefix tells the times apart: 2 for a lone PTS, 3 for a PTS with a DTS behind it, 1
  // for that DTS. Each prefix and time fill 5 bytes, so the header data grows by 5 or 10.
  if (PtsDtsFlags == 2) {
    bsw.PutUint8(0x2, 4);
    PutTime33(bsw, Pts);
  } else if (PtsDtsFlags == 3) {
    bsw.PutUint8(0x3, 4);
    PutTime33(bsw, Pts);
    bsw.PutUint8(0x1, 4);
    PutTime33(bsw, Dts);
  }
  // ESCR follows the PTS and DTS in the header and adds 6 bytes (2 + 36 + 9 + 1 bits).
  if (EscrFlag == 1) {
    bsw.PutUint8(0x3, 2);
    PutTime33(bsw, EscrBase);
    bsw.PutUint16(EscrExtension, 9);
    bsw.PutUint8(1, 1);
  }
  bsw.PutBytes(PesPayload);
}

void PsPackHeader::PrettyPrint(std::FILE* f) const {
  std::fprintf(f, "IsMpeg1:%s\n", IsMpeg1 ? "true" : "false");
  std::fprintf(f, "system clock reference base:%" PRIu64 "\n", SystemClockReferenceBase);
  std::fprintf(f, "system clock reference extension:%u\n", unsigned{SystemClockReferenceExtension});
  std::fprintf(f, "program mux rate:%u\n", unsigned{ProgramMuxRate});
  std::fprintf(f, "pack stuffing length:%u\n", unsigned{PackStuffingLength});
}

// Prints the stored members, so HeaderLength is whatever was last assigned to it, not the length
// Encode would write.
void SystemHeader::PrettyPrint(std::FILE* f) const {
  std::fprintf(f, "header length:%u\n", unsigned{HeaderLength});
  std::fprintf(f, "rate bound:%u\n", unsigned{RateBound});
  std::fprintf(f, "audio bound:%u\n", unsigned{AudioBound});
  std::fprintf(f, "fixed flag:%u\n", unsigned{FixedFlag});
  std::fprintf(f, "csps flag:%u\n", unsigned{CspsFlag});
  std::fprintf(f, "system audio lock flag:%u\n", unsigned{SystemAudioLockFlag});
  std::fprintf(f, "system video lock flag:%u\n", unsigned{SystemVideoLockFlag});
  std::fprintf(f, "video bound:%u\n", unsigned{VideoBound});
  std::fprintf(f, "packet rate restriction flag:%u\n", unsigned{PacketRateRestrictionFlag});
  for (size_t i = 0; i < Streams.size(); ++i) {
    std::fprintf(f, "----streams %zu\n", i);
    std::fprintf(f, "    stream id:%u\n", unsigned{Streams[i].StreamId});
    std::fprintf(f, "    PStdBufferBoundScale:%u\n", unsigned{Streams[i].PStdBufferBoundScale});
    std::fprintf(f, "    PStdBufferSizeBound:%u\n", unsigned{Streams[i].PStdBufferSizeBound});
  }
}

void ProgramStreamMap::PrettyPrint(std::FILE* f) const {
  std::fprintf(f, "map stream id:%u\n", unsigned{MapStreamId});
  std::fprintf(f, "program stream map length:%u\n", unsigned{ProgramStreamMapLength});
  std::fprintf(f, "current next indicator:%u\n", unsigned{CurrentNextIndicator});
  std::fprintf(f, "program stream map version:%u\n", unsigned{ProgramStreamMapVersion});
  std::fprintf(f, "program stream info length:%u\n", unsigned{ProgramStreamInfoLength});
  std::fprintf(f, "elementary stream map length:%u\n", unsigned{ElementaryStreamMapLength});
  for (size_t i = 0; i < StreamMap.size(); ++i) {
    const auto& e = StreamMap[i];
    std::fprintf(f, "----ES stream %zu\n", i);
    // A stream type outside these five prints no type line; its id and info length still appear
    // below.
    switch (e.StreamType) {
      case 0x0F: std::fputs("    streamType:AAC\n", f); break;
      case 0x1B: std::fputs("    streamType:H264\n", f); break;
      case 0x24: std::fputs("    streamType:H265\n", f); break;
      case 0x90: std::fputs("    streamType:G711A\n", f); break;
      case 0x91: std::fputs("    streamType:G711U\n", f); break;
      default: break;
    }
    std::fprintf(f, "    elementary stream id:%u\n", unsigned{e.ElementaryStreamId});
    std::fprintf(f, "    elementary stream info length:%u\n", unsigned{e.ElementaryStreamInfoLength});
  }
}

void PesPacket::PrettyPrint(std::FILE* f) const {
  std::fprintf(f, "stream id:%u\n", unsigned{StreamId});
  std::fprintf(f, "pes packet length:%u\n", unsigned{PesPacketLength});
  std::fprintf(f, "pes scrambling control:%u\n", unsigned{PesScramblingControl});
  std::fprintf(f, "pes priority:%u\n", unsigned{PesPriority});
  std::fprintf(f, "data alignment indicator:%u\n", unsigned{DataAlignmentIndicator});
  std::fprintf(f, "copyright:%u\n", unsigned{Copyright});
  std::fprintf(f, "original or copy:%u\n", unsigned{OriginalOrCopy});
  std::fprintf(f, "pts dts flags:%u\n", unsigned{PtsDtsFlags});
  std::fprintf(f, "escr flag:%u\n", unsigned{EscrFlag});
  std::fprintf(f, "es rate flag:%u\n", unsigned{EsRateFlag});
  std::fprintf(f, "dsm trick mode flag:%u\n", unsigned{DsmTrickModeFlag});
  std::fprintf(f, "additional copy info flag:%u\n", unsigned{AdditionalCopyInfoFlag});
  std::fprintf(f, "pes crc flag:%u\n", unsigned{PesCrcFlag});
  std::fprintf(f, "pes extension flag:%u\n", unsigned{PesExtensionFlag});
  std::fprintf(f, "pes header data length:%u\n", unsigned{PesHeaderDataLength});
  // Bit 0x2 is set in both 2 and 3, the two flag values that carry a PTS; a DTS exists only with
  // 3.
  if (PtsDtsFlags & 0x2) std::fprintf(f, "PTS:%" PRIu64 "\n", Pts);
  if (PtsDtsFlags == 3) std::fprintf(f, "DTS:%" PRIu64 "\n", Dts);
  if (EscrFlag == 1) {
    std::fprintf(f, "escr base:%" PRIu64 "\n", EscrBase);
    std::fprintf(f, "escr extension:%u\n", unsigned{EscrExtension});
  }
  if (EsRateFlag == 1) std::fprintf(f, "es rate:%u\n", unsigned{EsRate});
  if (DsmTrickModeFlag == 1) std::fprintf(f, "trick mode control:%u\n", unsigned{TrickModeControl});
  if (AdditionalCopyInfoFlag == 1) std::fprintf(f, "additional copy info:%u\n", unsigned{AdditionalCopyInfo});
  if (PesCrcFlag == 1) std::fprintf(f, "previous pes packet crc:%u\n", unsigned{PreviousPesPacketCrc});
  std::fputs("pes packet data byte:\n", f);
  std::fprintf(f, "  size: %zu\n", PesPayload.size());
  std::fputs("  data:", f);
  // Dumps at most the first 12 bytes in rows of four, each row opened by the line break. A 30-byte
  // payload shows size 30 and three rows; an empty one shows size 0 and no row.
  for (size_t i = 0; i < PesPayload.size() && i < 12; ++i) {
    if (i % 4 == 0) std::fputs("\n      ", f);
    std::fprintf(f, "0x%02x ", unsigned{PesPayload[i]});
  }
  std::fputs("\n", f);
}

}  // namespace mpegps
